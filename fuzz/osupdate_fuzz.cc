// Any bytes in: parse_progress gives nothing or a fraction between 0 and 1,
// finds nothing in a line without '%', and depends only on the line's end
// ("... 7%" appended wins, a byte before the line changes nothing). Aborts
// when a property breaks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "osupdate.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<double> got = gate::osupdate::parse_progress(line);
  if (got) {
    require(*got >= 0.0 && *got <= 1.0);
    require(line.find('%') != std::string_view::npos);
  }

  const std::string prefixed = " " + std::string(line);
  require(gate::osupdate::parse_progress(prefixed) == got);

  const std::string suffixed = std::string(line) + " 7%";
  require(gate::osupdate::parse_progress(suffixed) == std::optional<double>(0.07));
  return 0;
}
