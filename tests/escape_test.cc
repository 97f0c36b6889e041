#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace gate {
namespace {

TEST(Escape, ControlsAndBrokenUtf8BecomeVisibleText) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_control(c.text), c.want);
    EXPECT_EQ(needs_escape(c.text), c.want != c.text);
  }
}

}  // namespace
}  // namespace gate
