// The multipart/form-data reader of the upload routes. It finds the part named
// "file" in a request body and streams that part's content out without ever
// holding the whole body: memory is one window of kWindowBytes per reader.
// A reader belongs to the connection thread that opened it.
//
// Usage:
//   1. open_file_part(content_type, body) skips the preamble and other parts
//      and stops at the first byte of the "file" part's content;
//   2. read() until it returns 0 (the part's closing delimiter) or an error.
// Bytes after the part's delimiter are never read; the server drains them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gate::http {

inline constexpr std::size_t kWindowBytes = 41088;
inline constexpr std::size_t kMaxBoundaryBytes = 70;
// Preamble and the content of other parts together, before the "file" part.
inline constexpr std::size_t kMaxSkippedBytes = 1048576;
// A part's header block must end within this many bytes.
inline constexpr std::size_t kMaxPartHeaderBytes = 8192;

// The request body as a byte stream. Interrupted reads are retried inside.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills a prefix of `buffer` (non-empty) and returns its length; 0 at the end
  // of the body. Fails with the reason the body could not be read.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// Why no reader was opened. The upload routes answer Malformed with 400 and
// NoFilePart with their own answer.
enum class Refusal { Malformed, NoFilePart };

// The text a host gets for each refusal: the 400 page's text, or "No file part
// named 'file' in the request body".
[[nodiscard]] std::string_view refusal_text(Refusal refusal);

// The content of one part, read through the window. Move-only; it keeps a
// reference to its source, which must outlive it.
class MultipartFileReader {
 public:
  MultipartFileReader(MultipartFileReader&&) noexcept = default;
  MultipartFileReader& operator=(MultipartFileReader&&) noexcept = default;
  MultipartFileReader(const MultipartFileReader&) = delete;
  MultipartFileReader& operator=(const MultipartFileReader&) = delete;
  ~MultipartFileReader() = default;

  // Copies the next bytes of the part into `buffer` and returns their count; 0
  // for an empty buffer and once the delimiter that ends the part is reached.
  // Fails with "the multipart body ended before its closing boundary" when the
  // body ends first, "multipart input does not fit the window", or the
  // source's own error.
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> buffer);

 private:
  friend std::expected<MultipartFileReader, Refusal> open_file_part(
      std::optional<std::string_view> content_type, BodySource& source);

  MultipartFileReader(std::string delimiter, BodySource& source);

  [[nodiscard]] std::string_view unconsumed() const;
  [[nodiscard]] Status fill();
  [[nodiscard]] std::expected<void, Refusal> find_file_part();

  std::string delimiter_;  // CR LF "--" boundary
  BodySource* source_;
  std::unique_ptr<std::uint8_t[]> window_;  // kWindowBytes; heap, so moves stay cheap
  std::size_t start_ = 0;                   // window_[start_, end_) is not consumed yet
  std::size_t end_ = 0;
  std::size_t available_ = 0;  // bytes at start_ that are part content for sure
  bool source_ended_ = false;
  bool delimiter_seen_ = false;  // the part's closing delimiter is at start_ + available_
  bool part_ended_ = false;
};

// The boundary named by a Content-Type value of multipart/form-data, without
// quotes. Nothing when the value is of another type or has no boundary
// parameter of 1 to 70 characters.
[[nodiscard]] std::optional<std::string_view> boundary_of(std::string_view content_type);

// Opens the "file" part of the body. Refuses Malformed for a missing or wrong
// Content-Type, a part header block that does not end within
// kMaxPartHeaderBytes, or a source that fails; NoFilePart when the body closes
// or ends, or more than kMaxSkippedBytes pass, without a part named "file".
[[nodiscard]] std::expected<MultipartFileReader, Refusal> open_file_part(
    std::optional<std::string_view> content_type, BodySource& source);

}  // namespace gate::http
