// Crash bundle archive writing around a 512 MiB synthetic core, next to
// `tar czf` and `pigz -p 2` on the same file. The archive writer alone runs at
// every gzip level (the first argument) on every core, and at the product's
// level on one thread (the second argument, 0 meaning every core), so levels
// and thread counts compare like with like; the whole build at the product's
// level (core discovery, the other entries, publication) is a line of its own.
// Every run reports seconds and archive bytes as counters.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "bundle.h"
#include "crashes.h"
#include "gzip_blocks.h"
#include "log.h"

namespace {

namespace fs = std::filesystem;
using gate::bundle::BundleRequest;

constexpr std::size_t kPage = 4096;
constexpr std::size_t kCoreBytes = std::size_t{512} << 20;
constexpr std::uint32_t kPid = 4242;

// A core dump's mix of pages: about 60% zero pages, 25% text-like (words and
// numbers), 15% random, always from the same seed.
void fill_core(const std::string& path) {
  std::mt19937_64 rng(20261216);
  static constexpr const char* kWords[] = {
      "frame ", "sensor ", "isp ",    "buffer ", "queue ", "0x7f3a", "timeout ", "=",  "\n",
      "camera", "vpu ",    "stream ", "dma ",    "irq ",   "ERROR ", "42 ",      "ok "};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string page(kPage, '\0');
  for (std::size_t done = 0; done < kCoreBytes; done += kPage) {
    const std::uint64_t pick = rng() % 100;
    if (pick < 60) {
      std::memset(page.data(), 0, kPage);
    } else if (pick < 85) {
      std::size_t at = 0;
      while (at < kPage) {
        const std::uint64_t r = rng();
        std::string_view w = kWords[r % std::size(kWords)];
        std::string num = std::to_string((r >> 8) % 100000);
        for (std::string_view piece : {w, std::string_view(num), std::string_view(" ")}) {
          const std::size_t n = std::min(piece.size(), kPage - at);
          std::memcpy(page.data() + at, piece.data(), n);
          at += n;
        }
      }
    } else {
      for (std::size_t i = 0; i < kPage; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(page.data() + i, &v, 8);
      }
    }
    out.write(page.data(), static_cast<std::streamsize>(kPage));
  }
}

// The bench's working tree, made once per process and removed at exit.
struct Tree {
  fs::path dir;
  std::string core;

  Tree() {
    char tmpl[] = "/tmp/gate-bundle-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "root/proc/sys/kernel");
    fs::create_directories(dir / "cwd");
    fs::create_directories(dir / "session");
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "root/proc/sys/kernel/core_pattern") << "core.%p\n";
    std::ofstream(dir / "session/stdout.log") << "firmware log\n";
    core = (dir / "cwd" / ("core." + std::to_string(kPid))).string();
    fill_core(core);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, double seconds, std::uintmax_t bytes) {
  state.counters["seconds"] = seconds;
  state.counters["archive_bytes"] = static_cast<double>(bytes);
  state.counters["core_bytes"] = static_cast<double>(kCoreBytes);
}

// The archive writer alone: the core as the only entry, at the given level.
void BM_ArchiveWriter(benchmark::State& state) {
  Tree& t = tree();
  gate::log::set_max_level(gate::log::Level::Error);
  auto budget = std::make_shared<gate::budget::Budget>(std::uint64_t{4} << 30);
  for (auto _ : state) {
    gate::UniqueFd fd(::open(t.core.c_str(), O_RDONLY | O_CLOEXEC));
    auto room = gate::budget::reserve(budget, 0);
    gate::bundle::ArchiveOptions options;
    options.level = static_cast<int>(state.range(0));
    options.threads = static_cast<unsigned>(state.range(1));
    const auto start = std::chrono::steady_clock::now();
    auto written = gate::bundle::write_archive(
        (t.dir / "level.tar.gz").string(),
        {{"core.4242", gate::bundle::OpenSource{&fd, kCoreBytes}}}, *room, options);
    if (!written) {
      state.SkipWithError(written.error().message.c_str());
      return;
    }
    report(state, seconds_since(start), written->bytes);
    state.counters["threads"] =
        options.threads == 0 ? gate::gzip::default_threads() : options.threads;
  }
}
BENCHMARK(BM_ArchiveWriter)
    ->Args({gate::bundle::kGzipLevel, 0})
    ->Args({gate::bundle::kGzipLevel, 1})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The whole build at the product's level: core discovery, the archive with
// every entry, publication in the crash store.
void BM_BundleBuild(benchmark::State& state) {
  Tree& t = tree();
  gate::log::set_max_level(gate::log::Level::Error);
  auto budget = std::make_shared<gate::budget::Budget>(std::uint64_t{4} << 30);
  for (auto _ : state) {
    const fs::path crashes = t.dir / "crashes";
    fs::remove_all(crashes);
    auto store = gate::crashes::CrashStore::open(crashes.string(), 1, budget);
    if (!store) {
      state.SkipWithError(store.error().message.c_str());
      return;
    }
    BundleRequest r;
    r.want_core = true;
    r.pid = kPid;
    r.session_id = "1";
    r.session_dir = (t.dir / "session").string();
    r.cwd = (t.dir / "cwd").string();
    r.root = (t.dir / "root").string();
    r.started_unix_ms = 0;
    r.core_max = std::uint64_t{4} << 30;
    r.budget = budget;
    r.store = std::move(*store);
    r.context = std::make_shared<const gate::ops::CommandContext>(
        gate::ops::make_context({"PATH=" + (t.dir / "bin").string()}, "/nonexistent"));
    const auto start = std::chrono::steady_clock::now();
    auto handle = gate::bundle::build_bundle(r);
    if (!handle) {
      state.SkipWithError(handle.error().c_str());
      return;
    }
    report(state, seconds_since(start), handle->set.full.bytes);
  }
}
BENCHMARK(BM_BundleBuild)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same core through an external compressor, as a yardstick.
void run_external(benchmark::State& state, const std::string& command, const fs::path& out) {
  Tree& t = tree();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      return;
    }
    std::error_code ec;
    report(state, seconds_since(start), fs::file_size(out, ec));
  }
  (void)t;
}

void BM_TarCzf(benchmark::State& state) {
  Tree& t = tree();
  const fs::path out = t.dir / "tar.tar.gz";
  run_external(
      state, "tar czf '" + out.string() + "' -C '" + (t.dir / "cwd").string() + "' core.4242", out);
}
BENCHMARK(BM_TarCzf)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TarPigz2(benchmark::State& state) {
  Tree& t = tree();
  const fs::path out = t.dir / "pigz.tar.gz";
  run_external(state,
               "tar cf - -C '" + (t.dir / "cwd").string() + "' core.4242 | pigz -p 2 > '" +
                   out.string() + "'",
               out);
}
BENCHMARK(BM_TarPigz2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
