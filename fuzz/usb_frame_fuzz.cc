// Any bytes in, as a host's request stream over the USB link: the first byte
// sets how many bytes each endpoint read hands out, the rest is the stream.
// Every request the link accepts has a valid kind and a length within its
// kind's limit, the command consumes exactly its payload, and the link ends
// with the host gone once the bytes run out. Aborts when a property breaks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "usb/link.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// Hands out the stream in reads of at most `step` bytes; the end is the host
// going away. Writes succeed.
class StreamEndpoint final : public gate::usb::Endpoint {
 public:
  StreamEndpoint(std::span<const std::uint8_t> bytes, std::size_t step)
      : rest_(bytes), step_(step) {}
  gate::usb::IoResult read(std::span<std::uint8_t> buffer,
                           std::optional<gate::MonoTime> /*deadline*/) override {
    if (rest_.empty()) return {gate::usb::IoResult::Status::Gone, 0, 0};
    const std::size_t n = std::min({buffer.size(), rest_.size(), step_});
    std::memcpy(buffer.data(), rest_.data(), n);
    rest_ = rest_.subspan(n);
    consumed += n;
    return {gate::usb::IoResult::Status::Ok, n, 0};
  }
  gate::usb::IoResult write(std::span<const std::uint8_t> bytes, gate::MonoTime) override {
    return {gate::usb::IoResult::Status::Ok, bytes.size(), 0};
  }
  std::size_t consumed = 0;

 private:
  std::span<const std::uint8_t> rest_;
  std::size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{1} + data[0] % 16;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  StreamEndpoint ep(stream, step);
  gate::FakeClock clock;
  gate::usb::Link link(ep, clock);
  std::size_t served = 0;
  const gate::usb::LinkError end = gate::usb::serve(
      link,
      [&](gate::usb::Command command, std::uint32_t length,
          gate::usb::Link& l) -> gate::usb::LinkResult<gate::usb::Response> {
        const auto kind = static_cast<std::uint32_t>(command);
        require(kind >= gate::proto::kUsbFirstKind && kind <= gate::proto::kUsbLastKind);
        require(length <= (command == gate::usb::Command::UploadFwp ? gate::usb::kMaxUploadPayload
                                                                    : gate::usb::kMaxPayload));
        // The link reads ahead into its buffer; what it handed out is what
        // the endpoint gave minus what it still holds.
        const std::size_t before = ep.consumed - l.buffered();
        if (auto r = l.discard(length); !r) return std::unexpected(r.error());
        require(ep.consumed - l.buffered() - before == length);
        ++served;
        return gate::usb::BytesResponse{};
      });
  require(end.kind == gate::usb::LinkError::Kind::Gone);
  require(ep.consumed == stream.size());
  require(served * gate::usb::kHeaderSize <= stream.size());
  return 0;
}
