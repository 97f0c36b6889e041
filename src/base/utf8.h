// UTF-8 checks and repair for text that crosses a trust boundary: request
// targets, file contents, tool output and parser messages that reach a log
// line or a host. Well-formed means Unicode's definition: no overlong forms, no
// surrogates, nothing above U+10FFFF. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gate::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point = kReplacement;
  std::size_t length = 0;  // bytes consumed, at least 1
  bool well_formed = false;
};

// Decodes the sequence at the start of `in`, which must not be empty. An
// ill-formed sequence decodes as U+FFFD and consumes its maximal well-formed
// prefix (at least one byte), so that the bytes after it decode on their own.
[[nodiscard]] Decoded decode(std::string_view in);

// The length of the longest prefix of `bytes` that is well-formed UTF-8.
[[nodiscard]] std::size_t valid_prefix(std::string_view bytes);

[[nodiscard]] inline bool is_valid(std::string_view bytes) {
  return valid_prefix(bytes) == bytes.size();
}

// `text` with each maximal ill-formed subsequence replaced by U+FFFD (EF BF
// BD), so that the result is well-formed and keeps every well-formed byte.
[[nodiscard]] std::string replace_invalid(std::string_view text);

}  // namespace gate::utf8
