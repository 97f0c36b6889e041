/*
 * Checks the UTF-8 helpers against short byte strings. valid_prefix measures the longest
 * well-formed start. replace_invalid puts one replacement character for each maximal ill-formed
 * subsequence and keeps well-formed text.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace gate::utf8 {
namespace {

TEST(Utf8, ValidPrefixStopsAtTheFirstMalformedSequence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t want;
  };
  const Case cases[] = {
      {"ascii", "abc", 3},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9},
      {"NUL is valid", std::string("a\0b", 3), 3},
      {"lone continuation", "a\x80", 1},
      {"overlong two-byte", "\xC0\xAF", 0},
      {"overlong three-byte", "x\xE0\x80\xAF", 1},
      {"surrogate", "\xED\xA0\x80", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"cut short", "ab\xE2\x82", 2},
      {"FF", "\xFF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overlong, surrogate and out-of-range forms fail at their lead byte, so the count stops
    // before it. A truncated sequence stops the count just as a bad byte does.
    EXPECT_EQ(valid_prefix(c.bytes), c.want);
  }
}

TEST(Utf8, ReplaceInvalidPutsOneReplacementPerMaximalIllFormedSubsequence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The encoding of U+FFFD, which a valid input may already contain and must keep.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"well-formed text is kept", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"a literal U+FFFD is kept", r, r},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + r + "b"},
      {"cut sequence before ASCII", "\xE2\x82z", r + "z"},
      {"cut sequence at the end", "ab\xF0\x9F\x98", "ab" + r},
      {"cut sequence before a character", "\xE2\xC3\xBC", r + "\xC3\xBC"},
      {"overlong form, byte by byte", "\xC0\xAF", r + r},
      {"surrogate, byte by byte", "\xED\xA0\x80", r + r + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = replace_invalid(c.bytes);
    EXPECT_EQ(got, c.want);
    // Whatever went in, the output must pass is_valid.
    EXPECT_TRUE(is_valid(got));
  }
}

}  // namespace
}  // namespace gate::utf8
