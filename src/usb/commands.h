// The USB command set: one request frame's payload decoded by its command id,
// sent to the controller marked as USB (so the USB time budgets apply), and
// answered with bytes, a failure or a stream. A failure answer carries no
// text; its reason goes to the DEBUG line "USB {Name}: {reason}". Only
// endpoint problems end the link, and only a stalled package transfer
// desynchronises the stream. Logs under vantic_gate::usb.
//
// Runs on the `usb` thread, one command at a time. The decoders below are pure
// and may be called from anywhere (the fuzz targets do).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "board.h"
#include "controller.h"
#include "store.h"
#include "upload.h"
#include "usb/link.h"

namespace gate::usb {

// The longest session id an UploadFwp payload may carry.
inline constexpr std::uint32_t kMaxUploadIdLength = 64;
inline constexpr std::size_t kDiscoveryRecordSize = 44;
// A crash bundle's JSON view is sent within this time.
inline constexpr std::chrono::milliseconds kFileViewTime{1800};
// A raw crash bundle gets kRawBaseTime plus one second per 16 MiB.
inline constexpr std::chrono::seconds kRawBaseTime{2};

// Everything a command reaches; shared read-only by the `usb` thread.
struct CommandSetup {
  controller::Channels channels;
  std::shared_ptr<const board::DeviceIdentity> identity;
  upload::Context upload;                // the package upload road HTTP uses too
  std::uint64_t json_budget = 15728640;  // usbJsonBudgetBytes
};

// Executes one request with a valid header; consumes exactly `length` payload
// bytes. Fails only with a LinkError: an endpoint failure, a payload that
// stopped arriving, or a stalled package transfer.
[[nodiscard]] LinkResult<Response> execute(const CommandSetup& setup, Command command,
                                           std::uint32_t length, Link& link);

// ---- Payload decoding --------------------------------------------------------

// A text payload: valid UTF-8, trimmed of surrounding white space. Fails with
// "payload is not UTF-8".
[[nodiscard]] std::expected<std::string, std::string> payload_text(
    std::span<const std::uint8_t> payload);

// A session id payload; an empty one fails with "session id not provided".
[[nodiscard]] std::expected<std::string, std::string> session_id(
    std::span<const std::uint8_t> payload);

// The create request of a CreateSession payload, with the USB member rules:
// "name", "fwp_version", "library_version" and "protected" are required (the
// missing key is the reason), null reads as absent (for "library_version" as
// missing), and the qmmf-server stop is always asked for. Other reasons:
// "create body is not JSON", "create body is not an object".
[[nodiscard]] std::expected<store::SessionSpec, std::string> decode_create(
    std::span<const std::uint8_t> payload);

// Whether an UploadFwp id length `n` fits a payload of `length` bytes.
[[nodiscard]] constexpr bool upload_id_length_ok(std::uint32_t n, std::uint32_t length) {
  return length >= 4 && n <= kMaxUploadIdLength && n <= length - 4;
}

enum class PathRefusal : std::uint8_t {
  Unmanaged,  // not a core dump path
  EmptyId,    // "session id not provided in core dump URL"
};

// The session id of "/api/v1/sessions/{id}/core_dump", compared byte for byte.
[[nodiscard]] std::expected<std::string, PathRefusal> core_dump_id(std::string_view path);

// The GetDiscovery answer: the serial (at most 31 bytes, zero-filled to 32),
// the device state, 7, and the platform id, little-endian.
[[nodiscard]] std::array<std::uint8_t, kDiscoveryRecordSize> discovery_record(
    std::string_view serial, std::uint32_t state, std::uint32_t platform_id);

// The time budget of a raw stream of `total` bytes.
[[nodiscard]] std::chrono::nanoseconds raw_stream_budget(std::uint64_t total);

}  // namespace gate::usb
