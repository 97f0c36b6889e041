// Any body in, with the boundary "XyZ": the outcome of open_file_part and the
// bytes read from the file part do not depend on how the source splits the
// body (chunk sizes come from the input's first bytes), nothing is delivered
// that is not in the body, and an ended part stays ended. Aborts when a
// property breaks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// Hands out the body in chunks whose sizes cycle through `sizes`.
class ChunkingSource final : public gate::http::BodySource {
 public:
  ChunkingSource(std::string_view body, std::vector<std::size_t> sizes)
      : body_(body), sizes_(std::move(sizes)) {}

  gate::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    require(!buffer.empty());
    const std::size_t want = sizes_[turn_++ % sizes_.size()];
    const std::size_t n = std::min({buffer.size(), want, body_.size() - pos_});
    std::memcpy(buffer.data(), body_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view body_;
  std::vector<std::size_t> sizes_;
  std::size_t turn_ = 0;
  std::size_t pos_ = 0;
};

// "malformed", "none", or "file:" with the content and, after a read error,
// "!" and its message.
std::string outcome(std::string_view body, std::vector<std::size_t> sizes, std::size_t read_size) {
  ChunkingSource source(body, std::move(sizes));
  auto reader = gate::http::open_file_part("multipart/form-data; boundary=XyZ", source);
  if (!reader) return reader.error() == gate::http::Refusal::Malformed ? "malformed" : "none";
  std::string out = "file:";
  std::vector<std::uint8_t> buffer(read_size);
  for (;;) {
    auto n = reader->read(buffer);
    if (!n) return out + "!" + n.error().message;
    require(*n <= buffer.size());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    require(out.size() <= body.size() + 5);
  }
  auto again = reader->read(buffer);
  require(again && *again == 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 3; ++i) sizes.push_back(1 + data[i] % 97);
  const std::size_t read_size = 1 + data[3] % 61;
  const std::string_view body(reinterpret_cast<const char*>(data) + 4, size - 4);

  const std::string chunked = outcome(body, sizes, read_size);
  const std::string whole = outcome(body, {std::numeric_limits<std::size_t>::max()}, 65536);
  require(chunked == whole);
  return 0;
}
