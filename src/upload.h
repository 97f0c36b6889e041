// The package upload road shared by every transport: an upload ticket from the
// controller, the bytes staged and hashed in the package cache, the staged
// package handed to the controller (an UploadDoneRequest), and, where the
// transport asks for it, the Hailo check of the extracted entry binary.
//
// Layering: this module sits beside the transports, above the controller and
// the cache. The cache only stages, looks up and leases; only this module talks
// to the controller about an upload.
//
// Threads: `receive` runs on the transport's own thread (an HTTP connection, the
// USB reader) and blocks until the controller answers the UploadDoneRequest. It keeps no
// state between calls; the Context is shared read-only.
//
// A transport feeds the body through a `ByteSource`: `read` returns the next
// bytes (into the buffer it is given, or a view of its own memory valid until
// the next call), an empty span at the end of the package, or an error when the
// source broke. A USB transport, for instance:
//
//   class EndpointSource final : public upload::ByteSource {
//    public:
//     EndpointSource(Endpoint& ep, std::uint64_t length) : ep_(ep), left_(length) {}
//     Result<std::span<const std::uint8_t>> read(std::span<std::uint8_t> buffer) override {
//       if (left_ == 0) return std::span<const std::uint8_t>();  // end of the package
//       auto n = ep_.read(buffer.first(std::min<std::uint64_t>(buffer.size(), left_)));
//       if (!n) return std::unexpected(std::move(n.error()));
//       left_ -= *n;
//       return std::span<const std::uint8_t>(buffer.first(*n));
//     }
//    ...
//   };
//
//   EndpointSource source(endpoint, package_length);
//   auto verdict = upload::receive(context,
//                                  {.id = id,
//                                   .transport = store::Transport::Usb,
//                                   .hailo = upload::HailoCheck::Skip,
//                                   .declared = package_length},
//                                  source);
//   if (!verdict) reply_error(verdict.error());  // the host's text, unchanged
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "controller.h"
#include "fwcache.h"
#include "ops.h"
#include "store.h"

namespace gate::upload {

using ByteSource = fwcache::ByteSource;
using MemorySource = fwcache::MemorySource;
using FdSource = fwcache::FdSource;

// What an HTTP request may carry beyond the package in its multipart framing.
inline constexpr std::uint64_t kFramingAllowance = 65536;

// Whether the accepted package's entry binary is checked against the board's
// Hailo runtime. HTTP uploads are checked; USB uploads never are.
enum class HailoCheck : std::uint8_t { Run, Skip };

// Everything the uploads of one daemon share.
struct Context {
  std::shared_ptr<fwcache::PackageCache> cache;
  controller::Channels channels;
  ops::CommandContext commands;  // for the Hailo check
  std::chrono::milliseconds command_timeout{10000};
};

// One upload as the transport describes it.
struct Upload {
  std::string id;  // the session the package is for
  store::Transport transport = store::Transport::Http;
  HailoCheck hailo = HailoCheck::Run;
  // Over USB the package's own length. Over HTTP the request's Content-Length,
  // which also carries the multipart framing: it is refused early only beyond
  // maxPackageBytes + kFramingAllowance, and the first reservation is then of
  // at most maxPackageBytes. None: unknown, maxPackageBytes is reserved.
  std::optional<std::uint64_t> declared;
};

// Receives one package: begins the upload at the controller, stages and hashes
// the bytes within maxPackageBytes and the data budget, hands the result to the
// controller (a lease when the package is cached) and waits for it to be ready,
// then runs the Hailo check when asked to. The verdict is Compatible when the
// check is skipped. Fails with the host's error text (a controller error
// unchanged); nothing of the upload remains then.
[[nodiscard]] std::expected<ops::HailoVerdict, std::string> receive(const Context& context,
                                                                    const Upload& upload,
                                                                    ByteSource& source);

}  // namespace gate::upload
