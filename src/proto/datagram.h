// The discovery datagrams as both ends see them: the 4-byte request a host
// sends and the 56-byte answer a gate sends back, with the device states the
// answer carries. Shared by the gate's responder and the host tool, so that the
// two can never disagree on the layout. Pure; any thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gate::proto {

inline constexpr std::uint16_t kDefaultDiscoveryPort = 11491;
inline constexpr std::uint16_t kDefaultHttpPort = 11492;

inline constexpr std::size_t kRequestSize = 4;
inline constexpr std::size_t kAnswerSize = 56;
using RequestDatagram = std::array<std::uint8_t, kRequestSize>;
using AnswerDatagram = std::array<std::uint8_t, kAnswerSize>;

// The serial field is 32 bytes and always ends with a zero byte.
inline constexpr std::size_t kMaxSerialBytes = 31;

// The device states of an answer.
inline constexpr std::uint32_t kStateFree = 5;
inline constexpr std::uint32_t kStateInUse = 6;
inline constexpr std::uint32_t kStateNotSetUp = 7;

// What an answer says about a gate.
struct DiscoveryAnswer {
  std::string serial;  // at most kMaxSerialBytes are sent
  std::uint32_t state = kStateFree;
  std::uint32_t platform_id = 0;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;

  bool operator==(const DiscoveryAnswer&) const = default;
};

// The request datagram: 1 as a little-endian 32-bit integer.
[[nodiscard]] RequestDatagram discovery_request();

// Whether `datagram` is a valid request (exactly 4 bytes, little-endian 1).
[[nodiscard]] bool is_discovery_request(std::span<const std::uint8_t> datagram);

// The answer datagram; a serial longer than kMaxSerialBytes is cut.
[[nodiscard]] AnswerDatagram encode_discovery_answer(const DiscoveryAnswer& answer);

// The answer in `datagram`; nothing when it is not 56 bytes, its answer code
// is not 4 or its record kind is not 4.
[[nodiscard]] std::optional<DiscoveryAnswer> decode_discovery_answer(
    std::span<const std::uint8_t> datagram);

// "free", "in use", "not set up", or "state {n}" for any other value.
[[nodiscard]] std::string device_state_name(std::uint32_t state);

}  // namespace gate::proto
