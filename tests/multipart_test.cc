/*
 * Tests the streaming reader for multipart/form-data bodies. boundary_of takes the boundary from a
 * Content-Type value; open_file_part scans a BodySource for the part named `file` and returns
 * either a reader of its content or a Refusal; refusal_text gives each Refusal's wording.
 * ChunkSource delivers a body in bounded reads and can fail partway. run drives open_file_part and
 * the reader to the end and folds the outcome into one string. Each body is run whole, one byte at
 * a time and in odd chunks, and all three runs must agree.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gate::http {
namespace {

// The boundary XyZ matches the delimiters that part, file_part and kClose write.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// A body in memory handed out at most `chunk` bytes per read, optionally
// failing once `fail_at` bytes have been handed out.
class ChunkSource final : public BodySource {
 public:
  ChunkSource(std::string_view body, std::size_t chunk,
              std::size_t fail_at = std::numeric_limits<std::size_t>::max())
      : body_(body), chunk_(chunk), fail_at_(fail_at) {}

  // Once pos_ reaches fail_at_, every call fails with Timeout. Otherwise the call hands out the
  // smallest of the buffer size, the chunk, the bytes left and the room before fail_at_, and
  // returns 0 at the end of the body. For example, a 10-byte body with chunk 4 and fail_at 6 gives
  // reads of 4 and 2 bytes, then the error.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (pos_ >= fail_at_) return std::unexpected(make_error(ErrorCode::Timeout, "peer stalled"));
    const std::size_t n = std::min({buffer.size(), chunk_, body_.size() - pos_, fail_at_ - pos_});
    std::memcpy(buffer.data(), body_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  // Tells a test how far into the body the reader has pulled.
  std::size_t consumed() const { return pos_; }

 private:
  std::string_view body_;
  std::size_t chunk_;
  std::size_t fail_at_;
  std::size_t pos_ = 0;
};

// "malformed", "no file part", or "file:" with the content read, followed by
// " error:" and the message when reading failed.
std::string run(std::optional<std::string_view> content_type, std::string_view body,
                std::size_t chunk, std::size_t read_size = 4096,
                std::size_t fail_at = std::numeric_limits<std::size_t>::max()) {
  // read_size is the size of the buffer passed to the reader, separate from the source's chunk
  // size.
  ChunkSource source(body, chunk, fail_at);
  auto reader = open_file_part(content_type, source);
  if (!reader) return reader.error() == Refusal::Malformed ? "malformed" : "no file part";
  std::string out = "file:";
  std::vector<std::uint8_t> buffer(read_size);
  for (;;) {
    auto n = reader->read(buffer);
    // The error follows whatever content was already read, so a partial file stays visible.
    if (!n) return out + " error:" + n.error().message;
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  // Once ended, the part stays ended.
  auto again = reader->read(buffer);
  // A reader that has ended must keep returning 0.
  EXPECT_TRUE(again && *again == 0);
  return out;
}

// Builds one part with only a Content-Disposition header. The trailing CR LF goes with the next
// delimiter, not with the content.
std::string part(std::string_view disposition, std::string_view content) {
  return "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n\r\n" +
         std::string(content) + "\r\n";
}

std::string file_part(std::string_view content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.tar\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         std::string(content) + "\r\n";
}

const std::string kClose = "--XyZ--\r\n";

// A part whose header block, counted from the CR LF that ends its delimiter
// line up to and including its blank line, is `block_bytes` long.
std::string part_with_block_of(std::size_t block_bytes) {
  const std::string head = "\r\nContent-Disposition: form-data; name=file\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  return "--XyZ" + head + std::string(block_bytes - head.size() - tail.size(), 'p') + tail +
         "DATA\r\n" + kClose;
}

// Each byte depends on its position, and the first 256 bytes take every value from 0 to 255, so
// the content includes CR, LF and dash bytes.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

struct Case {
  const char* name;
  std::string body;
  std::string want;
};

// Name matching ignores case in header and parameter names, but the name's value must be exactly
// `file`. A header block may be up to 8192 bytes. The preamble and any parts skipped before the
// file share a 1 MiB budget; going past it gives no file part rather than malformed. A body cut
// off after the file has started yields the bytes read so far and then an error.
TEST(Multipart, BodiesGiveTheSameResultHoweverTheyArrive) {
  const std::string big = pattern(200000);
  const std::vector<Case> cases = {
      {"no preamble", file_part("HELLO") + kClose, "file:HELLO"},
      {"preamble", "this is a preamble\r\n" + file_part("HELLO") + kClose, "file:HELLO"},
      {"text field before the file",
       part("form-data; name=\"note\"", "hi") + file_part("HELLO") + kClose, "file:HELLO"},
      {"unquoted name", part("form-data; name=file", "A") + kClose, "file:A"},
      {"names in other letter cases",
       "--XyZ\r\nCONTENT-DISPOSITION: form-data; NAME = \"file\"\r\n\r\nA\r\n" + kClose, "file:A"},
      {"semicolon inside a quoted filename",
       part("form-data; filename=\"a;b.tar\"; name=\"file\"", "A") + kClose, "file:A"},
      {"name hidden in a quoted filename is not a name",
       part("form-data; filename=\"x;name=file\"", "A") + kClose, "no file part"},
      {"other names",
       part("form-data; name=\"files\"", "A") + part("form-data; name=File", "B") + kClose,
       "no file part"},
      {"disposition type is not a parameter", part("name=file", "A") + kClose, "no file part"},
      {"boundary inside content without CRLF is content",
       file_part("a--XyZb\n--XyZ\r--XyZ") + kClose, "file:a--XyZb\n--XyZ\r--XyZ"},
      {"content ends at a delimiter opening another part",
       file_part("A") + part("form-data; name=\"x\"", "B") + kClose, "file:A"},
      {"nothing after the delimiter is checked", file_part("A") + "--XyZ garbage", "file:A"},
      {"empty file", file_part("") + kClose, "file:"},
      {"part without headers is not the file", "--XyZ\r\n\r\nA\r\n" + kClose, "no file part"},
      {"large file", file_part(big) + kClose, "file:" + big},
      {"cut inside the content", file_part("ABCDEFGHIJ"),
       "file:ABCDEF error:the multipart body ended before its closing boundary"},
      {"cut right after the headers", "--XyZ\r\nContent-Disposition: form-data; name=file\r\n\r\n",
       "file: error:the multipart body ended before its closing boundary"},
      {"closing delimiter first", kClose + file_part("A"), "no file part"},
      {"empty body", "", "no file part"},
      {"no delimiter at all", "just text", "no file part"},
      {"body ends after the delimiter", "--XyZ", "no file part"},
      {"body ends inside the part headers",
       "--XyZ\r\nContent-Disposition: form-data; name=file\r\n", "no file part"},
      {"header block filling the limit", part_with_block_of(8192), "file:DATA"},
      {"header block one byte over the limit", part_with_block_of(8193), "malformed"},
      {"preamble of 1 MiB", std::string(1048576 - 2, 'p') + "\r\n" + file_part("A") + kClose,
       "file:A"},
      {"preamble over 1 MiB", std::string(1048576 - 1, 'p') + "\r\n" + file_part("A") + kClose,
       "no file part"},
      {"text field and preamble share the 1 MiB",
       std::string(1000, 'p') + "\r\n" +
           part("form-data; name=t", std::string(1048576 - 1000, 't')) + file_part("A") + kClose,
       "no file part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A chunk of the maximum size lets the source hand over as much as each read asks for.
    const std::string whole = run(kType, c.body, std::numeric_limits<std::size_t>::max());
    // Comparing only the first 200 characters keeps a failure readable. The full comparison below
    // reports sizes instead of dumping large strings.
    EXPECT_EQ(whole.substr(0, 200), c.want.substr(0, 200));
    EXPECT_TRUE(whole == c.want) << "content differs, " << whole.size() << " vs " << c.want.size();
    // A 1-byte source chunk and a 1-byte read buffer put every possible split point to the test.
    EXPECT_TRUE(run(kType, c.body, 1, 1) == c.want) << "one byte at a time";
    // A chunk of 4099 and a buffer of 1000 keep reads out of step with each other and with part
    // edges.
    EXPECT_TRUE(run(kType, c.body, 4099, 1000) == c.want) << "odd chunks";
  }
}

// The media type is matched in any case and may have spaces around it, and a quoted boundary is
// allowed. The first boundary parameter wins, its length must be 1 to 70, and the parameter name
// must be lowercase `boundary`. Only form-data is accepted.
TEST(Multipart, BoundaryComesFromTheContentType) {
  const std::string b70(70, 'b');
  struct BoundaryCase {
    const char* name;
    std::string content_type;
    std::optional<std::string> want;
  };
  const std::vector<BoundaryCase> cases = {
      {"plain", "multipart/form-data; boundary=XyZ", "XyZ"},
      {"type in any case, spaces around", "  Multipart/Form-Data ;  boundary=XyZ ", "XyZ"},
      {"quoted", "multipart/form-data; boundary=\"a b\"", "a b"},
      {"after another parameter", "multipart/form-data; charset=utf-8; boundary=XyZ", "XyZ"},
      {"first boundary decides", "multipart/form-data; boundary=one; boundary=two", "one"},
      {"70 characters", "multipart/form-data; boundary=" + b70, b70},
      {"71 characters", "multipart/form-data; boundary=" + b70 + "b", std::nullopt},
      {"empty", "multipart/form-data; boundary=", std::nullopt},
      {"empty in quotes", "multipart/form-data; boundary=\"\"", std::nullopt},
      {"name in another case", "multipart/form-data; Boundary=XyZ", std::nullopt},
      {"no boundary", "multipart/form-data", std::nullopt},
      {"other type", "text/plain; boundary=XyZ", std::nullopt},
      {"mixed is not form-data", "multipart/mixed; boundary=XyZ", std::nullopt},
  };
  for (const BoundaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> got = boundary_of(c.content_type);
    // got views into c.content_type, so it is copied into an optional string for the comparison.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want);
  }
}

// A missing Content-Type or one without a usable boundary is Malformed, while a quoted boundary
// works.
TEST(Multipart, WrongContentTypeIsMalformed) {
  const std::string body = file_part("A") + kClose;
  EXPECT_EQ(run(std::nullopt, body, 64), "malformed");
  EXPECT_EQ(run("multipart/form-data; Boundary=XyZ", body, 64), "malformed");
  EXPECT_EQ(run("multipart/form-data; boundary=\"XyZ\"", body, 64), "file:A");
}

// The source fails at byte 10, while the skipped part is still being scanned and before any file
// reader exists, and this is reported as Malformed.
TEST(Multipart, SourceFailureWhileSearchingIsMalformed) {
  const std::string body = part("form-data; name=x", "skipped") + file_part("HELLO") + kClose;
  EXPECT_EQ(run(kType, body, 1, 4096, 10), "malformed");
}

// fail_at lands inside the 5000 content bytes, after the reader has opened, so the source's own
// message reaches the caller.
TEST(Multipart, SourceFailureInsideTheFilePassesThrough) {
  const std::string body = file_part(std::string(5000, 'z')) + kClose;
  const std::size_t fail_at = body.size() - 1000;
  const std::string got = run(kType, body, 512, 4096, fail_at);
  EXPECT_TRUE(got.ends_with(" error:peer stalled")) << got.substr(got.size() - 40);
}

TEST(Multipart, ReadingStopsAtTheFileDelimiter) {
  // The server drains what follows; the reader must not consume a trailing
  // part it has no use for.
  const std::string body =
      file_part("A") + part("form-data; name=x", std::string(100000, 'x')) + kClose;
  // A 1-byte chunk makes the count of consumed bytes exact.
  ChunkSource source(body, 1);
  auto reader = open_file_part(kType, source);
  ASSERT_TRUE(reader);
  std::uint8_t buffer[16];
  std::size_t total = 0;
  for (;;) {
    auto n = reader->read(buffer);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 1u);
  // The reader may go a few bytes past the file part to see the next delimiter, but never into the
  // 100000-byte part after it.
  EXPECT_LT(source.consumed(), file_part("A").size() + 10);
}

// Both refusal texts are checked word for word.
TEST(Multipart, RefusalTexts) {
  EXPECT_EQ(refusal_text(Refusal::NoFilePart), "No file part named 'file' in the request body");
  EXPECT_EQ(refusal_text(Refusal::Malformed),
            "The browser (or proxy) sent a request that this server could not understand.");
}

}  // namespace
}  // namespace gate::http
