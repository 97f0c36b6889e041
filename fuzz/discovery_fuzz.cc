// Reads bytes as a discovery request and as a serial number. No input may
// crash either; a request is exactly the 4-byte little-endian value 1, and the
// answer for any serial is 56 bytes whose serial field keeps at most 31 bytes
// of it and ends with a zero byte.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "discovery.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const bool want = size == 4 && data[0] == 1 && data[1] == 0 && data[2] == 0 && data[3] == 0;
  if (gate::discovery::is_request(bytes) != want) fail("request check disagrees with 01 00 00 00");

  gate::board::DeviceIdentity identity;
  identity.serial.assign(reinterpret_cast<const char*>(data), size);
  identity.platform_id = static_cast<std::uint32_t>(size);
  identity.http_port = static_cast<std::uint16_t>(size);
  const auto state =
      size % 2 == 0 ? gate::discovery::DeviceState::Free : gate::discovery::DeviceState::InUse;
  const gate::discovery::Answer answer = gate::discovery::encode_answer(identity, state);
  static_assert(sizeof(answer) == 56);

  if (answer[0] != 4 || answer[1] != 0 || answer[2] != 0 || answer[3] != 0) fail("answer code");
  const std::size_t kept = size < 31 ? size : 31;
  if (kept > 0 && std::memcmp(answer.data() + 4, data, kept) != 0) fail("serial prefix changed");
  for (std::size_t i = 4 + kept; i < 36; ++i) {
    if (answer[i] != 0) fail("serial field not zero-filled");
  }
  if (answer[35] != 0) fail("serial field does not end with a zero byte");
  if (answer[36] != static_cast<std::uint8_t>(state)) fail("state");
  if (answer[52] != static_cast<std::uint8_t>(size) ||
      answer[53] != static_cast<std::uint8_t>(size >> 8)) {
    fail("http port");
  }
  return 0;
}
