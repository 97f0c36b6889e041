// The USB function as both ends see it: the ids and the interface the board's
// USB function program announces by default, and the frames of the gate's
// USB command set (all integers little-endian):
//   request   kind (4), length (4), payload (length bytes)
//   response  status (4: 0 success, 1 failure), length (4), payload
// Shared by the USB function program and the host tool, so that the defaults
// one writes are the ones the other looks for. Pure; any thread may use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace gate::proto {

// The device ids the USB function program writes unless told otherwise
// (--vendor-id, --product-id); a host looks for these unless told otherwise.
inline constexpr std::uint16_t kUsbVendorId = 0x1D6B;
inline constexpr std::uint16_t kUsbProductId = 0x0104;
// The gate's interface: vendor-specific class, named by its interface string.
inline constexpr std::uint8_t kUsbInterfaceClass = 0xFF;
inline constexpr std::string_view kUsbInterfaceName = "vantic-gate";

inline constexpr std::size_t kUsbHeaderSize = 8;
// The payload limits the gate takes: UploadFwp, every other kind.
inline constexpr std::uint32_t kUsbMaxUploadPayload = 536870912;
inline constexpr std::uint32_t kUsbMaxPayload = 1048576;

enum class UsbCommand : std::uint32_t {
  CreateSession = 2,
  StartSession = 3,
  UploadFwp = 4,
  StopSession = 5,
  DestroySession = 6,
  DeleteSession = 7,
  IsOkay = 8,
  GetVersion = 9,
  GetState = 10,
  GetFile = 11,
  GetDiscovery = 12,
  GetFileRaw = 13,
};

// Read-only kinds beside the set above. They are constants rather than
// enumerators, so that a switch written over the set above stays exhaustive
// and a host that never sends them needs no case for them.
//   GetSessionEnd  payload: a session id text; answer: how the session ended,
//                  {"id": ..., "state": ..., "ended": ..., "exit_code": ...,
//                  "signal": ..., "core_dumped": ..., "termination": ...,
//                  "ended_unix_ms": ...}
//   GetBoard       payload ignored; answer: {"board": ..., "entry": ...}
// Both answer with the JSON text the HTTP routes send, without the line feed,
// and fail for an unknown session as GetState does.
inline constexpr UsbCommand kUsbGetSessionEnd = static_cast<UsbCommand>(14);
inline constexpr UsbCommand kUsbGetBoard = static_cast<UsbCommand>(15);

// The kinds a gate serves: CreateSession up to kUsbGetBoard; any other kind
// puts the request stream out of sync.
inline constexpr std::uint32_t kUsbFirstKind = 2;
inline constexpr std::uint32_t kUsbLastKind = 15;

// The GetDiscovery record: serial (32 bytes, zero-filled), device state,
// 7, platform id.
inline constexpr std::size_t kUsbDiscoverySize = 44;

inline void store_le32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

[[nodiscard]] inline std::uint32_t read_le32(std::span<const std::uint8_t> at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

[[nodiscard]] inline std::array<std::uint8_t, kUsbHeaderSize> usb_header(std::uint32_t first,
                                                                         std::uint32_t length) {
  std::array<std::uint8_t, kUsbHeaderSize> h{};
  store_le32(h.data(), first);
  store_le32(h.data() + 4, length);
  return h;
}

}  // namespace gate::proto
