#include "firmware_launch.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "board.h"
#include "ops.h"
#include "session.h"
#include "test_util.h"

namespace gate::firmware {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// An empty library-directory list, used by the `firmware_env` cases that add no library path.
constexpr std::array<std::string_view, 0> kNoLibraries{};

// A profile carrying only a name and a platform id. Platform 3 is the one the VPU test expects to
// trigger the boot step.
board::BoardProfile board_with_platform(std::uint32_t platform_id) {
  board::BoardProfile b;
  b.name = "test";
  b.platform_id = platform_id;
  return b;
}
const board::BoardProfile kPlainBoard = board_with_platform(0);
const board::BoardProfile kVpuBoard = board_with_platform(3);

// Blocks on its own watchdog FIFO, so it runs until killed and starts nothing.
constexpr std::string_view kFirmware =
    "#!/bin/sh\n"
    "read x < \"/proc/$$/fd/$VANTIC_GATE_WATCHDOG_FD\"\n";

// Writes the script, then gives the owner read, write and execute permission.
void make_executable(const fs::path& path, std::string_view script) {
  write_file(path, script);
  fs::permissions(path, fs::perms::owner_all);
}

// Kills a session runner's whole process group (the firmware included) and
// reaps the runner.
void kill_runner_group(pid_t runner) {
  // A non-positive pid is skipped, since `kill(-0)` or `kill(-(-1))` would signal far more than
  // one group. The group kill relies on the runner leading its own process group.
  if (runner <= 0) return;
  (void)::kill(-runner, SIGKILL);
  int status = 0;
  // Reaping is retried only on EINTR. Any other error, such as ECHILD for an already reaped
  // runner, ends the loop.
  while (::waitpid(runner, &status, 0) < 0 && errno == EINTR) {
  }
}

// Gone, or a zombie nobody has reaped yet.
bool ended(std::uint32_t pid) {
  // `read_proc_stat` returning nothing is taken to mean the process no longer exists.
  std::optional<ProcStat> st = read_proc_stat(pid);
  return !st || st->zombie;
}

// This process's children that have ended and wait to be reaped.
std::vector<pid_t> zombie_children() {
  // Entries that have no readable stat file, such as non-numeric /proc entries or processes that
  // just exited, are skipped.
  std::vector<pid_t> zombies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::optional<std::string> stat = read_file(entry.path() / "stat");
    if (!stat) continue;
    // The command name in parentheses may itself contain spaces or ')', so parsing starts after
    // the last ')', where the state and parent-pid fields follow.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    // `stoi` parses the leading pid at the start of the stat text.
    if (state == "Z" && ppid == ::getpid()) zombies.push_back(std::stoi(*stat));
  }
  return zombies;
}

