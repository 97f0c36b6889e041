// Reads bytes as a cache completion marker. No input may crash the reader, and
// a marker that reads must be the one its own encoding gives: encoding the
// value and reading it back yields the same value, and the encoding is stable.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fwcache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::uint64_t> bytes = gate::fwcache::parse_marker(text);
  if (!bytes) return 0;
  const std::string encoded = gate::fwcache::encode_marker(*bytes);
  const std::optional<std::uint64_t> again = gate::fwcache::parse_marker(encoded);
  if (again != bytes) {
    std::fprintf(stderr, "marker changed in a round trip: %s\n", encoded.c_str());
    std::abort();
  }
  if (gate::fwcache::encode_marker(*again) != encoded) {
    std::fprintf(stderr, "marker encoding is not stable: %s\n", encoded.c_str());
    std::abort();
  }
  return 0;
}
