/*
 * Tests the helpers that read process facts from a /proc-shaped tree: stat-line parsing, matching
 * a pid against its recorded start time, spotting a core dump in any thread, signalling,
 * attaching, and scanning for stray entry processes. FakeProc writes a throwaway tree and passes
 * it through ProcFs with pidfd off, so the answers come only from the files a test writes. fs()
 * carries only the root path, so entries added after fs() is taken are still seen. Child spawns a
 * real `sleep` for the cases where the kernel must actually deliver a signal.
 */
#include "firmware_proc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "firmware_watch.h"
#include "session.h"
#include "test_util.h"

extern char** environ;

namespace gate::firmware {
namespace {

using session::Sig;
using testing::TempDir;
using testing::write_file;

// Fields in order: pid, (name), state, ppid 1, pgrp and session equal to pid, tty 0, tpgid -1,
// flags as field 9, eight zeros, priority 20, nice 0, one thread, 0, start as field 22, then three
// trailing fields.
std::string stat_line(std::uint32_t pid, std::string_view name, std::string_view state,
                      std::uint64_t flags, std::uint64_t start) {
  return fmt::format("{} ({}) {} 1 {} {} 0 -1 {} 0 0 0 0 0 0 0 0 20 0 1 0 {} 4096 12 0\n", pid,
                     name, state, pid, pid, flags, start);
}

// A fake /proc inside a temporary directory.
class FakeProc {
 public:
  // With pidfd off, the functions under test open no pid descriptors and rely on the stat files
  // under this root.
  ProcFs fs() const { return ProcFs{.root = dir_.path().string(), .pidfd = false}; }

  void add(std::uint32_t pid, std::string_view state, std::uint64_t start,
           std::uint64_t flags = 0) {
    write_file(dir_.path() / std::to_string(pid) / "stat",
               stat_line(pid, "fw", state, flags, start));
  }
  // The thread's stat carries the tid in its pid field and its own flags, so a test can set a flag
  // on a single thread.
  void add_task(std::uint32_t pid, std::uint32_t tid, std::uint64_t start, std::uint64_t flags) {
    write_file(dir_.path() / std::to_string(pid) / "task" / std::to_string(tid) / "stat",
               stat_line(tid, "fw", "R", flags, start));
  }
  void link(std::uint32_t pid, std::string_view name, const std::string& target) {
    std::filesystem::path dir = dir_.path() / std::to_string(pid);
    // create_symlink needs the parent directory to exist, but its target need not, so cache paths
    // that are absent on the test machine still work.
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(target, dir / name);
  }
  // Taking a string_view keeps the embedded NUL separators of a command line.
  void cmdline(std::uint32_t pid, std::string_view text) {
    write_file(dir_.path() / std::to_string(pid) / "cmdline", text);
  }
  // Writes any content at any path under the root, for malformed stat files and entry names that
  // are not pids.
  void raw(std::string_view relative, std::string_view content) {
    write_file(dir_.path() / relative, content);
  }