// Waits up to 10 s for `pid` to be gone entirely (ended and reaped).
bool gone_within_10s(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A zombie still has a /proc entry, so this returns true only after the process has also been
  // reaped.
  while (fs::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class FirmwareLaunch : public ::testing::Test {
 protected:
  // Layout under the temporary root: the cache entry data/fwcache/pkg holding the blocking `fw`
  // script, session 7's directory, and an empty `bin` for fake tools.
  void SetUp() override {
    entry_dir_ = dir_.sub("data/fwcache/pkg");
    session_dir_ = dir_.sub("run/sessions/7");
    fs::create_directories(session_dir_);
    make_executable(fs::path(entry_dir_) / "fw", kFirmware);
    fs::create_directories(dir_.sub("bin"));
  }

  // `runners_` covers successful launches. Failed launches are found through runner.json in each
  // recorded session directory, which also catches runners that succeeded too.
  void TearDown() override {
    for (pid_t pid : runners_) kill_runner_group(pid);
    // A runner that reported nothing useful is known only from runner.json.
    for (const std::string& dir : dirs_) {
      if (auto rec = read_runner_record(dir + "/runner.json")) kill_runner_group(rec->runner_pid);
    }
  }

  // The real gate executable, or nothing (and a failure) when ctest did not say.
  static std::optional<std::string> gate_binary() {
    // With the variable unset or empty, the test records a failure and the caller returns early.
    const char* path = std::getenv("GATE_BINARY");
    if (path == nullptr || *path == '\0') {
      ADD_FAILURE() << "GATE_BINARY is not set; run through ctest";
      return std::nullopt;
    }
    return std::string(path);
  }

  LaunchRequest request(std::string exe, std::vector<std::string> extra_env = {}) {
    // `bin` comes first on PATH so fake `cp` and `StartVpu` scripts shadow the system tools.
    // LC_ALL=C keeps OS error messages in the English form the expectations compare against.
    std::vector<std::string> env = {"PATH=" + dir_.sub("bin") + ":/usr/bin:/bin", "LC_ALL=C"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    LaunchRequest r;
    r.session_id = "7";
    r.session_dir = session_dir_;
    r.entry_dir = entry_dir_;
    r.entry_binary = "fw";
    r.cache_dir = dir_.sub("data/fwcache");
    r.root_dir = dir_.path().string();
    r.hook_timeout = std::chrono::seconds(5);
    r.command_timeout = std::chrono::seconds(5);
    r.board = &kPlainBoard;
    // `exe` is the program started as the session runner: the real gate binary, a fake script, or
    // a nonexistent path when no runner should be reached.
    r.context = std::make_shared<const ops::CommandContext>(ops::make_context(env, std::move(exe)));
    // USB transport is why the launch spec is expected to hold VANTIC_GATE_USB_CONNECTION=1.
    r.transport = store::Transport::Usb;
    // r.timing keeps the production waits: a report ends the wait as soon as
    // it comes, and only a runner that never reports costs the whole of it.
    return r;
  }

  // A stand-in for the session runner; gets "--session-runner DIR" as $1 $2.
  std::string fake_runner(std::string_view body) {
    // Every call overwrites the same runner.sh, so each case replaces the previous script.
    const std::string path = dir_.sub("runner.sh");
    make_executable(path, "#!/bin/sh\n" + std::string(body));
    return path;
  }

  Result<Launched> launch(const LaunchRequest& r) {
    // The directory is recorded before the call, so `TearDown` can find a runner even when the
    // launch fails.
    dirs_.push_back(r.session_dir);
    Result<Launched> out = launch_firmware(r);
    if (out) runners_.push_back(out->runner.pid());
    return out;
  }

  // The expected error text for a start failure of session 7 with the given reason.
  std::string failed(std::string_view reason) const {
    return session::errors::failed_starting_firmware("7", reason);
  }

  TempDir dir_;
  std::string entry_dir_;
  std::string session_dir_;
  std::vector<pid_t> runners_;
  std::vector<std::string> dirs_;
};

// No lease, a missing binary and a directory in place of the binary all fail with the same
// message. No launch.json or hooks.log is written, and the nonexistent runner path is never
// reached.
TEST_F(FirmwareLaunch, MissingEntryFailsBeforeAnyStep) {
  fs::create_directories(fs::path(entry_dir_) / "dir_entry");
  struct Case {
    const char* name;
    bool lease;
    const char* binary;
  };
  const Case cases[] = {
      {"no lease", false, "fw"},
      {"binary deleted from the cache", true, "gone"},
      {"entry is a directory", true, "dir_entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchRequest r = request("/nonexistent/gate");
    if (!c.lease) r.entry_dir.reset();
    r.entry_binary = c.binary;
    Result<Launched> out = launch(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, session::errors::entry_point_missing());
    EXPECT_FALSE(fs::exists(session_dir_ + "/launch.json"));
    EXPECT_FALSE(fs::exists(session_dir_ + "/hooks.log"));
  }
}

TEST_F(FirmwareLaunch, RealRunnerStartsFirmwareAndBlocksUnownedSecondLaunch) {
  std::optional<std::string> gate = gate_binary();
  if (!gate) return;
  // Files of an earlier launch are reused, and the log keeps its content.
  ASSERT_EQ(::mkfifo((session_dir_ + "/watchdog").c_str(), 0600), 0);
  write_file(session_dir_ + "/stdout.log", "earlier\n");

  Result<Launched> out = launch(request(*gate));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_GT(out->fw.firmware_pid, 0);
  EXPECT_EQ(out->fw.runner_pid, out->runner.pid());
  EXPECT_EQ(out->firmware.ident().pid, static_cast<std::uint32_t>(out->fw.firmware_pid));
  // The firmware handle got a pidfd because the real runner reported true start ticks.
  EXPECT_TRUE(out->firmware.has_pidfd());
  EXPECT_EQ(read_file(session_dir_ + "/stdout.log").value_or("").substr(0, 8), "earlier\n");

  Result<RunnerRecord> runner = read_runner_record(session_dir_ + "/runner.json");
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->runner_pid, out->runner.pid());
  // Nonzero start ticks show that runner.json identifies the runner by start time as well as by
  // pid.
  EXPECT_NE(runner->start_ticks, 0u);

  Result<LaunchSpec> spec = read_launch_spec(session_dir_ + "/launch.json");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->entry, entry_dir_ + "/fw");
  EXPECT_EQ(spec->cwd, entry_dir_);
  EXPECT_EQ(spec->env["VANTIC_GATE_USB_CONNECTION"], "1");
  EXPECT_EQ(spec->env["LC_ALL"], "C");

  // The running firmware belongs to no session yet: a second launch from the
  // same cache must refuse, and pass once the pid is owned.
  const auto fw_pid = static_cast<std::uint32_t>(out->fw.firmware_pid);
  const std::string other = dir_.sub("run/sessions/8");
  fs::create_directories(other);
  LaunchRequest second = request("/nonexistent/gate");
  second.session_dir = other;
  // The request still carries session id 7, so the refusal names session 7 even though it uses
  // directory 8. No launch.json is written in that directory.
  Result<Launched> refused = launch(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            session::errors::cannot_start("7", session::errors::unowned_firmware_running(fw_pid)));
  EXPECT_FALSE(fs::exists(other + "/launch.json"));

  // Once the running firmware's pid is listed as owned, the check passes and the launch goes on to
  // write launch.json. It then fails with ENOENT, since the runner executable does not exist.
  second.owned_pids = {fw_pid};
  Result<Launched> passed = launch(second);
  ASSERT_FALSE(passed);  // the runner path does not exist
  EXPECT_EQ(passed.error().message, failed("No such file or directory (os error 2)"));
  EXPECT_TRUE(fs::exists(other + "/launch.json"));
}

TEST_F(FirmwareLaunch, RealRunnerFailureTextIsTheReason) {
  std::optional<std::string> gate = gate_binary();
  if (!gate) return;
  // A directory where the FIFO belongs: the launch accepts the name, the
  // runner cannot open it.
  fs::create_directories(session_dir_ + "/watchdog");
  // The real runner fails on the directory where the watchdog FIFO belongs. Its spawn_error text
  // in exit.json becomes the launch's failure reason word for word.
  Result<Launched> out = launch(request(*gate));
  ASSERT_FALSE(out);
  Result<ExitRecord> exit = read_exit_record(session_dir_ + "/exit.json");
  ASSERT_TRUE(exit);
  ASSERT_TRUE(exit->spawn_error);
  EXPECT_EQ(*exit->spawn_error, "cannot open the watchdog FIFO: Is a directory (os error 21)");
  EXPECT_EQ(out.error().message, failed(*exit->spawn_error));
}

TEST_F(FirmwareLaunch, ReportLineDecidesTheOutcome) {
  // Writes a run.json that names the runner shell itself ($$) as both firmware and runner, with
  // start ticks 0.
  const std::string run_json =
      "printf '{\"firmware_pid\": %d, \"start_ticks\": 0, \"runner_pid\": %d}' $$ $$ "
      "> \"$2/run.json\"\n";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want_error;  // nothing: success
    bool never_reports = false;             // only the deadline ends the wait
  };
  // Only a lowercase "ok" line counts, with an optional CR and possibly written in pieces. Text
  // without a newline, silence and an immediate exit all count as no report. "err" takes its
  // reason from exit.json when one exists.
  const Case cases[] = {
      {"ok with carriage return", run_json + "printf 'ok\\r\\n'\nexec sleep 30\n", std::nullopt},
      {"ok after pieces", run_json + "printf o\nprintf 'k\\n'\nexec sleep 30\n", std::nullopt},
      {"capital OK", "echo OK\nexec sleep 30\n", failed("the session runner did not report")},
      {"line without feed", "printf ok\nexec sleep 30\n",
       failed("the session runner did not report"), true},
      {"silent", "exec sleep 30\n", failed("the session runner did not report"), true},
      {"exits at once", "exit 0\n", failed("the session runner did not report")},
      {"err without record", "echo err\n", failed("the session runner failed without saying why")},
      {"err with record",
       "printf '{\"code\": null, \"signal\": null, \"core_dumped\": false, \"spawn_error\": "
       "\"boom\", \"ended_unix_ms\": 1}' > \"$2/exit.json\"\necho err\n",
       failed("boom")},
      {"ok without run.json", "echo ok\nexec sleep 30\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(session_dir_ + "/run.json");
    fs::remove(session_dir_ + "/exit.json");
    LaunchRequest r = request(fake_runner(c.body));
    // Waiting for a report that never comes shows nothing more after a moment.
    if (c.never_reports) r.timing.report_wait = std::chrono::milliseconds(300);
    Result<Launched> out = launch(r);
    Result<RunnerRecord> runner = read_runner_record(session_dir_ + "/runner.json");
    ASSERT_TRUE(runner);
    // "ok" with no run.json fails with a reader error after the standard prefix. The runner is not
    // killed, so the case kills and reaps it itself.
    if (std::string_view(c.name) == "ok without run.json") {
      // The reader's error, and the runner is left running.
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().message.starts_with(failed("")));
      EXPECT_FALSE(ended(static_cast<std::uint32_t>(runner->runner_pid)));
      kill_runner_group(runner->runner_pid);
      continue;
    }
    if (!c.want_error) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(out->fw.firmware_pid, runner->runner_pid);
      // The pidfd is refused because start ticks 0 never match the real process, yet the launch
      // still succeeds.
      EXPECT_FALSE(out->firmware.has_pidfd());  // start ticks 0 never match
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, *c.want_error);
    // The "err" cases are not checked for a killed runner. `kill(pid, 0)` returning -1 for the
    // others shows the runner was both killed and reaped.
    if (std::string_view(c.name).starts_with("err")) continue;
    // Killed and reaped: the pid is gone entirely.
    EXPECT_EQ(::kill(runner->runner_pid, 0), -1);
  }
}

