// The routes of the HTTP API that move files: the crash bundle downloads (of a
// session and of the kept bundles), the package upload and the OS update.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/mutex.h"
#include "crashes.h"
#include "http/api.h"
#include "http/multipart.h"
#include "http/registry.h"
#include "log.h"
#include "session.h"
#include "store.h"
#include "upload.h"
#include "wire.h"

namespace gate::http {
namespace {

constexpr std::string_view kLog = "vantic_gate::http";

constexpr store::Transport kTransport = store::Transport::Http;

constexpr std::string_view kUpdateInProgress = "Update already in progress";

Response result_null() { return json_response(404, wire::encode(wire::ResultNull{})); }

// The archive as the answer, under its download name; nothing (after an ERROR
// line) when it cannot be opened.
std::optional<Response> bundle_file(const crashes::BundleFile& file) {
  UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    GATE_LOG(Error, kLog, "crash bundle {} cannot be read: {}", file.path,
             os_error_reason(err).message);
    return std::nullopt;
  }
  return Response{.status = 200,
                  .content_type = "application/octet-stream",
                  .headers = {{"X-Filename", file.name}},
                  .body = FileBody{std::move(fd), static_cast<std::uint64_t>(st.st_size)}};
}

Response malformed_body() {
  return page_response(error_page(400, refusal_text(Refusal::Malformed)));
}

// The "file" part of a multipart body as the package upload reads it.
class PartSource final : public upload::ByteSource {
 public:
  static constexpr std::size_t kGatherBytes = 262144;

  explicit PartSource(MultipartFileReader& reader) : reader_(reader) {}

  // Gathers several windows into one chunk: the upload hands each chunk to
  // its hashing thread, and fewer, larger chunks mean fewer hand-overs.
  [[nodiscard]] Result<std::span<const std::uint8_t>> read(
      std::span<std::uint8_t> buffer) override {
    const std::size_t want = std::min(buffer.size(), kGatherBytes);
    std::size_t filled = 0;
    while (filled < want) {
      Result<std::size_t> n = reader_.read(buffer.subspan(filled, want - filled));
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      filled += *n;
    }
    return std::span<const std::uint8_t>(buffer.data(), filled);
  }

 private:
  MultipartFileReader& reader_;
};

// Creates the staging directory and copies the part into the image file,
// synced to disk, so that the installer never reads a partial image. Fails
// with the system's reason alone: the host's text is "Update upload failed:
// {e}".
Status store_image(const osupdate::UpdateSettings& settings, MultipartFileReader& part) {
  if (Status made = store::make_dirs(settings.staging_dir, 0777); !made) return made;
  const std::string& path = settings.image_path;
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(os_error_reason(errno));

  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kWindowBytes);
  for (;;) {
    Result<std::size_t> n = part.read(std::span<std::uint8_t>(buffer.get(), kWindowBytes));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    if (Status written = write_all(file.get(), std::span<const std::uint8_t>(buffer.get(), *n));
        !written) {
      return written;
    }
  }
  if (::fsync(file.get()) != 0) return std::unexpected(os_error_reason(errno));
  // A failed close can lose written data on some file systems; it counts.
  if (::close(file.release()) != 0) return std::unexpected(os_error_reason(errno));
  return {};
}

void set_idle(osupdate::SharedUpdateState& shared, std::string message) {
  MutexLock lock(shared.mutex);
  shared.state.phase = osupdate::Phase::Idle;
  shared.state.last_message = std::move(message);
}

}  // namespace

Response crash_bundle(const ApiContext& context, const std::string& id) {
  auto bundle = controller::fetch_bundle(context.channels, id, kTransport);
  if (!bundle) {
    if (bundle.error() == session::errors::no_crash_bundle(id) ||
        bundle.error() == session::errors::crash_bundle_not_ready(id)) {
      return result_null();
    }
    return error_response(bundle.error());
  }
  return bundle_file(bundle->set.full).value_or(result_null());
}

