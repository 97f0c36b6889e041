// One gzip member compressed on several threads. The input is cut into
// blocks; each block is compressed on its own with igzip, primed with the last
// 32 KiB of the input before it so that matches reach across the cut, and
// ended with a sync flush so that the blocks' deflate streams join on byte
// boundaries. The blocks' CRC-32s are combined into the member's trailer.
// Any gzip reader sees one ordinary member.
//
// The caller's thread fills blocks and hands the compressed bytes to the sink
// in order; worker threads only compress. A fixed ring of blocks bounds memory
// (`threads + 2` blocks of input and output), and the caller waits for the
// oldest block when the ring is full. Workers that cannot be started (a thread
// limit, memory pressure) are an error value of the writer when none starts,
// and fewer workers when some do; the writer never throws.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace gate::gzip {

// Input bytes per block: large enough that the dictionary and the block's
// own Huffman header cost little, small enough to keep a few in flight.
inline constexpr std::size_t kBlockBytes = std::size_t{512} << 10;
// The deflate window: the dictionary each block is primed with.
inline constexpr std::size_t kWindowBytes = std::size_t{32} << 10;

// Takes compressed bytes in stream order; an error stops the stream.
using Sink = std::function<Status(std::span<const std::uint8_t>)>;

// Starts a named thread running `body`, as log::spawn_thread does (which is
// what an empty one means); fails with the reason when it cannot.
using StartThread =
    std::function<Result<std::thread>(std::string name, std::function<void()> body)>;

// The name of the compressing threads.
inline constexpr std::string_view kWorkerName = "gzip-block";

// The CRC-32 of A followed by B from the CRC-32s of A and B and B's length.
[[nodiscard]] std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b,
                                          std::uint64_t length_b);

// The thread count when none is given: every core.
[[nodiscard]] unsigned default_threads();

class BlockWriter {
 public:
  // `level` is an igzip level, 0 to 3; `threads` at least 1 (0 means
  // default_threads()). Workers start with the first full block, through
  // `start` (empty: log::spawn_thread). When none can be started, write and
  // finish fail with "cannot start a compression thread: {reason}".
  BlockWriter(int level, unsigned threads, Sink sink, std::size_t block_bytes = kBlockBytes,
              StartThread start = {});
  // Stops the workers; blocks not yet written are dropped.
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Adds input. After the first error every call returns that error.
  Status write(std::span<const std::uint8_t> data);
  // Compresses what is left, writes the trailer and waits for the sink to
  // have taken every byte.
  Status finish();

 private:
  struct Block;

  Status start_workers();
  void stop_workers();
  void worker();
  Status submit(bool last);
  Status start_block();
  Status write_oldest();
  Status fail(Error e);

  const int level_;
  const unsigned threads_;
  const std::size_t block_bytes_;
  Sink sink_;
  StartThread start_;

  // The caller's side: the ring, the block being filled, the blocks handed
  // out in stream order, and the running totals.
  std::vector<std::unique_ptr<Block>> ring_;
  std::vector<Block*> free_;
  Block* filling_ = nullptr;
  std::deque<Block*> in_order_;
  std::vector<std::uint8_t> window_;
  std::uint32_t crc_ = 0;
  std::uint64_t total_in_ = 0;
  bool header_written_ = false;
  bool finished_ = false;
  std::optional<Error> error_;

  Mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Block*> queue_ GATE_GUARDED_BY(mu_);
  bool stop_ GATE_GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace gate::gzip
