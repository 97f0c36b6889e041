#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/check.h"
#include "log.h"

namespace gate::http {
namespace {

constexpr std::string_view kLog = "vantic_gate::http";

constexpr std::string_view kHeaderBlockEnd = "\r\n\r\n";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// True when a Content-Disposition value carries name="file". A ';' inside a
// quoted filename must not split the value, or `filename="a;name=file"` would
// pass for the file part.
bool names_file(std::string_view disposition) {
  bool quoted = false;
  bool first_piece = true;
  std::size_t piece_start = 0;
  for (std::size_t i = 0; i <= disposition.size(); ++i) {
    if (i < disposition.size()) {
      if (disposition[i] == '"') quoted = !quoted;
      if (disposition[i] != ';' || quoted) continue;
    }
    const std::string_view piece = disposition.substr(piece_start, i - piece_start);
    piece_start = i + 1;
    if (first_piece) {  // the disposition type
      first_piece = false;
      continue;
    }
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (iequals(trim(piece.substr(0, eq)), "name") &&
        trim_quotes(trim(piece.substr(eq + 1))) == "file") {
      return true;
    }
  }
  return false;
}

// True when a part's header block (the text before its blank line) names the
// part "file". Invalid UTF-8 needs no care here: only ASCII texts are matched.
bool is_file_part(std::string_view block) {
  std::size_t line_start = 0;
  while (line_start <= block.size()) {
    std::size_t line_end = block.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = block.size();
    const std::string_view line = block.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(trim(line.substr(0, colon)), "content-disposition") &&
        names_file(line.substr(colon + 1))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::Malformed:
      return "The browser (or proxy) sent a request that this server could not understand.";
    case Refusal::NoFilePart:
      return "No file part named 'file' in the request body";
  }
  GATE_CHECK(false, "unknown multipart refusal");
  return {};
}

std::optional<std::string_view> boundary_of(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  if (!iequals(trim(content_type.substr(0, semicolon)), "multipart/form-data")) return std::nullopt;
  while (semicolon != std::string_view::npos) {
    const std::size_t next = content_type.find(';', semicolon + 1);
    const std::string_view piece = trim(
        content_type.substr(semicolon + 1, next == std::string_view::npos ? std::string_view::npos
                                                                          : next - semicolon - 1));
    semicolon = next;
    // The parameter name is matched in lower case only, as the upload forms
    // send it; the first parameter that matches decides.
    if (piece.size() > 8 && piece.starts_with("boundary=")) {
      const std::string_view boundary = trim_quotes(piece.substr(9));
      if (boundary.empty() || boundary.size() > kMaxBoundaryBytes) return std::nullopt;
      return boundary;
    }
  }
  return std::nullopt;
}

MultipartFileReader::MultipartFileReader(std::string delimiter, BodySource& source)
    : delimiter_(std::move(delimiter)),
      source_(&source),
      window_(std::make_unique_for_overwrite<std::uint8_t[]>(kWindowBytes)) {}

std::string_view MultipartFileReader::unconsumed() const {
  return std::string_view(reinterpret_cast<const char*>(window_.get()) + start_, end_ - start_);
}

Status MultipartFileReader::fill() {
  GATE_CHECK(!source_ended_, "multipart window filled after the body ended");
  if (start_ > 0) {
    std::memmove(window_.get(), window_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == kWindowBytes) {
    return std::unexpected(
        make_error(ErrorCode::Invalid, "multipart input does not fit the window"));
  }
  auto n = source_->read(std::span<std::uint8_t>(window_.get() + end_, kWindowBytes - end_));
  if (!n) return std::unexpected(std::move(n.error()));
  GATE_CHECK(*n <= kWindowBytes - end_, "body source returned more than it was asked for");
  if (*n == 0) source_ended_ = true;
  end_ += *n;
  return {};
}

std::expected<void, Refusal> MultipartFileReader::find_file_part() {
  const auto unreadable = [](const Error& e) {
    GATE_LOG(Debug, kLog, "multipart body unreadable: {}", e.message);
    return std::unexpected(Refusal::Malformed);
  };
  // A body that starts with "--" and the boundary, without a preamble, then
  // matches the delimiter like every later boundary line.
  window_[0] = '\r';
  window_[1] = '\n';
  start_ = 0;
  end_ = 2;
  const std::size_t keep = delimiter_.size() - 1;  // a delimiter cut by the window's end
  std::size_t skipped = 0;

  for (;;) {
    // The next delimiter; everything before it is skipped.
    for (;;) {
      const std::string_view rest = unconsumed();
      const std::size_t k = rest.find(delimiter_);
      if (k != std::string_view::npos) {
        skipped += k;
        if (skipped > kMaxSkippedBytes) return std::unexpected(Refusal::NoFilePart);
        start_ += k + delimiter_.size();
        break;
      }
      const std::size_t passed = rest.size() > keep ? rest.size() - keep : 0;
      skipped += passed;
      start_ += passed;
      if (skipped > kMaxSkippedBytes || source_ended_) return std::unexpected(Refusal::NoFilePart);
      if (Status s = fill(); !s) return unreadable(s.error());
    }

    // "--" right after the delimiter closes the body.
    while (end_ - start_ < 2) {
      if (source_ended_) return std::unexpected(Refusal::NoFilePart);
      if (Status s = fill(); !s) return unreadable(s.error());
    }
    if (unconsumed().starts_with("--")) return std::unexpected(Refusal::NoFilePart);

    // The header block ends at the first blank line, which must lie within
    // kMaxPartHeaderBytes. Only that prefix is searched, so the outcome does
    // not depend on how much of the body one read brought in.
    std::size_t from = 0;
    std::size_t block_size = 0;
    for (;;) {
      const std::string_view rest = unconsumed();
      const std::size_t k =
          rest.substr(0, std::min(rest.size(), kMaxPartHeaderBytes)).find(kHeaderBlockEnd, from);
      if (k != std::string_view::npos) {
        block_size = k;
        break;
      }
      if (rest.size() >= kMaxPartHeaderBytes) return std::unexpected(Refusal::Malformed);
      if (source_ended_) return std::unexpected(Refusal::NoFilePart);
      from =
          rest.size() > kHeaderBlockEnd.size() - 1 ? rest.size() - (kHeaderBlockEnd.size() - 1) : 0;
      if (Status s = fill(); !s) return unreadable(s.error());
    }
    const bool found = is_file_part(unconsumed().substr(0, block_size));
    start_ += block_size + kHeaderBlockEnd.size();
    if (found) {
      available_ = 0;
      delimiter_seen_ = false;
      part_ended_ = false;
      return {};
    }
    // Another part: its content is skipped on the way to the next delimiter.
  }
}

Result<std::size_t> MultipartFileReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || part_ended_) return 0;
  while (available_ == 0) {
    if (!delimiter_seen_) {
      const std::string_view rest = unconsumed();
      const std::size_t k = rest.find(delimiter_);
      if (k != std::string_view::npos) {
        available_ = k;
        delimiter_seen_ = true;
      } else {
        // The last bytes may be the start of a delimiter cut by the window's end.
        const std::size_t keep = delimiter_.size() - 1;
        available_ = rest.size() > keep ? rest.size() - keep : 0;
      }
    }
    if (available_ > 0) break;
    if (delimiter_seen_) {
      part_ended_ = true;
      return 0;
    }
    if (source_ended_) {
      return std::unexpected(
          make_error(ErrorCode::Io, "the multipart body ended before its closing boundary"));
    }
    if (Status s = fill(); !s) return std::unexpected(std::move(s.error()));
  }
  const std::size_t n = std::min(buffer.size(), available_);
  std::memcpy(buffer.data(), window_.get() + start_, n);
  start_ += n;
  available_ -= n;
  return n;
}

std::expected<MultipartFileReader, Refusal> open_file_part(
    std::optional<std::string_view> content_type, BodySource& source) {
  if (!content_type) return std::unexpected(Refusal::Malformed);
  const std::optional<std::string_view> boundary = boundary_of(*content_type);
  if (!boundary) return std::unexpected(Refusal::Malformed);
  std::string delimiter = "\r\n--";
  delimiter += *boundary;
  MultipartFileReader reader(std::move(delimiter), source);
  if (auto found = reader.find_file_part(); !found) return std::unexpected(found.error());
  return reader;
}

}  // namespace gate::http
