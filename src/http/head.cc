#include "http/head.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/utf8.h"

namespace gate::http {
namespace {

// Request-line and header-name bytes: the token characters of HTTP.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Target bytes: anything visible, and the bytes of non-ASCII characters (their
// UTF-8 validity is checked once the target is whole).
bool is_target_byte(unsigned char c) { return c > 0x20 && c != 0x7f; }

// Header value bytes: visible characters, spaces, tabs and non-ASCII bytes. A
// lone CR or LF, NUL and the other controls are refused, so a value can never
// smuggle a line break.
bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HeadError refuse(std::uint16_t status, std::string_view detail) {
  return HeadError{status, reason_phrase(status), detail};
}

// The Content-Length, Transfer-Encoding, Content-Type and Expect rules, in the
// order the headers arrived, then the body size limit.
HeadParse apply_header_rules(ParsedHead head) {
  for (const Header& h : headers(head)) {
    if (iequals(h.name, "content-length")) {
      // from_chars alone would accept a leading '-' and stop at a non-digit.
      const bool digits =
          !h.value.empty() &&
          std::all_of(h.value.begin(), h.value.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) return refuse(400, "bad Content-Length");
      std::uint64_t n = 0;
      const char* last = h.value.data() + h.value.size();
      if (std::from_chars(h.value.data(), last, n).ec != std::errc{})
        return refuse(400, "Content-Length above 64 bits");
      if (head.content_length && *head.content_length != n) {
        return refuse(400, "conflicting Content-Length headers");
      }
      head.content_length = n;
    } else if (iequals(h.name, "transfer-encoding")) {
      return refuse(411, "Transfer-Encoding is not supported");
    } else if (iequals(h.name, "content-type")) {
      if (!head.content_type) head.content_type = h.value;
    } else if (iequals(h.name, "expect")) {
      head.expect_continue = iequals(h.value, "100-continue");
    }
  }
  if (head.content_length && *head.content_length > kMaxContentLength) {
    return refuse(413, "Content-Length above the body limit");
  }
  return head;
}

}  // namespace

HeadParse parse_head(std::string_view buffered, std::size_t max_head_bytes) {
  // Only the first max_head_bytes bytes count, so a head refused as too large
  // is refused the same way however its bytes were split into reads.
  const std::string_view in = buffered.substr(0, std::min(buffered.size(), max_head_bytes));
  const bool window_full = buffered.size() >= max_head_bytes;
  // Running out of bytes: wait for more, unless the head cannot end in time.
  const auto short_of_bytes = [&]() -> HeadParse {
    if (window_full) return refuse(431, "head larger than the head limit");
    return NeedMore{};
  };
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };

  ParsedHead head;
  std::size_t pos = 0;

  // Empty lines before the request line are ignored: some clients end a body
  // with an extra CRLF that is not part of the next request.
  while (pos < in.size() && in[pos] == '\r') {
    if (pos + 1 >= in.size()) return short_of_bytes();
    if (in[pos + 1] != '\n') return refuse(400, "stray CR before the request line");
    pos += 2;
  }

  // Method.
  const std::size_t method_start = pos;
  while (pos < in.size() && is_tchar(byte(pos))) ++pos;
  if (pos >= in.size()) return short_of_bytes();
  if (in[pos] != ' ' || pos == method_start) return refuse(400, "bad method");
  const std::string_view method = in.substr(method_start, pos - method_start);
  head.method = method == "GET"      ? Method::Get
                : method == "POST"   ? Method::Post
                : method == "DELETE" ? Method::Delete
                                     : Method::Other;
  ++pos;

  // Target.
  const std::size_t target_start = pos;
  while (pos < in.size() && is_target_byte(byte(pos))) ++pos;
  if (pos >= in.size()) return short_of_bytes();
  if (in[pos] != ' ' || pos == target_start) return refuse(400, "bad request target");
  head.target = in.substr(target_start, pos - target_start);
  if (!utf8::is_valid(head.target)) return refuse(400, "request target is not valid UTF-8");
  const std::size_t question = head.target.find('?');
  head.path = head.target.substr(0, question);
  if (question != std::string_view::npos) head.query = head.target.substr(question + 1);
  ++pos;

  // Version, compared byte by byte so that a wrong byte is refused at once.
  constexpr std::string_view kPrefix = "HTTP/1.";
  for (char want : kPrefix) {
    if (pos >= in.size()) return short_of_bytes();
    if (in[pos] != want) return refuse(400, "unsupported HTTP version");
    ++pos;
  }
  if (pos >= in.size()) return short_of_bytes();
  if (in[pos] == '0') {
    head.version = Version::Http10;
  } else if (in[pos] == '1') {
    head.version = Version::Http11;
  } else {
    return refuse(400, "unsupported HTTP version");
  }
  ++pos;
  for (char want : {'\r', '\n'}) {
    if (pos >= in.size()) return short_of_bytes();
    if (in[pos] != want) return refuse(400, "request line does not end in CRLF");
    ++pos;
  }

  // Header fields up to the blank line.
  for (;;) {
    if (pos >= in.size()) return short_of_bytes();
    if (in[pos] == '\r') {
      if (pos + 1 >= in.size()) return short_of_bytes();
      if (in[pos + 1] != '\n') return refuse(400, "stray CR in the head");
      head.head_bytes = pos + 2;
      return apply_header_rules(head);
    }
    if (head.header_count == kMaxHeaderFields) return refuse(431, "too many header fields");
    // A leading space or tab would continue the previous line (obsolete folding).
    const std::size_t name_start = pos;
    while (pos < in.size() && is_tchar(byte(pos))) ++pos;
    if (pos >= in.size()) return short_of_bytes();
    if (in[pos] != ':' || pos == name_start) return refuse(400, "bad header name");
    const std::string_view name = in.substr(name_start, pos - name_start);
    ++pos;
    const std::size_t value_start = pos;
    while (pos < in.size() && is_value_byte(byte(pos))) ++pos;
    if (pos >= in.size()) return short_of_bytes();
    if (in[pos] != '\r') return refuse(400, "bad header value");
    const std::string_view value = in.substr(value_start, pos - value_start);
    if (pos + 1 >= in.size()) return short_of_bytes();
    if (in[pos + 1] != '\n') return refuse(400, "header line does not end in CRLF");
    pos += 2;
    head.headers[head.header_count++] = Header{name, trim(value)};
  }
}

std::span<const Header> headers(const ParsedHead& head) {
  return std::span<const Header>(head.headers.data(), head.header_count);
}

std::optional<std::string_view> find_header_for_test(const ParsedHead& head,
                                                     std::string_view name) {
  for (const Header& h : headers(head)) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "Get";
    case Method::Post:
      return "Post";
    case Method::Delete:
      return "Delete";
    case Method::Other:
      return "Other";
  }
  return "Other";
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

}  // namespace gate::http
