/*
 * Splits a subcommand's argument vector into flags, valued options and operands, and checks the
 * decimal numbers and session ids that go into requests. parse_args stops at the first bad
 * argument and returns, next to the error, whatever it had parsed before it.
 */
#include "host/args.h"

#include <charconv>

namespace gate::host {
namespace {

// A session id in decimal, as the gate writes it and a path carries it.
constexpr std::size_t kMaxIdDigits = 20;

}  // namespace

// args[0] is never parsed. A repeated option keeps its last value. A lone "-" is an operand. A
// valued option takes the next argument even when it starts with '-': {"backtrace", "--sysroot",
// "-x"} gives --sysroot the value "-x".
Parsed parse_args(const std::vector<std::string>& args,
                  std::initializer_list<std::string_view> flags,
                  std::initializer_list<std::string_view> valued) {
  Parsed p;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto is = [&](std::initializer_list<std::string_view> names) {
      for (std::string_view n : names) {
        if (a == n) return true;
      }
      return false;
    };
    if (is(flags)) {
      p.flags[a] = true;
    } else if (is(valued)) {
      // The valued option is the last argument, so there is nothing left to be its value.
      if (i + 1 == args.size()) {
        p.error = a + " needs a value";
        return p;
      }
      p.values[a] = args[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      p.error = "unknown option " + a + " for " + args[0];
      return p;
    } else {
      p.operands.push_back(a);
    }
  }
  return p;
}

// Unsigned from_chars takes no sign and no leading space. A value above 2^64-1 fails with
// result_out_of_range, and trailing text such as "12a" fails the end check, so both give nothing.
std::optional<std::uint64_t> number(const std::string& text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Leading zeros pass. The digit cap and the overflow check together bound the id:
// "18446744073709551616" has 20 digits but overflows, so it is rejected.
bool is_session_id(std::string_view id) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  return !id.empty() && id.size() <= kMaxIdDigits && ec == std::errc() &&
         end == id.data() + id.size() && id.front() != '+';
}

}  // namespace gate::host
