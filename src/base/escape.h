// Text from a peer made safe for a terminal or a log line: every control
// character becomes visible text, so that no byte a peer sends can move the
// cursor, retitle a terminal, clear it or start a new line. Pure; any thread
// may call it.
#pragma once

#include <string>
#include <string_view>

namespace gate {

// Which line breaks pass through unescaped.
enum class LineBreaks {
  Escape,  // "\n", "\r" and "\t" become those two characters: one line of text
  Keep,    // line feeds and tabs pass, so that a log keeps its lines
};

// `text` with each control character escaped: C0 and DEL, and C1 both as
// UTF-8 (U+0080 to U+009F) and as raw bytes. Line feed, carriage return and
// tab are written "\n", "\r", "\t" (or kept, see LineBreaks); every other
// control character is written "\xNN", its code point in two lowercase
// hexadecimal digits, and so is every byte that is not part of well-formed
// UTF-8, so that the result is well-formed UTF-8. Printable text, backslashes
// included, is unchanged.
[[nodiscard]] std::string escape_control(std::string_view text,
                                         LineBreaks breaks = LineBreaks::Escape);

// Whether escape_control (escaping line breaks) would change `text`.
[[nodiscard]] bool needs_escape(std::string_view text);

// escape_control over a stream that arrives in pieces: a UTF-8 sequence split
// between two pieces is held back until its end arrives, so that it is judged
// whole. Keeps line feeds and tabs.
class StreamEscaper {
 public:
  // The escaped text of everything up to the end of `piece` that is decided.
  [[nodiscard]] std::string feed(std::string_view piece);
  // The escaped text of a sequence held back at the end of the stream.
  [[nodiscard]] std::string finish();

 private:
  std::string held_;
};

}  // namespace gate
