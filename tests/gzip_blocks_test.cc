#include "gzip_blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace gate::gzip {
namespace {

using ::testing::HasSubstr;

std::uint32_t crc_of(std::string_view s) {
  return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string random_text(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A core dump's mix: zero runs, repeated text and random bytes.
std::string mixed(std::size_t n) {
  std::string s;
  std::mt19937_64 rng(11);
  while (s.size() < n) {
    switch (rng() % 3) {
      case 0:
        s.append(4096, '\0');
        break;
      case 1:
        for (int i = 0; i < 100; ++i) s += "frame " + std::to_string(rng() % 1000) + " queued\n";
        break;
      default:
        s += random_text(4096, rng());
    }
  }
  s.resize(n);
  return s;
}

// The system's gzip reading `compressed` back: its exit status and output.
std::pair<int, std::string> gunzip(const testing::TempDir& tmp, const std::string& compressed) {
  const std::string in = tmp.sub("in.gz");
  const std::string out = tmp.sub("out");
  testing::write_file(in, compressed);
  const std::string command = "gzip -dc '" + in + "' > '" + out + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file(out).value_or("")};
}

struct Collected {
  std::string bytes;
  int calls = 0;
};

Sink collect(Collected& c) {
  return [&c](std::span<const std::uint8_t> b) -> Status {
    c.bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    ++c.calls;
    return {};
  };
}

TEST(GzipBlocksTest, CombinedCrcEqualsTheCrcOfTheWhole) {
  const std::string whole = mixed(3 << 20);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, whole.size() / 2,
                                whole.size() - 1, whole.size()}) {
    SCOPED_TRACE(cut);
    const std::string_view a(whole.data(), cut);
    const std::string_view b(whole.data() + cut, whole.size() - cut);
    EXPECT_EQ(crc32_combine(crc_of(a), crc_of(b), b.size()), crc_of(whole));
  }
}

TEST(GzipBlocksTest, EveryShapeOfInputReadsBackAsOneMember) {
  // Small blocks so that a few hundred KiB cross many block boundaries; the
  // writes come in odd sizes so that they straddle them too.
  constexpr std::size_t kBlock = 32 << 10;
  struct Case {
    const char* name;
    std::string input;
    int level;
    unsigned threads;
  };
  const std::vector<Case> cases = {
      {"empty", "", 3, 2},
      {"shorter than a block", "a short tar stream", 3, 2},
      {"exactly one block", std::string(kBlock, 'x'), 3, 2},
      {"mixed, many blocks", mixed(700 << 10), 3, 3},
      {"mixed, one thread", mixed(300 << 10), 3, 1},
      {"random: stored blocks", random_text(200 << 10, 3), 3, 2},
      {"level 0", mixed(200 << 10), 0, 2},
      {"level 1", mixed(200 << 10), 1, 2},
      {"level 2", mixed(200 << 10), 2, 2},
  };
  testing::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected out;
    {
      BlockWriter w(c.level, c.threads, collect(out), kBlock);
      std::size_t at = 0;
      for (std::size_t step = 1; at < c.input.size(); step = step * 3 + 7) {
        const std::size_t n = std::min(step, c.input.size() - at);
        ASSERT_TRUE(
            w.write(std::span(reinterpret_cast<const std::uint8_t*>(c.input.data()) + at, n)));
        at += n;
      }
      ASSERT_TRUE(w.finish());
    }
    ASSERT_GE(out.bytes.size(), 18u);
    EXPECT_EQ(out.bytes.substr(0, 3), "\x1f\x8b\x08");
    const auto [status, back] = gunzip(tmp, out.bytes);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(back == c.input) << "read back " << back.size() << " of " << c.input.size();
  }
}

TEST(GzipBlocksTest, EachBlockSeesThePreviousWindow) {
  // 16 KiB of noise repeated: only a block primed with the input before it
  // finds the repeats at its start, so unprimed blocks would cost the noise
  // once per block (256 KiB here) where primed ones cost it about once. Every
  // level, as a build may prime some levels another way.
  constexpr std::size_t kBlock = 32 << 10;
  const std::string noise = random_text(16 << 10, 5);
  std::string input;
  while (input.size() < 16 * kBlock) input += noise;
  testing::TempDir tmp;
  for (const int level : {0, 1, 2, 3}) {
    SCOPED_TRACE(level);
    Collected out;
    BlockWriter w(level, 2, collect(out), kBlock);
    ASSERT_TRUE(
        w.write(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())));
    ASSERT_TRUE(w.finish());
    EXPECT_LT(out.bytes.size(), 4 * noise.size()) << "blocks were compressed without a dictionary";
    EXPECT_TRUE(gunzip(tmp, out.bytes).second == input);
  }
}

TEST(GzipBlocksTest, SinkErrorStopsTheStreamAndSticks) {
  // The sink fails on its second block with many blocks still in flight;
  // every later call reports that error and the writer still shuts down.
  int calls = 0;
  BlockWriter w(
      3, 2,
      [&calls](std::span<const std::uint8_t>) -> Status {
        if (++calls == 2) return std::unexpected(make_error(ErrorCode::NoRoom, "full"));
        return {};
      },
      32 << 10);
  const std::string input = mixed(1 << 20);
  Status s = w.write(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, ErrorCode::NoRoom);
  Status again = w.write(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), 1));
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message, HasSubstr("full"));
  EXPECT_FALSE(w.finish().has_value());
  EXPECT_EQ(calls, 2);
}

// Threads that cannot be started are an error value of the writer, never an
// exception: with none started the stream fails with the reason (and keeps
// failing); with some started it carries on, on fewer threads.
TEST(GzipBlocksTest, WorkersThatCannotStartFailTheStreamOrLeaveFewerThreads) {
  constexpr std::size_t kBlock = 32 << 10;
  const std::string input = mixed(300 << 10);
  testing::TempDir tmp;
  for (const int startable : {0, 1, 2}) {
    SCOPED_TRACE(startable);
    int started = 0;
    int refused = 0;
    StartThread start = [&](std::string name, std::function<void()> body) -> Result<std::thread> {
      EXPECT_EQ(name, kWorkerName);
      if (started == startable) {
        ++refused;
        return std::unexpected(os_error_reason(EAGAIN));
      }
      ++started;
      return std::thread(std::move(body));
    };
    Collected out;
    BlockWriter w(3, 4, collect(out), kBlock, start);
    Status s =
        w.write(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    if (startable == 0) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(
          s.error().message,
          "cannot start a compression thread: Resource temporarily unavailable (os error 11)");
      EXPECT_FALSE(w.finish().has_value());
      EXPECT_EQ(out.calls, 0);
      EXPECT_EQ(refused, 1);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message;
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(started, startable);
    const auto [status, back] = gunzip(tmp, out.bytes);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(back == input) << "read back " << back.size() << " of " << input.size();
  }
}

}  // namespace
}  // namespace gate::gzip
