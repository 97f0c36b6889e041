// Any bytes in: parse_config returns a configuration whose budgets each hold
// one upload and its extraction, and every warning is a non-empty line of
// valid UTF-8. Aborts when a property breaks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/utf8.h"
#include "board.h"
#include "config.h"

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  gate::config::Parsed parsed = gate::config::parse_config(text);

  const gate::config::Limits& limits = parsed.config.limits;
  const std::uint64_t needed = saturating_add(limits.max_package_bytes, limits.extract_max_bytes);
  require(limits.runtime_budget_bytes >= needed);
  require(limits.data_max_bytes >= needed);
  require(parsed.config.http_port >= 1 && parsed.config.discovery_port >= 1);
  require(parsed.config.root_dir.starts_with('/') && parsed.config.temp_dir.starts_with('/'));
  require(!parsed.config.board || gate::board::lookup_board(*parsed.config.board) != nullptr);
  require(limits.extract_timeout.count() >= 1 &&
          limits.extract_timeout <= gate::config::kMaxDuration);

  for (const std::string& warning : parsed.warnings) {
    require(!warning.empty());
    require(gate::utf8::is_valid(warning));
  }
  return 0;
}