 private:
  TempDir dir_;
};

// A real short-lived child (`sleep`), killed and reaped when the test ends.
class Child {
 public:
  Child() {
    char prog[] = "/bin/sleep";
    char arg[] = "60";
    char* argv[] = {prog, arg, nullptr};
    // posix_spawn takes non-const char* arguments, hence the local arrays.
    EXPECT_EQ(::posix_spawn(&pid_, prog, nullptr, nullptr, argv, environ), 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // The test may have reaped the child already; a second kill and wait would hit a pid that is
    // no longer ours.
    if (!reaped_) {
      (void)::kill(pid_, SIGKILL);
      (void)reap();
    }
  }

  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  [[nodiscard]] ProcIdent ident() const {
    std::optional<ProcStat> st = read_proc_stat(pid());
    EXPECT_TRUE(st.has_value());
    // Falls back to a start time of 0 after recording the failure; callers treat 0 as "unknown".
    return ProcIdent{pid(), st ? st->start_ticks : 0};
  }
  // Blocks until the child ends, leaving it a zombie.
  void wait_exited() {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so it stays a zombie in /proc and reap() can still
    // collect its status.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
  }
  [[nodiscard]] bool running() const {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    // waitid with WNOHANG returns 0 and leaves si_pid at 0 while the child has not exited; info is
    // zeroed first so that reading is sound.
    return rc == 0 && info.si_pid == 0;
  }
  int reap() {
    int status = 0;
    // Retries only on EINTR; any other error leaves status 0 and still marks the child reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

TEST(FirmwareProc, ParsesStatLines) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<ProcStat> want;
  };
  // Each case compares against {flags, start_ticks, zombie}. The name cases show that the name
  // ends at the last ')', so ") " and "(" inside it do not shift the fields. A leading '+' and
  // runs of tabs or blanks are accepted. A negative value, a value past 2^64-1, a missing start
  // field or a missing ')' all yield nullopt.
  const std::vector<Case> cases = {
      {"plain", stat_line(12, "sleep", "S", 4194304, 5501234), ProcStat{4194304, 5501234, false}},
      {"name with ') ' and spaces", stat_line(12, "a) Z 1 (b) c", "S", 64, 900),
       ProcStat{64, 900, false}},
      {"name that is only ')'", stat_line(12, ")", "Z", 0, 7), ProcStat{0, 7, true}},
      {"zombie", stat_line(12, "fw", "Z", 0x200, 1), ProcStat{0x200, 1, true}},
      {"state must be exactly Z", stat_line(12, "fw", "Zz", 0, 1), ProcStat{0, 1, false}},
      {"tabs and runs of blanks", "3 (t)\tR  1 3 3 0 -1\t\t5 0 0 0 0 0 0 0 0 20 0 1 0 99",
       ProcStat{5, 99, false}},
      {"plus sign accepted", "3 (t) R 1 3 3 0 -1 +5 0 0 0 0 0 0 0 0 20 0 1 0 +99",
       ProcStat{5, 99, false}},
      {"largest start time", "3 (t) R 1 3 3 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551615",
       ProcStat{0, 18446744073709551615ULL, false}},
      {"start time overflows", "3 (t) R 1 3 3 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551616",
       std::nullopt},
      {"negative flags", "3 (t) R 1 3 3 0 -1 -5 0 0 0 0 0 0 0 0 20 0 1 0 99", std::nullopt},
      {"non-numeric start", "3 (t) R 1 3 3 0 -1 5 0 0 0 0 0 0 0 0 20 0 1 0 9x", std::nullopt},
      {"19 fields only", "3 (t) R 1 3 3 0 -1 5 0 0 0 0 0 0 0 0 20 0 1 0", std::nullopt},
      {"no closing parenthesis", "3 t R 1 3 3 0 -1 5 0 0 0 0 0 0 0 0 20 0 1 0 99", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_proc_stat(c.line), c.want);
  }
}

TEST(FirmwareProc, SameProcessRequiresTheRecordedStartTime) {
  FakeProc proc;
  proc.add(100, "S", 5000);
  proc.add(101, "Z", 6000);
  proc.raw("102/stat", "102 (fw) S garbage");
  const ProcFs fs = proc.fs();

  // Flags come out as 0 because add() defaults them.
  EXPECT_EQ(same_process({100, 5000}, fs), (ProcStat{0, 5000, false}));
  // A zombie still counts as the same process; the caller sees the zombie flag.
  EXPECT_EQ(same_process({101, 6000}, fs), (ProcStat{0, 6000, true}));
  // The pid was reused by a later process.
  EXPECT_EQ(same_process({100, 4999}, fs), std::nullopt);
  // An unknown start time never matches, not even a process that has one of 0.
  proc.add(103, "S", 0);
  // A recorded start of 0 is refused outright, so a failed start-time read can never match a real
  // process.
  EXPECT_EQ(same_process({103, 0}, fs), std::nullopt);
  // An unparsable stat and a missing pid directory both give nullopt rather than an error.
  EXPECT_EQ(same_process({102, 1}, fs), std::nullopt);
  EXPECT_EQ(same_process({104, 1}, fs), std::nullopt);
  EXPECT_EQ(read_proc_stat(0, fs), std::nullopt);
}

TEST(FirmwareProc, DumpingCoreLooksAtEveryThreadOfTheSameProcess) {
  FakeProc proc;
  proc.add(200, "S", 10);
  proc.add_task(200, 200, 10, 0x40);
  // Only thread 201 has the flag; one flagged thread is enough to mark the whole process.
  proc.add_task(200, 201, 10, 0x40 | kFlagDumpingCore);
  proc.add(300, "S", 20);
  proc.add_task(300, 300, 20, 0x40);
  proc.add_task(300, 301, 20, 0x100);
  proc.raw("300/task/302/stat", "unparsable");
  const ProcFs fs = proc.fs();

  EXPECT_TRUE(is_dumping_core({200, 10}, fs));
  EXPECT_FALSE(is_dumping_core({200, 11}, fs)) << "a replaced process is not the firmware";
  // Neither 0x40 nor 0x100 is the core-dump flag, and the unparsable thread 302 is skipped rather
  // than counted.
  EXPECT_FALSE(is_dumping_core({300, 20}, fs));
  EXPECT_FALSE(is_dumping_core({400, 30}, fs));
}

TEST(FirmwareProc, SignalWithoutPidfdSkipsProcessesThatAreNotTheFirmware) {
  Child child;
  FakeProc proc;
  const ProcFs fs = proc.fs();

  // The real child's pid, but /proc says another process (or a zombie) has it.
  proc.add(child.pid(), "S", 77);
  EXPECT_TRUE(signal(FirmwareHandle({child.pid(), 78}, UniqueFd()), Sig::Kill, fs).has_value());
  // pid+1 is absent from the fake tree, so no signal goes to whatever real process may hold it.
  EXPECT_TRUE(signal(FirmwareHandle({child.pid() + 1, 77}, UniqueFd()), Sig::Kill, fs));
  EXPECT_TRUE(child.running());
  FakeProc zombie_proc;
  zombie_proc.add(child.pid(), "Z", 77);
  EXPECT_TRUE(signal(FirmwareHandle({child.pid(), 77}, UniqueFd()), Sig::Kill, zombie_proc.fs()));
  EXPECT_TRUE(child.running());

  // pid 0, which kill(2) would take as the caller's whole process group, is reported as an error
  // rather than as delivered.
  Status zero = signal(FirmwareHandle({0, 77}, UniqueFd()), Sig::Kill, fs);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "pid 0");

