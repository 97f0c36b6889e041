// Upload staging against its two unavoidable passes over the bytes: SHA-256
// and the write to the staged file. Staging hashes each chunk on a second
// thread while it writes the chunk, so its yardstick does the same: the two
// passes side by side, the hash on a second thread. Staging should run at no
// less than 95% of that (no copy, no allocation per chunk, no system call
// beyond the write and the budget check). The two passes back to back stay as
// the single-thread reference. Every line also reports the CPU time of the
// whole process, so that the second thread's work is counted where it runs.
// All figures are MiB/s of the same 64 MiB package, written into one
// temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "budget.h"
#include "fwcache.h"

namespace {

constexpr std::size_t kPackageBytes = 64u << 20;

const std::vector<std::uint8_t>& package() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kPackageBytes);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& byte : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      byte = static_cast<std::uint8_t>(x);
    }
    return b;
  }();
  return bytes;
}

const std::string& work_dir() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "gate-bench-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

void sha256(std::span<const std::uint8_t> bytes, unsigned char* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::size_t at = 0; at < bytes.size(); at += gate::fwcache::kChunkBytes) {
    const std::size_t n = std::min(gate::fwcache::kChunkBytes, bytes.size() - at);
    EVP_DigestUpdate(ctx, bytes.data() + at, n);
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
}

void write_file(std::span<const std::uint8_t> bytes) {
  const std::string path = work_dir() + "/plain.part";
  gate::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(gate::fwcache::kChunkBytes, bytes.size() - at);
    const ssize_t w = ::write(fd.get(), bytes.data() + at, n);
    if (w <= 0) break;
    at += static_cast<std::size_t>(w);
  }
  fd.reset();
  ::unlink(path.c_str());
}

void BM_Sha256(benchmark::State& state) {
  const auto& bytes = package();
  unsigned char digest[32];
  for (auto _ : state) {
    sha256(bytes, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_PlainWrite(benchmark::State& state) {
  const auto& bytes = package();
  for (auto _ : state) write_file(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_Sha256ThenWrite(benchmark::State& state) {
  const auto& bytes = package();
  unsigned char digest[32];
  for (auto _ : state) {
    sha256(bytes, digest);
    write_file(bytes);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_Sha256ThenWrite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_Sha256BesideWrite(benchmark::State& state) {
  const auto& bytes = package();
  unsigned char digest[32];
  for (auto _ : state) {
    std::thread hasher([&] { sha256(bytes, digest); });
    write_file(bytes);
    hasher.join();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_Sha256BesideWrite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_StageUpload(benchmark::State& state) {
  const auto& bytes = package();
  gate::fwcache::Limits limits;
  limits.max_package_bytes = kPackageBytes;
  auto cache = std::make_shared<gate::fwcache::PackageCache>(
      work_dir(), "fw_main", limits, std::make_shared<gate::budget::Budget>(1ull << 32),
      std::make_shared<gate::SystemClock>());
  for (auto _ : state) {
    gate::fwcache::MemorySource source(bytes);
    auto staged = gate::fwcache::receive_package(*cache, "1", source, kPackageBytes, {});
    if (!staged) {
      state.SkipWithError(staged.error().c_str());
      break;
    }
    staged->file.reset();  // unlinks the staged file, as the plain write does
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_StageUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