// A failed launch whose runner ends later leaves no zombie behind.
TEST_F(FirmwareLaunch, RunnerLeftToEndByItselfIsReaped) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Each runner outlives the shortened waits by sleeping 0.3 s after reporting, so the launch
  // returns before it ends and must still reap it afterwards.
  const Case cases[] = {
      {"ok with an unreadable run.json", "echo ok\nexec sleep 0.3\n"},
      {"err, ending after the wait", "echo err\nexec sleep 0.3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(session_dir_ + "/run.json");
    LaunchRequest r = request(fake_runner(c.body));
    // 50 ms is shorter than the runner's 0.3 s sleep.
    r.timing.err_wait = std::chrono::milliseconds(50);
    Result<Launched> out = launch(r);
    ASSERT_FALSE(out);
    Result<RunnerRecord> runner = read_runner_record(session_dir_ + "/runner.json");
    ASSERT_TRUE(runner);
    EXPECT_TRUE(gone_within_10s(runner->runner_pid)) << "runner " << runner->runner_pid;
    // No zombie children may remain, which would be left by a runner that ended without anyone
    // calling wait on it.
    EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
  }
}

// `set -- "$2" $(cat /proc/$fw/stat)` makes $1 the session directory, so stat field n becomes
// ${n+1} and ${23} is field 22, the start time. The launch therefore sees a pid and start ticks
// that really match the background sleep.
TEST_F(FirmwareLaunch, SilentRunnerTakesItsRecordedFirmwareDown) {
  // The runner records a real child as its firmware, then reports nonsense.
  const std::string runner = fake_runner(
      "sleep 30 &\n"
      "fw=$!\n"
      "set -- \"$2\" $(cat /proc/$fw/stat)\n"
      "printf '{\"firmware_pid\": %d, \"start_ticks\": %s, \"runner_pid\": %d}' $fw ${23} $$ "
      "> \"$1/run.json\"\n"
      "echo nonsense\n"
      "wait\n");
  // "nonsense" is not a report, so the launch fails and must kill the firmware recorded in
  // run.json.
  Result<Launched> out = launch(request(runner));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, failed("the session runner did not report"));
  Result<FwIdent> fw = read_fw_ident(session_dir_ + "/run.json");
  ASSERT_TRUE(fw);
  // SIGKILL takes effect asynchronously: wait for the exit on a pidfd, which
  // becomes readable once the process has ended.
  std::optional<FirmwareHandle> handle = attach(ProcIdent{
      .pid = static_cast<std::uint32_t>(fw->firmware_pid), .start_ticks = fw->start_ticks});
  // Without a pidfd, for example when the process has already been reaped, only the /proc state
  // can be checked.
  if (handle && handle->has_pidfd()) {
    pollfd p{.fd = handle->pidfd(), .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << "firmware still running";
  } else {
    EXPECT_TRUE(ended(static_cast<std::uint32_t>(fw->firmware_pid)));
  }
}

