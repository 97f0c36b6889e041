#include "upload.h"

#include <algorithm>
#include <utility>

#include "session.h"

namespace gate::upload {

std::expected<ops::HailoVerdict, std::string> receive(const Context& context, const Upload& upload,
                                                      ByteSource& source) {
  fwcache::PackageCache& cache = *context.cache;
  // The ticket stays held until the upload ends; dropping it tells the
  // controller so.
  auto ticket = controller::upload_begin(context.channels, upload.id, upload.transport);
  if (!ticket) return std::unexpected(std::move(ticket.error()));

  std::optional<std::uint64_t> declared = upload.declared;
  if (upload.transport == store::Transport::Http && declared) {
    // The streamed count of the file part's bytes enforces the limit itself;
    // a package of exactly the limit inside its framing must pass.
    const std::uint64_t limit = cache.limits().max_package_bytes;
    if (*declared > limit && *declared - limit > kFramingAllowance) {
      return std::unexpected(session::errors::fwp_too_large(*declared, limit));
    }
    declared = std::min(*declared, limit);
  }
  auto staged = fwcache::receive_package(cache, upload.id, source, declared,
                                         [&ticket] { return ticket->cancelled(); });
  if (!staged) return std::unexpected(std::move(staged.error()));
  const session::Checksum checksum = staged->checksum;

  auto done = controller::upload_done(context.channels, upload.id, std::move(*staged),
                                      ticket->generation(), upload.transport);
  if (!done) return std::unexpected(std::move(done.error()));
  if (upload.hailo == HailoCheck::Skip) return ops::HailoVerdict::Compatible;
  return ops::hailo_check(context.commands, context.command_timeout,
                          cache.entry_binary_path(checksum));
}

}  // namespace gate::upload
