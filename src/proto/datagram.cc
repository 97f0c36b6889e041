/*
 * Encodes and decodes the fixed-layout discovery datagrams byte by byte in little-endian order, so
 * the result does not depend on the host's byte order. Small put and get helpers write into the
 * 56-byte answer array or read from a span at fixed offsets. The request is a single 32-bit code.
 * The answer holds a code, a 32-byte serial field, the state, a record kind, the platform id, a
 * zero word and two 16-bit ports. Decoding checks the size and both markers before reading any
 * field, so every fixed offset stays in bounds.
 */
#include "proto/datagram.h"

#include <algorithm>
#include <cstring>

namespace gate::proto {
namespace {

constexpr std::uint32_t kRequestCode = 1;
constexpr std::uint32_t kAnswerCode = 4;
constexpr std::uint32_t kRecordKind = 4;
constexpr std::size_t kSerialOffset = 4;
constexpr std::size_t kSerialField = 32;

// Writes the least significant byte first, so 4 becomes 04 00 00 00 on any host.
void put_u32(AnswerDatagram& out, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u16(AnswerDatagram& out, std::size_t offset, std::uint16_t value) {
  out[offset] = static_cast<std::uint8_t>(value);
  out[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{in[offset + i]} << (8 * i);
  return value;
}

std::uint16_t get_u16(std::span<const std::uint8_t> in, std::size_t offset) {
  // Both bytes are promoted to int before the shift, so the high byte is kept; for example, bytes
  // 43 2C give 0x2C43.
  return static_cast<std::uint16_t>(in[offset] | (in[offset + 1] << 8));
}

}  // namespace

RequestDatagram discovery_request() {
  return RequestDatagram{static_cast<std::uint8_t>(kRequestCode), 0, 0, 0};
}

bool is_discovery_request(std::span<const std::uint8_t> datagram) {
  // Any other length is rejected, even when the first word matches.
  return datagram.size() == kRequestSize && get_u32(datagram, 0) == kRequestCode;
}

AnswerDatagram encode_discovery_answer(const DiscoveryAnswer& answer) {
  // Value-initialized, so the serial padding and every unset byte go out as zeros.
  AnswerDatagram out{};
  put_u32(out, 0, kAnswerCode);
  // The last byte of the field stays zero so hosts can read it as a C string.
  const std::size_t serial_bytes = std::min(answer.serial.size(), kMaxSerialBytes);
  std::memcpy(out.data() + kSerialOffset, answer.serial.data(), serial_bytes);
  // Fixed offsets: the serial fills 4 to 35, followed by the state, the record kind, the platform
  // id, a zero word and the two ports, which end at 56.
  put_u32(out, 36, answer.state);
  put_u32(out, 40, kRecordKind);
  put_u32(out, 44, answer.platform_id);
  put_u32(out, 48, 0);
  put_u16(out, 52, answer.http_port);
  put_u16(out, 54, answer.https_port);
  return out;
}

std::optional<DiscoveryAnswer> decode_discovery_answer(std::span<const std::uint8_t> datagram) {
  if (datagram.size() != kAnswerSize || get_u32(datagram, 0) != kAnswerCode ||
      get_u32(datagram, 40) != kRecordKind) {
    return std::nullopt;
  }
  const auto* serial = reinterpret_cast<const char*>(datagram.data() + kSerialOffset);
  // strnlen stops at the end of the field, so a serial with no zero byte yields all 32 bytes
  // instead of reading past it.
  const std::size_t serial_length = ::strnlen(serial, kSerialField);
  return DiscoveryAnswer{.serial = std::string(serial, serial_length),
                         .state = get_u32(datagram, 36),
                         .platform_id = get_u32(datagram, 44),
                         .http_port = get_u16(datagram, 52),
                         .https_port = get_u16(datagram, 54)};
}

std::string device_state_name(std::uint32_t state) {
  switch (state) {
    case kStateFree:
      return "free";
    case kStateInUse:
      return "in use";
    case kStateNotSetUp:
      return "not set up";
    default:
      // Unknown values still get a name; for example, 9 gives "state 9".
      return "state " + std::to_string(state);
  }
}

}  // namespace gate::proto
