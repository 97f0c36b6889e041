// Parses bytes as a /proc/<pid>/stat line. No input may crash the parser, and
// what it reports must not depend on the command name: the same fields behind
// another name in parentheses parse to the same result.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "firmware_proc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<gate::firmware::ProcStat> first = gate::firmware::parse_proc_stat(text);

  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) {
    if (first) {
      std::fprintf(stderr, "a line without ')' parsed\n");
      std::abort();
    }
    return 0;
  }
  // A command name holding ") (" and spaces in front of the same fields.
  const std::string renamed = "7 (a) b (c) d)" + std::string(text.substr(close + 1));
  const std::optional<gate::firmware::ProcStat> second = gate::firmware::parse_proc_stat(renamed);
  if (first != second) {
    std::fprintf(stderr, "the command name changed the parse of: %s\n", renamed.c_str());
    std::abort();
  }
  return 0;
}
