// Escaping of untrusted text for a line-oriented reader (a log line, a
// terminal): the result holds no control character, so a peer's bytes can
// neither start a new line nor drive a terminal. Pure functions; any thread
// may call them.
#pragma once

#include <string>
#include <string_view>

namespace gate {

// `text` with line feed, carriage return and tab written as "\n", "\r" and
// "\t", every other C0 control, DEL and C1 control (U+0080..U+009F) as "\xNN"
// (the code point in two lowercase hex digits), and every byte that is not
// part of well-formed UTF-8 as "\xNN" too, so that the result is well-formed
// UTF-8 without controls. Everything else, the backslash included, is kept.
[[nodiscard]] std::string escape_control(std::string_view text);

// Whether escape_control would change `text`.
[[nodiscard]] bool needs_escape(std::string_view text);

}  // namespace gate
