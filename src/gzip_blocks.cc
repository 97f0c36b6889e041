#include "gzip_blocks.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "base/check.h"
#include "log.h"

namespace gate::gzip {
namespace {

constexpr std::string_view kLog = "vantic_gate::gzip";

// The reflected CRC-32 polynomial of gzip.
constexpr std::uint32_t kPoly = 0xedb88320u;

// a(x) * b(x) modulo the CRC polynomial, bit 31 being x^0.
constexpr std::uint32_t multiply_mod_p(std::uint32_t a, std::uint32_t b) {
  std::uint32_t m = 1u << 31;
  std::uint32_t p = 0;
  for (;;) {
    if ((a & m) != 0) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) != 0 ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

// x^(2^k) modulo the polynomial for k = 0..31.
constexpr std::array<std::uint32_t, 32> kPowers = [] {
  std::array<std::uint32_t, 32> t{};
  std::uint32_t p = 1u << 30;  // x^1
  t[0] = p;
  for (std::size_t k = 1; k < t.size(); ++k) t[k] = p = multiply_mod_p(p, p);
  return t;
}();

// x^(n * 2^k) modulo the polynomial.
std::uint32_t power_mod_p(std::uint64_t n, unsigned k) {
  std::uint32_t p = 1u << 31;  // x^0
  while (n != 0) {
    if ((n & 1) != 0) p = multiply_mod_p(kPowers[k & 31], p);
    n >>= 1;
    ++k;
  }
  return p;
}

std::uint32_t level_buffer_size(int level) {
  switch (level) {
    case 0:
      return 0;
    case 1:
      return ISAL_DEF_LVL1_DEFAULT;
    case 2:
      return ISAL_DEF_LVL2_DEFAULT;
    default:
      return ISAL_DEF_LVL3_DEFAULT;
  }
}

// The aarch64 build of igzip finds no match in a dictionary given through
// isal_deflate_set_dict (or isal_deflate_process_dict and
// isal_deflate_reset_dict) at level 3, while levels 0 to 2 do and level 3
// itself matches into history that came through the stream. Level 3 there
// takes its window through the stream instead.
#if defined(__aarch64__)
constexpr bool kLevel3IgnoresSetDict = true;
#else
constexpr bool kLevel3IgnoresSetDict = false;
#endif

// Makes `dict` the history that the block's matches reach into. Through the
// stream, the window is compressed with a sync flush into `scratch` and those
// bytes are dropped: the flush ends on a byte boundary, so the block's own
// bytes start a fresh deflate block whose matches refer to input the reader
// has already decoded.
int prime(isal_zstream& zs, int level, std::span<std::uint8_t> dict,
          std::span<std::uint8_t> scratch) {
  const auto len = static_cast<std::uint32_t>(dict.size());
  if (!kLevel3IgnoresSetDict || level != 3) return isal_deflate_set_dict(&zs, dict.data(), len);
  zs.next_in = dict.data();
  zs.avail_in = len;
  zs.end_of_stream = 0;
  zs.flush = SYNC_FLUSH;
  zs.next_out = scratch.data();
  zs.avail_out = static_cast<std::uint32_t>(scratch.size());
  const int rc = isal_deflate(&zs);
  GATE_CHECK(rc != COMP_OK || (zs.avail_in == 0 && zs.avail_out > 0),
             "the window's deflate bytes overran their scratch room");
  return rc;
}

// Room for a block's deflate output: incompressible input becomes stored
// blocks of at most 64 KiB with a few bytes of header each, plus the sync
// flush and the gzip trailer.
std::size_t output_bound(std::size_t in) { return in + in / 64 + 1024; }

// The header igzip writes itself: no name, no time, unknown OS.
constexpr std::array<std::uint8_t, 10> kHeader = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};

void put_le32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
  // Appending length_b bytes multiplies A's remainder by x^(8 * length_b).
  return multiply_mod_p(power_mod_p(length_b, 3), crc_a) ^ crc_b;
}

unsigned default_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

struct BlockWriter::Block {
  std::vector<std::uint8_t> in;
  std::size_t in_len = 0;
  std::vector<std::uint8_t> dict;  // the input's last window before this block
  std::vector<std::uint8_t> out;
  std::size_t out_len = 0;
  std::uint32_t crc = 0;
  bool last = false;
  int rc = COMP_OK;
  bool done = false;  // under the writer's mutex
};

BlockWriter::BlockWriter(int level, unsigned threads, Sink sink, std::size_t block_bytes,
                         StartThread start)
    : level_(std::clamp(level, 0, 3)),
      threads_(threads == 0 ? default_threads() : threads),
      block_bytes_(std::max(block_bytes, kWindowBytes)),
      sink_(std::move(sink)),
      start_(start ? std::move(start) : StartThread(log::spawn_thread)) {
  const std::size_t slots = threads_ + 2;
  ring_.reserve(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    ring_.push_back(std::make_unique<Block>());
    free_.push_back(ring_.back().get());
  }
  window_.reserve(kWindowBytes);
}

BlockWriter::~BlockWriter() { stop_workers(); }

Status BlockWriter::start_workers() {
  if (!workers_.empty()) return {};
  workers_.reserve(threads_);
  for (unsigned i = 0; i < threads_; ++i) {
    Result<std::thread> t = start_(std::string(kWorkerName), [this] { worker(); });
    if (!t) {
      // Right after an out-of-memory crash or at a thread limit, a few
      // workers are still better than none: the ring works with any number.
      if (!workers_.empty()) {
        GATE_LOG(Debug, kLog, "compressing on {} of {} threads: {}", workers_.size(), threads_,
                 t.error().message);
        return {};
      }
      return fail(
          make_error(ErrorCode::Io, "cannot start a compression thread: " + t.error().message));
    }
    workers_.push_back(std::move(*t));
  }
  return {};
}

void BlockWriter::stop_workers() {
  {
    MutexLock lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  work_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void BlockWriter::worker() {
  isal_zstream zs{};
  std::vector<std::uint8_t> level_buf(level_buffer_size(level_));
  for (;;) {
    Block* b = nullptr;
    {
      MutexLock lock(mu_);
      work_cv_.wait(lock.native(),
                    [this]() GATE_REQUIRES(mu_) { return stop_ || !queue_.empty(); });
      if (stop_) return;
      b = queue_.front();
      queue_.pop_front();
    }
    isal_deflate_init(&zs);
    zs.level = static_cast<std::uint32_t>(level_);
    zs.level_buf = level_buf.empty() ? nullptr : level_buf.data();
    zs.level_buf_size = static_cast<std::uint32_t>(level_buf.size());
    zs.gzip_flag = IGZIP_DEFLATE;
    // The header has room before the deflate bytes, the trailer after them;
    // a window primed through the stream leaves its bytes there first.
    const std::size_t bound =
        kHeader.size() + output_bound(std::max(b->in_len, b->dict.size())) + 8;
    if (b->out.size() < bound) b->out.resize(bound);
    int rc = COMP_OK;
    if (!b->dict.empty()) rc = prime(zs, level_, b->dict, b->out);
    zs.next_in = b->in.data();
    zs.avail_in = static_cast<std::uint32_t>(b->in_len);
    zs.end_of_stream = b->last ? 1 : 0;
    zs.flush = b->last ? NO_FLUSH : SYNC_FLUSH;
    b->out_len = kHeader.size();
    while (rc == COMP_OK) {
      zs.next_out = b->out.data() + b->out_len;
      zs.avail_out = static_cast<std::uint32_t>(b->out.size() - 8 - b->out_len);
      rc = isal_deflate(&zs);
      b->out_len = b->out.size() - 8 - zs.avail_out;
      const bool complete =
          b->last ? zs.internal_state.state == ZSTATE_END : zs.avail_in == 0 && zs.avail_out > 0;
      if (complete) break;
      if (zs.avail_out == 0) b->out.resize(b->out.size() * 2);
    }
    b->rc = rc;
    b->crc = crc32_gzip_refl(0, b->in.data(), b->in_len);
    {
      MutexLock lock(mu_);
      b->done = true;
    }
    done_cv_.notify_all();
  }
}

Status BlockWriter::fail(Error e) {
  if (!error_) error_ = std::move(e);
  return std::unexpected(*error_);
}

// Takes a free block to fill, writing out the oldest one when none is free.
Status BlockWriter::start_block() {
  if (free_.empty()) {
    if (Status s = write_oldest(); !s) return s;
  }
  filling_ = free_.back();
  free_.pop_back();
  filling_->in_len = 0;
  return {};
}

Status BlockWriter::write(std::span<const std::uint8_t> data) {
  GATE_CHECK(!finished_, "a gzip stream written after its end");
  while (!data.empty()) {
    if (error_) return std::unexpected(*error_);
    if (filling_ == nullptr) {
      if (Status s = start_block(); !s) return s;
      if (filling_->in.size() < block_bytes_) filling_->in.resize(block_bytes_);
    }
    const std::size_t n = std::min(data.size(), block_bytes_ - filling_->in_len);
    std::memcpy(filling_->in.data() + filling_->in_len, data.data(), n);
    filling_->in_len += n;
    data = data.subspan(n);
    if (filling_->in_len == block_bytes_) {
      if (Status s = submit(false); !s) return s;
    }
  }
  return {};
}

Status BlockWriter::submit(bool last) {
  Block* b = filling_;
  filling_ = nullptr;
  b->last = last;
  b->done = false;  // no worker holds it: it is neither queued nor in flight
  b->dict.assign(window_.begin(), window_.end());
  // The window for the next block: the last 32 KiB of everything so far.
  if (b->in_len >= kWindowBytes) {
    window_.assign(b->in.data() + b->in_len - kWindowBytes, b->in.data() + b->in_len);
  } else {
    const std::size_t keep = std::min(window_.size(), kWindowBytes - b->in_len);
    window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(keep));
    window_.insert(window_.end(), b->in.data(), b->in.data() + b->in_len);
  }
  if (Status s = start_workers(); !s) {
    free_.push_back(b);  // no worker will take it
    return s;
  }
  {
    MutexLock lock(mu_);
    queue_.push_back(b);
  }
  work_cv_.notify_one();
  in_order_.push_back(b);
  // Hand over whatever is already compressed, without waiting.
  while (!in_order_.empty()) {
    bool ready = false;
    {
      MutexLock lock(mu_);
      ready = in_order_.front()->done;
    }
    if (!ready) break;
    if (Status s = write_oldest(); !s) return s;
  }
  return {};
}

// Waits for the oldest block, hands its bytes to the sink and frees it.
Status BlockWriter::write_oldest() {
  GATE_CHECK(!in_order_.empty(), "no gzip block to write");
  Block* b = in_order_.front();
  {
    MutexLock lock(mu_);
    done_cv_.wait(lock.native(), [b]() GATE_REQUIRES(mu_) { return b->done; });
  }
  in_order_.pop_front();
  free_.push_back(b);
  if (b->rc != COMP_OK) {
    return fail(make_error(ErrorCode::Io, "igzip error " + std::to_string(b->rc)));
  }
  // The first block carries the header in the room kept before its bytes.
  std::size_t from = kHeader.size();
  if (!header_written_) {
    std::memcpy(b->out.data(), kHeader.data(), kHeader.size());
    from = 0;
    header_written_ = true;
  }
  crc_ = crc32_combine(crc_, b->crc, b->in_len);
  total_in_ += b->in_len;
  if (b->last) {
    put_le32(b->out, b->out_len, crc_);
    put_le32(b->out, b->out_len + 4, static_cast<std::uint32_t>(total_in_));
    b->out_len += 8;
  }
  if (Status s = sink_(std::span(b->out.data() + from, b->out_len - from)); !s) {
    return fail(std::move(s.error()));
  }
  return {};
}

Status BlockWriter::finish() {
  GATE_CHECK(!finished_, "a gzip stream finished twice");
  if (error_) return std::unexpected(*error_);
  if (filling_ == nullptr) {
    if (Status s = start_block(); !s) return s;
  }
  if (Status s = submit(true); !s) return s;
  while (!in_order_.empty()) {
    if (Status s = write_oldest(); !s) return s;
  }
  finished_ = true;
  stop_workers();
  return {};
}

}  // namespace gate::gzip
