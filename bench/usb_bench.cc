// The JSON file view of a crash bundle as USB sends it: the output rate of
// FileViewStream over a 15 MiB view of bytes that do not compress (read from
// a file in the page cache into the link's 1 MiB buffer), next to memcpy of
// the same number of output bytes, the floor of any encoder. Goal: at least
// 1 GB/s of view text here, so that a full 15 MiB view leaves well inside its
// 1.8 s on a board several times slower.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bundle.h"
#include "wire.h"

namespace {

// A file whose view is about 15 MiB: random bytes average 4.57 view bytes each.
constexpr std::size_t kFileBytes = std::size_t{15} * (1 << 20) * 100 / 457;
constexpr std::size_t kLinkBuffer = std::size_t{1} << 20;

const std::string& source_file() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / "gate-usb-bench-view").string();
    std::mt19937_64 rng(16);
    std::string bytes(kFileBytes, '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }();
  return path;
}

void BM_FileViewStream(benchmark::State& state) {
  const std::string& path = source_file();
  std::vector<std::uint8_t> buffer(kLinkBuffer);
  std::uint64_t produced = 0;
  for (auto _ : state) {
    gate::bundle::FileViewStream view = gate::bundle::stream_file_view(
        gate::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), "core_dump_x.tar.gz");
    for (;;) {
      auto n = view.read(buffer);
      if (!n || *n == 0) break;
      produced += *n;
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(produced));
  state.counters["view_MiB"] =
      static_cast<double>(produced) / static_cast<double>(state.iterations()) / (1 << 20);
}
BENCHMARK(BM_FileViewStream)->Unit(benchmark::kMillisecond);

// The reference: copying as many bytes as the view holds.
void BM_FileViewMemcpyFloor(benchmark::State& state) {
  const std::size_t view_bytes = kFileBytes * 457 / 100;
  std::vector<std::uint8_t> from(kLinkBuffer, 1), to(kLinkBuffer);
  for (auto _ : state) {
    for (std::size_t done = 0; done < view_bytes; done += kLinkBuffer) {
      std::memcpy(to.data(), from.data(), kLinkBuffer);
      benchmark::DoNotOptimize(to.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(view_bytes));
}
BENCHMARK(BM_FileViewMemcpyFloor)->Unit(benchmark::kMillisecond);

}  // namespace