  // Matching identity: the signal is delivered.
  EXPECT_TRUE(signal(FirmwareHandle({child.pid(), 77}, UniqueFd()), Sig::Term, fs));
  // Reaping here stops the destructor from killing the child a second time.
  const int status = child.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(FirmwareProc, AttachAndSignalARealProcessWithAndWithoutPidfd) {
  // Runs against the real /proc. The pidfd path is tried first; whether a pidfd was actually
  // obtained is checked only on the path that disables it.
  for (bool pidfd : {true, false}) {
    SCOPED_TRACE(pidfd ? "pidfd" : "kernel without pidfd_open");
    const ProcFs fs{.root = "/proc", .pidfd = pidfd};
    Child child;
    const ProcIdent ident = child.ident();
    // A start of 0 would make every attach below fail, since 0 never matches.
    ASSERT_NE(ident.start_ticks, 0U);

    // Start time one tick off: attach refuses, as if the pid had been reused.
    EXPECT_FALSE(attach({ident.pid, ident.start_ticks + 1}, fs).has_value());
    EXPECT_FALSE(attach({0, ident.start_ticks}, fs).has_value());
    std::optional<FirmwareHandle> handle = attach(ident, fs);
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->ident(), ident);
    if (!pidfd) {
      EXPECT_FALSE(handle->has_pidfd());
    }

    // The adapter the controller holds, over a target with the attached handle.
    const FwIdent fw{static_cast<std::int32_t>(ident.pid), ident.start_ticks, 0};
    // The handle is moved into the target, so `handle` must not be used after this call.
    std::unique_ptr<session::ProcessHandle> process = make_process_handle(
        std::make_shared<WatchTarget>(fw, std::make_unique<FirmwareHandle>(std::move(*handle)),
                                      std::nullopt),
        fs);
    EXPECT_TRUE(process->alive());
    EXPECT_FALSE(process->dumping_core());
    ASSERT_TRUE(process->signal(Sig::Kill).has_value());
    child.wait_exited();
    // After wait_exited() the child is a zombie: it still holds its pid but alive() reports false.
    EXPECT_FALSE(process->alive()) << "a zombie is not alive";
    const int status = child.reap();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // Already gone and reaped: still counts as delivered.
    EXPECT_TRUE(process->signal(Sig::Term).has_value());
    EXPECT_FALSE(process->alive());
    EXPECT_FALSE(attach(ident, fs).has_value());
  }
}

TEST(FirmwareProc, FindStraysMatchesEntryInsideTheCache) {
  FakeProc proc;
  const std::string cache = "/data/fwcache";
  // Each fake process gets a stat, cwd and exe links and a NUL-separated command line; `start`
  // becomes the first member of the Stray it may produce.
  auto process = [&](std::uint32_t pid, const std::string& cwd, const std::string& exe,
                     std::string_view cmdline, std::uint64_t start) {
    proc.add(pid, "S", start);
    proc.link(pid, "cwd", cwd);
    proc.link(pid, "exe", exe);
    proc.cmdline(pid, cmdline);
  };
  using namespace std::string_view_literals;
  process(10, cache + "/ab12", cache + "/ab12/fw_main", "./fw_main\0"sv, 1010);
  // An interpreter whose first argument is the entry binary.
  process(11, cache + "/cd34/sub", "/usr/bin/python3", "python3\0/x/fw_main\0-v\0"sv, 1011);
  // The entry as the third argument does not count; as the second it does.
  process(12, cache, "/bin/sh", "sh\0-c\0fw_main\0"sv, 1012);
  // cwd equal to the cache directory itself matches, even though the prefix below carries a
  // trailing '/'.
  process(13, cache, "/bin/sh", "sh\0fw_main\0"sv, 1013);
  // In the middle of exec: the new name is set, the command line is still empty.
  proc.raw("14/stat", stat_line(14, "fw_main", "R", 0, 1014));
  proc.link(14, "cwd", cache + "/ab12");
  proc.cmdline(14, "");
  // Right name, wrong place: outside the cache, or a sibling sharing its prefix.
  process(20, "/home/user", "/home/user/fw_main", "fw_main\0"sv, 1020);
  process(21, cache + "-old/ab12", cache + "-old/ab12/fw_main", "fw_main\0"sv, 1021);
  // Inside the cache, but another program.
  process(22, cache + "/ab12", "/bin/cat", "cat\0fw_main_log\0"sv, 1022);
  // Excluded by the caller, and the scanning process itself.
  process(23, cache + "/ab12", cache + "/ab12/fw_main", "fw_main\0"sv, 1023);
  // Listed with a matching cwd and exe, so only the scanner's own-pid rule can leave it out.
  const auto self = static_cast<std::uint32_t>(::getpid());
  process(self, cache + "/ab12", cache + "/ab12/fw_main", "fw_main\0"sv, 1024);
  // Unreadable stat, and names that are no pids.
  proc.link(24, "cwd", cache + "/ab12");
  proc.link(24, "exe", cache + "/ab12/fw_main");
  proc.raw("self/stat", stat_line(1, "fw", "S", 0, 1));
  // "self" is not numeric and 4294967296 is one past the u32 range; both entries are skipped.
  proc.raw("4294967296/stat", stat_line(1, "fw", "S", 0, 1));

  const std::vector<std::uint32_t> excluded = {23};
  // The trailing '/' is what keeps /data/fwcache-old/ab12 (pid 21) out.
  std::vector<Stray> strays = find_strays("fw_main", cache + "/", excluded, proc.fs());
  // Scan order follows directory listing order, so the result is sorted by pid before comparing.
  std::sort(strays.begin(), strays.end(),
            [](const Stray& a, const Stray& b) { return a.pid < b.pid; });
  // Expected matches are pid 10 (argv[0] ./fw_main), 11 (argv[1] /x/fw_main under an interpreter),
  // 13 (argv[1]) and 14 (stat name while the command line is empty); 12, 20–24, self and the
  // non-pid entries are left out.
  EXPECT_EQ(strays, (std::vector<Stray>{{1010, 10}, {1011, 11}, {1013, 13}, {1014, 14}}));
}

}  // namespace
}  // namespace gate::firmware