Response crash_list(const ApiContext& context) {
  wire::CrashList list;
  if (context.crashes != nullptr) {
    for (const crashes::KeptBundle& kept : context.crashes->kept()) {
      list.bundles.push_back(wire::CrashEntry{.name = kept.full.name,
                                              .session_id = kept.published.session_id,
                                              .created_unix_ms = kept.published.unix_ms,
                                              .size = kept.full.bytes});
    }
  }
  return json_response(200, wire::encode(list));
}

Response kept_crash(const ApiContext& context, const std::string& name) {
  std::optional<crashes::KeptBundle> kept;
  if (context.crashes != nullptr) kept = context.crashes->find(name);
  // The bundle may be retired between the lookup and the open; both read as
  // a bundle the store does not keep.
  if (kept) {
    if (std::optional<Response> sent = bundle_file(kept->full)) return std::move(*sent);
  }
  return json_response(
      404, wire::encode(wire::MessageBody{"No crash bundle named " + name + " is kept"}));
}

Response upload_package(const ApiContext& context, const std::string& id, const Request& request,
                        BodyReader& body) {
  if (auto known = controller::get_session(context.channels, id); !known) {
    return error_response(known.error());
  }
  auto part = open_file_part(request.content_type, body);
  if (!part) {
    if (part.error() == Refusal::Malformed) return malformed_body();
    return error_response(refusal_text(part.error()));
  }
  PartSource source(*part);
  // HTTP uploads get the Hailo check; the declared size is the whole body's.
  auto verdict = upload::receive(context.upload,
                                 {.id = id,
                                  .transport = kTransport,
                                  .hailo = upload::HailoCheck::Run,
                                  .declared = request.content_length},
                                 source);
  if (!verdict) return error_response(verdict.error());
  if (*verdict == ops::HailoVerdict::Incompatible) {
    return json_response(422, wire::encode(wire::HailoIncompatible{}));
  }
  return json_response(200, wire::encode(wire::ResultTrue{}));
}

Response update_status(const ApiContext& context) {
  const osupdate::UpdateState state = osupdate::read_state(*context.update_state);
  const bool in_process =
      state.phase == osupdate::Phase::Receiving || state.phase == osupdate::Phase::Installing;
  return json_response(200, wire::encode(wire::UpdateStatus{.inprocess = in_process,
                                                            .progress = state.progress,
                                                            .last_message = state.last_message}));
}

Response start_update(const ApiContext& context, const Request& request, BodyReader& body) {
  auto part = open_file_part(request.content_type, body);
  if (!part) return malformed_body();

  const std::shared_ptr<osupdate::SharedUpdateState>& shared = context.update_state;
  {
    MutexLock lock(shared->mutex);
    if (shared->state.phase != osupdate::Phase::Idle) return error_response(kUpdateInProgress);
    shared->state = osupdate::UpdateState{
        .phase = osupdate::Phase::Receiving, .progress = 0.0, .last_message = ""};
  }

  const osupdate::UpdateSettings& settings = context.update_settings;
  if (Status stored = store_image(settings, *part); !stored) {
    const std::string& e = stored.error().message;
    std::error_code ignored;
    // Best effort: the next upload truncates a left-over image anyway.
    (void)std::filesystem::remove(settings.image_path, ignored);
    set_idle(*shared, "Error receiving update: " + e);
    return error_response(session::errors::update_upload_failed(e));
  }

  {
    MutexLock lock(shared->mutex);
    shared->state.phase = osupdate::Phase::Installing;
    shared->state.last_message.clear();
  }
  Result<std::thread> installer = log::spawn_thread(
      "os-update", [settings, shared] { osupdate::install_update(settings, *shared); });
  if (!installer) {
    const std::string& e = installer.error().message;
    set_idle(*shared, "Error updating: cannot start the install thread: " + e);
    return error_response(session::errors::update_could_not_start(e));
  }
  // The installation outlives this connection; the update state reports it.
  installer->detach();
  return Response{
      .status = 200, .content_type = "text/HTML", .headers = {}, .body = progress_page()};
}

}  // namespace gate::http
