// The request-head parser of the HTTP server. It decides, from the bytes of a
// connection received so far, whether the head is still incomplete, complete
// (and what it says), or to be refused with a status code. It is pure: no I/O,
// no clock, no allocation; any thread may call it.
//
// Usage on a connection thread:
//   1. append each chunk read from the socket to one buffer;
//   2. call parse_head(buffer, max_head_bytes);
//   3. NeedMore: read again (the server applies the head deadline);
//      HeadError: answer error.status; ParsedHead: the body starts at
//      buffer[head_bytes], the request is answered.
//
// The outcome depends only on the bytes, never on how they were split into
// chunks: a refusal seen in a prefix stays a refusal for every longer buffer,
// and only the first max_head_bytes bytes are ever examined. A ParsedHead holds
// views into the buffer passed in, so the buffer must stay alive and unchanged
// while they are used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace gate::http {

// Header fields a head may carry; one more is refused with 431.
inline constexpr std::size_t kMaxHeaderFields = 48;
// The default of the maxHeadBytes setting.
inline constexpr std::size_t kDefaultMaxHeadBytes = 16384;
// Bodies announced larger than this are refused with 413 before any routing.
inline constexpr std::uint64_t kMaxContentLength = std::uint64_t{1} << 30;

enum class Method { Get, Post, Delete, Other };

enum class Version { Http10, Http11 };

struct Header {
  std::string_view name;   // as received; compare it ASCII case-insensitively
  std::string_view value;  // surrounding spaces and tabs removed
};

struct ParsedHead {
  std::size_t head_bytes = 0;  // up to and including the blank line
  Method method = Method::Other;
  std::string_view target;  // exactly as received, valid UTF-8
  std::string_view path;    // target before the first '?'
  std::string_view query;   // target after the first '?'; empty without one
  Version version = Version::Http11;
  std::array<Header, kMaxHeaderFields> headers{};
  std::size_t header_count = 0;  // headers[0, header_count), in the order received
  std::optional<std::uint64_t> content_length;
  std::optional<std::string_view> content_type;  // the first Content-Type
  bool expect_continue = false;                  // the last Expect is "100-continue"
};

struct NeedMore {};

// A refused head. `reason` is the status line's reason phrase; `detail` says
// what was wrong, for a DEBUG line (it never goes to the peer).
struct HeadError {
  std::uint16_t status = 400;
  std::string_view reason;
  std::string_view detail;
};

using HeadParse = std::variant<NeedMore, ParsedHead, HeadError>;

// Parses the head at the start of `buffered`. Refusals: 431 when the blank
// line ending the head is not within the first `max_head_bytes` bytes (once
// that many have arrived) or a 49th header field begins; 400 for a malformed
// request line (method, target that is not valid UTF-8, version other than
// HTTP/1.0 and HTTP/1.1), malformed header syntax, a Content-Length that is not
// an unsigned 64-bit decimal number or differs from an earlier one; 411 for
// any Transfer-Encoding; 413 for a Content-Length above kMaxContentLength.
// Header rules apply in the order the headers arrive; 413 comes after them.
[[nodiscard]] HeadParse parse_head(std::string_view buffered,
                                   std::size_t max_head_bytes = kDefaultMaxHeadBytes);

// The headers of `head` in the order received.
[[nodiscard]] std::span<const Header> headers(const ParsedHead& head);

// The value of the first header called `name` (ASCII case-insensitive).
[[nodiscard]] std::optional<std::string_view> find_header_for_test(const ParsedHead& head,
                                                                   std::string_view name);

// "Get", "Post", "Delete" or "Other", as log lines print a method.
[[nodiscard]] std::string_view method_name(Method method);

// The reason phrase of the status line: "OK", "Bad Request", ..., and
// "Internal Server Error" for any code the server does not name.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

}  // namespace gate::http
