// The time of a backtrace, the unwind alone: a firmware with 64 threads and a
// 256 MiB heap (bench/many_threads.c) is built, crashed and its core saved as
// a crash bundle before the clock starts; then the bundle, and the bare core,
// are unwound. Needs cc, tar and a core pattern that writes a plain file (or
// gdb, which then writes the core).

#include <fcntl.h>
#include <fmt/core.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/unwind.h"

// Builds the crashing firmware in a fresh temporary directory, gets its core either straight from
// the kernel or through gdb, renames it core.4242 and packs it with tar through pigz, then times
// gate::host::unwind over the archive and over the bare core. Each of the two figures is the best
// of kRounds runs. The directory is removed by a destructor on every return after mkdtemp
// succeeds.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 64;
constexpr int kHeapMib = 256;
constexpr int kRounds = 3;

// Spawns argv with a PATH lookup, in cwd and with stdin on /dev/null, and returns the raw waitpid
// status, so 0 means a normal exit with code 0 and -1 means the spawn itself failed; waitpid is
// retried when a signal interrupts it.
int run(const std::vector<std::string>& argv, const std::string& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// True only for a non-empty pattern with no pipe, slash or percent sign, a bare file name the
// kernel writes in the crashing process's working directory: "core" qualifies, "core.%p" does not.
bool plain_core_pattern() {
  std::ifstream in("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(in, pattern);
  return !pattern.empty() && pattern.find_first_of("|/%") == std::string::npos;
}

// Returns the first entry whose name starts with "core", or an empty string when there is none or
// the directory cannot be read.
std::string find_core(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("core")) return e.path().string();
  }
  return {};
}

// The best of kRounds unwinds of `request`, in seconds; negative on failure.
double time_unwind(const gate::host::unwind::Request& request, std::size_t& threads) {
  double best = -1;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto crash = gate::host::unwind::unwind(request);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!crash) {
      fmt::print(stderr, "backtrace_bench: {}\n", crash.error().message);
      return -1;
    }
    // Overwritten on every round and by both calls in main, so the printed count comes from the
    // last unwind of the bare core.
    threads = crash->threads.size();
    // A negative best means no round is recorded yet, so the first round's time is taken as it is.
    best = best < 0 ? took.count() : std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string source = argc > 1 ? argv[1] : GATE_BENCH_FIRMWARE_SOURCE;
  // mkdtemp replaces the trailing XXXXXX in place through dir.data().
  std::string dir = (fs::temp_directory_path() / "backtrace_bench.XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  if (run({"cc", "-g", "-O1", "-pthread", fmt::format("-DTHREADS={}", kThreads),
           fmt::format("-DHEAP_MIB={}", kHeapMib), "-o", "firmware", source},
          dir) != 0) {
    fmt::print(stderr, "backtrace_bench: cannot build {}\n", source);
    return 1;
  }
  if (plain_core_pattern()) {
    // The crash status is ignored because the firmware is expected to die; ulimit lifts the core
    // size limit, and exec makes the firmware the process the kernel dumps.
    run({"sh", "-c", "ulimit -c unlimited && exec ./firmware"}, dir);
  } else {
    run({"gdb", "-batch", "-nx", "-ex", "run", "-ex", "generate-core-file core", "-ex", "kill",
         "./firmware"},
        dir);
  }
  const std::string core = find_core(dir);
  if (core.empty()) {
    fmt::print(stderr, "backtrace_bench: the firmware left no core in {}\n", dir);
    return 1;
  }
  // The non-error-code overload of rename throws if the move fails.
  fs::rename(core, dir + "/core.4242");
  if (run({"tar", "-I", "pigz -3", "-cf", "bundle.tar.gz", "core.4242"}, dir) != 0) {
    fmt::print(stderr, "backtrace_bench: cannot write the bundle\n");
    return 1;
  }
  std::error_code ec;
  const double mib = static_cast<double>(fs::file_size(dir + "/core.4242", ec)) / (1 << 20);

  std::size_t threads = 0;
  const double bundle = time_unwind({dir + "/bundle.tar.gz", std::nullopt, std::nullopt}, threads);
  const double bare = time_unwind({dir + "/core.4242", std::nullopt, std::nullopt}, threads);
  // time_unwind has already printed the unwind error to stderr.
  if (bundle < 0 || bare < 0) return 1;
  fmt::print("backtrace: {:.2f} s, {} threads, core {:.0f} MiB (goal <= 0.5)\n", bundle, threads,
             mib);
  fmt::print("backtrace of the bare core: {:.2f} s (the rest is the bundle's decompression)\n",
             bare);
  return 0;
}