TEST_F(FirmwareLaunch, VpuBootFollowsResourcesAndSkipVariable) {
  // The fake tools append their arguments to $CALLS. StartVpu exits with $VPU_EXIT, which defaults
  // to 0.
  make_executable(dir_.sub("bin/cp"), "#!/bin/sh\necho \"cp $*\" >> \"$CALLS\"\n");
  make_executable(dir_.sub("bin/StartVpu"),
                  "#!/bin/sh\necho \"StartVpu $*\" >> \"$CALLS\"\nexit \"${VPU_EXIT:-0}\"\n");
  const std::string calls = dir_.sub("calls");
  const std::string image = entry_dir_ + "/resources/image.bin";
  const std::string booted =
      "cp " + image + " /var/lib/firmware/intel/vpux/corvane_vpu.bin\nStartVpu corvane_vpu.bin\n";
  struct Case {
    const char* name;
    std::optional<std::string> skip;  // VANTIC_GATE_SKIP_VPU_FW_BOOT
    int resources;
    const char* vpu_exit;
    std::string want_calls;
    std::string want_error;
  };
  const std::string no_report = failed("the session runner failed without saying why");
  // The boot runs only when the skip variable is unset or exactly "0", and resources holds exactly
  // one file. "1", "no" and the empty string all skip it. A failing StartVpu overrides the
  // runner's error with the VPU boot error.
  const Case cases[] = {
      {"variable unset", std::nullopt, 1, "0", booted, no_report},
      {"variable 0", "0", 1, "0", booted, no_report},
      {"variable 1", "1", 1, "0", "", no_report},
      {"variable no", "no", 1, "0", "", no_report},
      {"variable empty", "", 1, "0", "", no_report},
      {"two resources", "0", 2, "0", "", no_report},
      {"no resources", "0", 0, "0", "", no_report},
      {"StartVpu fails", "0", 1, "3", booted, session::errors::failed_booting_vpu("7")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(entry_dir_ + "/resources");
    fs::remove(calls);
    if (c.resources > 0) write_file(image, "blob");
    if (c.resources > 1) write_file(entry_dir_ + "/resources/other.bin", "blob");
    std::vector<std::string> env = {"CALLS=" + calls, std::string("VPU_EXIT=") + c.vpu_exit};
    if (c.skip) env.push_back("VANTIC_GATE_SKIP_VPU_FW_BOOT=" + *c.skip);
    // The runner always answers "err", so every case fails. What differs between cases is the
    // reason and the recorded tool calls.
    LaunchRequest r = request(fake_runner("echo err\n"), env);
    r.board = &kVpuBoard;
    Result<Launched> out = launch(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.want_error);
    EXPECT_EQ(read_file(calls).value_or(""), c.want_calls);
  }
}

TEST_F(FirmwareLaunch, RemovesOnlyNumberedCoreDumps) {
  // Only "core." followed by digits alone is removed. A bare "core", a trailing dot, a name with
  // letters, and a compressed dump all stay.
  const std::vector<std::string> kept = {"core", "core.", "core.12a", "core.1.gz"};
  for (const std::string& name : kept) write_file(entry_dir_ + "/" + name, "x");
  write_file(entry_dir_ + "/core.123", "x");
  Result<Launched> out = launch(request(fake_runner("echo err\n")));
  ASSERT_FALSE(out);
  EXPECT_FALSE(fs::exists(entry_dir_ + "/core.123"));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(entry_dir_ + "/" + name)) << name;
}

