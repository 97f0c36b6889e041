// Any bytes in: parse_head decides the same way whether the head arrives whole
// or in pieces, a complete head lies within the head limit and ends in a blank
// line, its views stay inside the buffer, and a refusal carries one of the
// statuses the server answers with; the router classifies every parsed
// target. Aborts when a property breaks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "http/head.h"
#include "http/server.h"

namespace {

using gate::http::HeadError;
using gate::http::HeadParse;
using gate::http::NeedMore;
using gate::http::ParsedHead;

void require(bool holds) {
  if (!holds) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool same(const HeadParse& a, const HeadParse& b) {
  if (a.index() != b.index()) return false;
  if (const auto* e = std::get_if<HeadError>(&a)) return e->status == std::get<HeadError>(b).status;
  if (const auto* h = std::get_if<ParsedHead>(&a)) {
    const auto& g = std::get<ParsedHead>(b);
    return h->head_bytes == g.head_bytes && h->method == g.method && h->target == g.target &&
           h->header_count == g.header_count && h->content_length == g.content_length &&
           h->content_type == g.content_type && h->expect_continue == g.expect_continue;
  }
  return true;
}

void check_complete(const ParsedHead& h, std::string_view in, std::size_t max) {
  require(h.head_bytes >= 16 && h.head_bytes <= std::min(in.size(), max));
  require(in.substr(0, h.head_bytes).ends_with("\r\n\r\n"));
  require(h.header_count <= gate::http::kMaxHeaderFields);
  require(!h.target.empty() && inside(h.target, in));
  require(h.path.size() + (h.target.size() > h.path.size() ? 1 + h.query.size() : 0) ==
          h.target.size());
  require(!h.content_length || *h.content_length <= gate::http::kMaxContentLength);
  for (const gate::http::Header& f : gate::http::headers(h)) {
    require(!f.name.empty() && inside(f.name, in) && inside(f.value, in));
    require(f.value.find_first_of("\r\n") == std::string_view::npos);
    require(f.value.empty() || (f.value.front() != ' ' && f.value.back() != ' '));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks a small head limit now and then, so that the limit
  // paths are reached with short inputs.
  const std::size_t max = data[0] < 32 ? 16 + data[0] * 8 : gate::http::kDefaultMaxHeadBytes;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  const HeadParse whole = gate::http::parse_head(in, max);
  if (const auto* e = std::get_if<HeadError>(&whole)) {
    require(e->status == 400 || e->status == 411 || e->status == 413 || e->status == 431);
    require(e->reason == gate::http::reason_phrase(e->status) && !e->detail.empty());
  } else if (const auto* h = std::get_if<ParsedHead>(&whole)) {
    check_complete(*h, in, max);
    // Routing takes any target the parser passes: a route whose session id is
    // a piece of the path, or the 404 or 405 answer.
    const auto route = gate::http::classify(h->target, h->method);
    if (route) {
      require(h->target.find(route->id) != std::string_view::npos);
    } else {
      require(route.error() == 404 || route.error() == 405);
    }
  } else {
    require(in.size() < max);
  }

  // Growing prefixes: "need more" until the first decision, which matches the
  // decision on the whole input and never changes afterwards.
  const std::size_t step = std::max<std::size_t>(1, in.size() / 24);
  bool decided = false;
  for (std::size_t n = 0; n <= in.size();
       n = n == in.size() ? n + 1 : std::min(in.size(), n + step)) {
    const HeadParse part = gate::http::parse_head(in.substr(0, n), max);
    if (!decided) {
      decided = !std::holds_alternative<NeedMore>(part);
      if (decided) require(same(part, whole));
    } else {
      require(same(part, whole));
    }
  }
  return 0;
}
