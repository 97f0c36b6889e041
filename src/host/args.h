// The command line of one subcommand of vantic_gate_host: its options (flags
// and options that take a value) and operands, and the checks of the values
// that go into requests. Pure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gate::host {

// The options and operands of one subcommand.
struct Parsed {
  std::map<std::string, std::string> values;  // options that take a value
  std::map<std::string, bool> flags;
  std::vector<std::string> operands;
  std::string error;  // empty when the line was good
};

// Parses `args` after the subcommand's name `args[0]`; an unknown option or a
// missing value is the error.
[[nodiscard]] Parsed parse_args(const std::vector<std::string>& args,
                                std::initializer_list<std::string_view> flags,
                                std::initializer_list<std::string_view> valued);

// A decimal number without sign, or nothing.
[[nodiscard]] std::optional<std::uint64_t> number(const std::string& text);

// Whether `id` is a session id: decimal digits that fit 64 bits. Ids go into
// request paths, so nothing else may pass.
[[nodiscard]] bool is_session_id(std::string_view id);

}  // namespace gate::host