// The base environment is overridden by the hook's variables. LD_LIBRARY_PATH is the hook's value
// followed by the listed directories that exist under `root`, joined by ':'.
// VANTIC_GATE_USB_CONNECTION always comes from the transport.
TEST(FirmwareLaunchEnv, MergesHookUsbAndLibraryPath) {
  TempDir root;
  fs::create_directories(root.sub("lib/a"));
  fs::create_directories(root.sub("lib/c"));
  constexpr std::array<std::string_view, 3> kDirs = {"/lib/a", "/lib/b", "/lib/c"};
  constexpr std::array<std::string_view, 2> kFirstMissing = {"/lib/b", "/lib/a"};
  using Vars = std::vector<std::pair<std::string, std::string>>;
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Vars base;
    std::optional<Vars> hook;
    store::Transport transport;
    std::span<const std::string_view> dirs;
    Map want;
  };
  // When the first listed directory is missing, none is added, even though /lib/a exists. When the
  // first exists, missing ones are skipped and the rest appended. An empty path leaves no stray
  // ':'.
  const Case cases[] = {
      {"hook path first, then existing dirs",
       {{"A", "0"}, {"LD_LIBRARY_PATH", "/old"}},
       Vars{{"LD_LIBRARY_PATH", "/x"}, {"A", "1"}},
       store::Transport::Http,
       kDirs,
       {{"A", "1"}, {"LD_LIBRARY_PATH", "/x:/lib/a:/lib/c"}, {"VANTIC_GATE_USB_CONNECTION", "0"}}},
      {"first dir missing leaves the path",
       {},
       Vars{{"LD_LIBRARY_PATH", "/x"}},
       store::Transport::Http,
       kFirstMissing,
       {{"LD_LIBRARY_PATH", "/x"}, {"VANTIC_GATE_USB_CONNECTION", "0"}}},
      {"no dirs",
       {{"B", "2"}},
       std::nullopt,
       store::Transport::Usb,
       kNoLibraries,
       {{"B", "2"}, {"VANTIC_GATE_USB_CONNECTION", "1"}}},
      {"usb value wins over the hook",
       {},
       Vars{{"VANTIC_GATE_USB_CONNECTION", "0"}},
       store::Transport::Usb,
       kNoLibraries,
       {{"VANTIC_GATE_USB_CONNECTION", "1"}}},
      {"empty path is not kept",
       {{"LD_LIBRARY_PATH", ""}},
       std::nullopt,
       store::Transport::Http,
       kDirs,
       {{"LD_LIBRARY_PATH", "/lib/a:/lib/c"}, {"VANTIC_GATE_USB_CONNECTION", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Directories are checked under `root`, but they appear in the result without the root prefix.
    EXPECT_EQ(firmware_env(c.base, c.hook, c.transport, c.dirs, root.path().string()), c.want);
  }
}

}  // namespace
}  // namespace gate::firmware
