/*
 * Tests `escape_control`, `needs_escape` and `StreamEscaper`, which turn text into a form that
 * shows control characters and broken UTF-8 instead of passing them through. C0 controls, DEL and
 * C1 controls become lowercase \xNN, and LF, CR and tab become their named escapes. Each byte of
 * an invalid UTF-8 sequence is escaped on its own, while valid printable multi-byte characters and
 * backslashes are kept as they are. `needs_escape` must be true exactly when escaping would change
 * the text. `StreamEscaper` must give the same output as a single `escape_control` call with
 * `LineBreaks::Keep`, whatever way the input is split into pieces.
 */
#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace gate {
namespace {

// Shared by the first test: a label for SCOPED_TRACE, the input, and the expected escaped text.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// A C1 control is escaped by its code point. The UTF-8 form C2 9B and the raw byte 9B therefore
// both give "\x9b". Overlong, surrogate and truncated sequences are escaped one byte at a time.
TEST(EscapeControl, EscapesEveryControlCharacterAndKeepsPrintableText) {
  const Case cases[] = {
      {"plain ascii", "session 1: ready", "session 1: ready"},
      {"backslash stays", "C:\\dir", "C:\\dir"},
      {"line breaks by name", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"terminal title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"clear screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 CSI as UTF-8",
       "\xc2\x9b"
       "31m",
       "\\x9b31m"},
      {"C1 NEL and APC as UTF-8", "\xc2\x85\xc2\x9f", "\\x85\\x9f"},
      {"C1 CSI as a raw byte",
       "\x9b"
       "31m",
       "\\x9b31m"},
      {"raw C1 after Latin-1 text", "caf\xe9\x85", "caf\\xe9\\x85"},
      {"first printable after C1", "\xc2\xa0\xc3\xbc", "\xc2\xa0\xc3\xbc"},
      {"three and four byte characters", "\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"sequence cut by the end", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"cut sequence before ESC", "\xe2\x82\x1b[0m", "\\xe2\\x82\\x1b[0m"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_control(c.in), c.want);
    // Checks that the predicate agrees with the escaper on every case, including the empty string,
    // where both leave the text unchanged.
    EXPECT_EQ(needs_escape(c.in), c.want != c.in);
  }
}

TEST(EscapeControl, KeepingLineBreaksPassesOnlyLineFeedAndTab) {
  // In Keep mode only LF and tab pass through. CR is still written as "\r" and ESC as "\x1b".
  EXPECT_EQ(escape_control("a\tb\nc\r\n\x1b[K", LineBreaks::Keep), "a\tb\nc\\r\n\\x1b[K");
}

TEST(StreamEscaper, JudgesASequenceSplitBetweenPiecesWhole) {
  // Each input is cut at every position; the pieces must give what the whole
  // gives, so a character split across two reads is neither broken nor let
  // through as C1.
  const std::string inputs[] = {
      "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\n",
      "csi \xc2\x9b"
      "2J done\n",
      "latin-1 \xe9\x85 and cut \xe2\x82",
  };
  for (const std::string& in : inputs) {
    const std::string whole = escape_control(in, LineBreaks::Keep);
    // `cut` runs from 0 to `in.size()`, so empty first and empty second pieces are included. The
    // cuts fall inside two-, three- and four-byte characters and inside the C2 9B pair.
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << in << " cut at " << cut);
      StreamEscaper e;
      std::string out = e.feed(in.substr(0, cut));
      out += e.feed(in.substr(cut));
      out += e.finish();
      EXPECT_EQ(out, whole);
    }
  }
}

TEST(StreamEscaper, HoldsBackOnlyAnUnfinishedSequence) {
  StreamEscaper e;
  // The trailing E2 82 could still become a valid character, so it is held back rather than
  // escaped.
  EXPECT_EQ(e.feed("ok \xe2\x82"), "ok ");
  // The held bytes are released together with the completing AC, as one kept character.
  EXPECT_EQ(e.feed("\xac!"), "\xe2\x82\xac!");
  EXPECT_EQ(e.feed("\xf0"), "");
  // `finish` escapes whatever is still held, because no more input can complete it.
  EXPECT_EQ(e.finish(), "\\xf0");
}

// Includes a newline followed by text shaped like a log prefix, which must come out as one line
// with a visible "\n" instead of a forged second line.
TEST(Escape, ControlsAndBrokenUtf8BecomeVisibleText) {
  struct LineCase {
    const char* name;
    std::string text;
    std::string want;
  };
  const LineCase cases[] = {
      {"plain text is kept", "GET /api/v1/x?a=b", "GET /api/v1/x?a=b"},
      {"line feed, return, tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"forged journal line", "x\n<3>vantic_gate::usb: fake", "x\\n<3>vantic_gate::usb: fake"},
      {"NUL and escape", std::string("\0\x1b[2J", 5), "\\x00\\x1b[2J"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 as UTF-8 (CSI, NEL)",
       "\xC2\x9B"
       "31m\xC2\x85",
       "\\x9b31m\\x85"},
      {"raw C1 byte",
       "a\x9b"
       "b",
       "a\\x9bb"},
      {"other broken UTF-8",
       "\xFF\xE2\x82"
       "A",
       "\\xff\\xe2\\x82A"},
      {"printable non-ASCII is kept", "s\xC3\xBC\xC2\xA0\xE2\x82\xAC",
       "s\xC3\xBC\xC2\xA0\xE2\x82\xAC"},
      {"backslash is kept", "C:\\x", "C:\\x"},
      {"empty", "", ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_control(c.text), c.want);
    EXPECT_EQ(needs_escape(c.text), c.want != c.text);
  }
}

}  // namespace
}  // namespace gate
