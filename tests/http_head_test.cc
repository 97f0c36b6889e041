/*
 * Checks parse_head from http/head.h against one table of raw inputs, each paired with a one-line
 * summary of the outcome it must produce. summary turns each HeadParse alternative (NeedMore,
 * HeadError or ParsedHead) into a string, so one row states everything it expects. The table is
 * checked twice: once with the whole input, and once prefix by prefix, to show that the first
 * decision does not depend on how the bytes arrive. Two more tests look inside a ParsedHead at the
 * order of its fields, case-insensitive lookup and the split of the target into path and query.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/head.h"

namespace gate::http {
namespace {

// One line per outcome, so that a table row states everything it expects:
// "more", "431 Request Header Fields Too Large", or for a complete head its
// length, method, target, Content-Length, Content-Type, Expect and field count.
std::string summary(const HeadParse& parse) {
  // NeedMore is tested first because an incomplete head carries no data to print.
  if (std::holds_alternative<NeedMore>(parse)) return "more";
  if (const auto* e = std::get_if<HeadError>(&parse)) {
    // The status number and reason are joined by one space, so status 400 with reason "Bad
    // Request" gives "400 Bad Request".
    return std::to_string(e->status) + " " + std::string(e->reason);
  }
  // Only ParsedHead is left after the two checks above; std::get throws std::bad_variant_access if
  // parse holds any other alternative.
  const auto& h = std::get<ParsedHead>(parse);
  // head_bytes runs through the blank line and leaves out body bytes: "POST /a HTTP/1.1\r\n" is 18
  // bytes, "Content-Length: 3\r\n" is 19 and the blank line is 2, so the row with body "abc"
  // expects 39, not 42.
  std::string s = "head " + std::to_string(h.head_bytes) + " " +
                  std::string(method_name(h.method)) + " " + std::string(h.target);
  // Every version other than Http10 prints as 1.1, so the table can only show 1.0 and 1.1 heads.
  s += h.version == Version::Http10 ? " 1.0" : " 1.1";
  // The optional parts appear only when set, so a row without "cl=", "ct=" or "continue" also
  // asserts that those are empty or false.
  if (h.content_length) s += " cl=" + std::to_string(*h.content_length);
  if (h.content_type) s += " ct=" + std::string(*h.content_type);
  if (h.expect_continue) s += " continue";
  s += " fields=" + std::to_string(h.header_count);
  return s;
}

// Builds n distinct header lines. "X-F0: v\r\n" is 9 bytes and two-digit indices add one more, so
// fields(48) is 10*9 + 38*10 = 470 bytes. Adding the 16-byte request line and the 2-byte blank
// line gives the 488 expected by the "48 header fields" row.
std::string fields(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "X-F" + std::to_string(i) + ": v\r\n";
  return s;
}

// max is the head byte limit passed to parse_head. Rows that leave it out use
// kDefaultMaxHeadBytes.
struct Case {
  const char* name;
  std::string input;
  std::string want;
  std::size_t max = kDefaultMaxHeadBytes;
};

// The function-local static is built once, on first use, and both table tests share it. Inputs are
// std::string so that the NUL row keeps its embedded zero byte, which is why that row passes an
// explicit length of 27.
const std::vector<Case>& cases() {
  // In the limit rows, "GET / HTTP/1.1\r\nX: 12345\r\n\r\n" is 16 + 10 + 2 = 28 bytes. With max 28
  // it parses, and with max 27 it gives 431. With max 26 the control byte at offset 26 is past the
  // limit and 431 wins, while a control byte inside the limit gives 400.
  static const std::vector<Case> kCases = {
      // Complete heads.
      {"minimal get", "GET / HTTP/1.1\r\n\r\n", "head 18 Get / 1.1 fields=0"},
      {"http 1.0", "GET /x HTTP/1.0\r\n\r\n", "head 19 Get /x 1.0 fields=0"},
      {"body bytes after the head stay outside it",
       "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "head 39 Post /a 1.1 cl=3 fields=1"},
      {"delete and other methods", "DELETE /s HTTP/1.1\r\n\r\n", "head 22 Delete /s 1.1 fields=0"},
      {"methods compare case-sensitively", "get / HTTP/1.1\r\n\r\n",
       "head 18 Other / 1.1 fields=0"},
      {"put is other", "PUT / HTTP/1.1\r\n\r\n", "head 18 Other / 1.1 fields=0"},
      {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "head 22 Get / 1.1 fields=0"},
      {"utf-8 target", "GET /caf\xc3\xa9?q=1 HTTP/1.1\r\n\r\n",
       "head 27 Get /caf\xc3\xa9?q=1 1.1 fields=0"},
      {"same content-length twice",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n",
       "head 57 Post / 1.1 cl=5 fields=2"},
      {"same content-length in other digits",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 005\r\n\r\n",
       "head 59 Post / 1.1 cl=5 fields=2"},
      {"content-length trimmed", "POST / HTTP/1.1\r\nContent-Length: \t7 \r\n\r\n",
       "head 40 Post / 1.1 cl=7 fields=1"},
      {"content-length of exactly 1 GiB", "POST / HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n",
       "head 47 Post / 1.1 cl=1073741824 fields=1"},
      {"first content-type counts",
       "POST / HTTP/1.1\r\nContent-Type:  text/a \r\nContent-Type: text/b\r\n\r\n",
       "head 65 Post / 1.1 ct=text/a fields=2"},
      {"expect 100-continue in any case", "POST / HTTP/1.1\r\nEXPECT: 100-Continue\r\n\r\n",
       "head 41 Post / 1.1 continue fields=1"},
      {"last expect decides",
       "POST / HTTP/1.1\r\nExpect: 100-continue\r\nExpect: something\r\n\r\n",
       "head 60 Post / 1.1 fields=2"},
      {"empty header value", "GET / HTTP/1.1\r\nX-Empty:\r\n\r\n", "head 28 Get / 1.1 fields=1"},
      {"non-ascii header value", "GET / HTTP/1.1\r\nX-Name: \xe9t\xe9\r\n\r\n",
       "head 31 Get / 1.1 fields=1"},
      {"connection header changes nothing", "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
       "head 42 Get / 1.1 fields=1"},
      {"48 header fields", "GET / HTTP/1.1\r\n" + fields(48) + "\r\n",
       "head 488 Get / 1.1 fields=48"},
      {"head of exactly the limit", "GET / HTTP/1.1\r\nX: 12345\r\n\r\n",
       "head 28 Get / 1.1 fields=1", 28},

      // Incomplete heads.
      {"nothing yet", "", "more"},
      {"half a request line", "GET /a HT", "more"},
      {"request line only", "GET / HTTP/1.1\r\n", "more"},
      {"header without its line end", "GET / HTTP/1.1\r\nHost: a", "more"},
      {"blank line cut after CR", "GET / HTTP/1.1\r\nHost: a\r\n\r", "more"},
      {"one byte short of the limit", "GET / HTTP/1.1\r\nX: 12345\r\n\r", "more", 28},

      // Malformed heads.
      {"space before the method", " GET / HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"two spaces after the method", "GET  / HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"no target", "GET HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"control byte in the target", "GET /\x01 HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"target not utf-8", "GET /\xff HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"overlong utf-8 in the target", "GET /\xc0\xaf HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"surrogate in the target", "GET /\xed\xa0\x80 HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"http 1.2", "GET / HTTP/1.2\r\n\r\n", "400 Bad Request"},
      {"http 2.0", "GET / HTTP/2.0\r\n\r\n", "400 Bad Request"},
      {"lower-case version", "GET / http/1.1\r\n\r\n", "400 Bad Request"},
      {"refused before the line ends", "GET / HTTX", "400 Bad Request"},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", "400 Bad Request"},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", "400 Bad Request"},
      {"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", "400 Bad Request"},
      {"empty header name", "GET / HTTP/1.1\r\n: a\r\n\r\n", "400 Bad Request"},
      {"folded header line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", "400 Bad Request"},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), "400 Bad Request"},
      {"lone CR in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", "400 Bad Request"},
      {"content-length with plus", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n",
       "400 Bad Request"},
      {"content-length with minus", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
       "400 Bad Request"},
      {"empty content-length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", "400 Bad Request"},
      {"content-length with a trailing letter", "POST / HTTP/1.1\r\nContent-Length: 5a\r\n\r\n",
       "400 Bad Request"},
      {"content-length with inner space", "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n",
       "400 Bad Request"},
      {"content-length beyond 64 bits",
       "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", "400 Bad Request"},
      {"conflicting content-lengths",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "400 Bad Request"},
      {"bad content-length before transfer-encoding",
       "POST / HTTP/1.1\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400 Bad Request"},

      // Refused by header rules and limits.
      {"transfer-encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "411 Length Required"},
      {"transfer-encoding with a valid content-length",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\ntransfer-encoding: chunked\r\n\r\n",
       "411 Length Required"},
      {"content-length above 1 GiB", "POST / HTTP/1.1\r\nContent-Length: 1073741825\r\n\r\n",
       "413 Payload Too Large"},
      {"largest 64-bit content-length",
       "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", "413 Payload Too Large"},
      {"49 header fields", "GET / HTTP/1.1\r\n" + fields(49) + "\r\n",
       "431 Request Header Fields Too Large"},
      {"49th field refused as it begins", "GET / HTTP/1.1\r\n" + fields(48) + "X",
       "431 Request Header Fields Too Large"},
      {"limit reached without the blank line", "GET / HTTP/1.1\r\nX: 12345\r\n\r",
       "431 Request Header Fields Too Large", 27},
      {"complete head one byte over the limit", "GET / HTTP/1.1\r\nX: 12345\r\n\r\n",
       "431 Request Header Fields Too Large", 27},
      {"fault past the limit is never seen", "GET / HTTP/1.1\r\nX: 12345\r\n\x01\r\n\r\n",
       "431 Request Header Fields Too Large", 26},
      {"fault inside the limit wins",
       "GET / HTTP/1.1\r\nX: 12\x01"
       "45\r\n\r\n",
       "400 Bad Request", 28},
      {"CR without LF before the request line", "\r\rGET / HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"empty lines up to the limit", "\r\n\r\n\r\n\r\n\r\n\r\n\r\n",
       "431 Request Header Fields Too Large", 14},
  };
  // A reference to the static table is returned, and it lives until the program exits.
  return kCases;
}

TEST(HttpHead, TableOfHeads) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE labels any failure with the row name, since every row runs inside this single
    // test.
    EXPECT_EQ(summary(parse_head(c.input, c.max)), c.want);
  }
}

// The server parses after every read, so the outcome must not depend on how
// the bytes were split: every prefix is "more" until the first prefix that
// decides, and that decision is the one for the whole input.
TEST(HttpHead, OneByteAtATimeDecidesAsAllAtOnce) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The whole-input outcome is the reference that the first decision from the prefixes must
    // match.
    const std::string whole = summary(parse_head(c.input, c.max));
    std::string first_decision = "more";
    // n runs up to and including the input size, so both the empty prefix and the full input are
    // parsed. The "nothing yet" row has exactly one iteration.
    for (std::size_t n = 0; n <= c.input.size(); ++n) {
      const std::string got = summary(parse_head(std::string_view(c.input).substr(0, n), c.max));
      // Each result overwrites first_decision while it is still "more". It therefore ends holding
      // the first non-"more" result, or "more" if no prefix decides.
      if (first_decision == "more") {
        first_decision = got;
      } else {
        // Once decided, a longer buffer never changes the decision.
        EXPECT_EQ(got, first_decision) << "at " << n << " bytes";
      }
    }
    // A row that stays "more" at every length passes only if its whole input is also "more", as in
    // the incomplete rows.
    EXPECT_EQ(first_decision, whole);
  }
}

TEST(HttpHead, CompleteHeadKeepsFieldsInOrderWithCaseInsensitiveLookup) {
  const std::string input =
      "POST /api/v1/sessions?x=1&y HTTP/1.1\r\n"
      "Host: gate\r\n"
      "content-TYPE:\tapplication/json \r\n"
      "X-Dup: one\r\n"
      "x-dup: two\r\n"
      "\r\n"
      "{}";
  // The default limit is used here, so only the content of the head matters.
  const HeadParse parse = parse_head(input);
  const auto* head = std::get_if<ParsedHead>(&parse);
  ASSERT_NE(head, nullptr) << summary(parse);
  // The two body bytes "{}" follow the blank line and are not counted in head_bytes.
  EXPECT_EQ(head->head_bytes, input.size() - 2);
  EXPECT_EQ(head->target, "/api/v1/sessions?x=1&y");
  // path is the target before '?' and query is the part after it, without the '?'.
  EXPECT_EQ(head->path, "/api/v1/sessions");
  EXPECT_EQ(head->query, "x=1&y");
  // The stored content type has the leading tab and trailing space of the field value removed.
  EXPECT_EQ(head->content_type, "application/json");

  std::vector<std::string> names;
  std::vector<std::string> values;
  // headers yields the fields in arrival order, with names in their original case and duplicates
  // kept as separate entries.
  for (const Header& h : headers(*head)) {
    names.emplace_back(h.name);
    values.emplace_back(h.value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "content-TYPE", "X-Dup", "x-dup"}));
  EXPECT_EQ(values, (std::vector<std::string>{"gate", "application/json", "one", "two"}));
  // Lookup ignores case and returns the first match, so "X-DUP" finds "one" rather than the later
  // "two".
  EXPECT_EQ(find_header_for_test(*head, "X-DUP"), "one");
  EXPECT_EQ(find_header_for_test(*head, "host"), "gate");
  // An absent field gives std::nullopt. Without a Content-Length field, content_length is also
  // empty rather than zero.
  EXPECT_EQ(find_header_for_test(*head, "Content-Length"), std::nullopt);
  EXPECT_EQ(head->content_length, std::nullopt);
}

TEST(HttpHead, TargetWithoutQueryHasEmptyQuery) {
  const HeadParse parse = parse_head("GET /api/v1/status HTTP/1.1\r\n\r\n");
  const auto* head = std::get_if<ParsedHead>(&parse);
  ASSERT_NE(head, nullptr) << summary(parse);
  EXPECT_EQ(head->path, "/api/v1/status");
  // A target with no '?' leaves the whole target as path and an empty query.
  EXPECT_EQ(head->query, "");
}

}  // namespace
}  // namespace gate::http
