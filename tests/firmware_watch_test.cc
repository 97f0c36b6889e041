#include "firmware_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "session.h"
#include "test_util.h"

extern char** environ;

namespace gate::firmware {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;

// `n` bytes `c`, then `tail`, built in place: GCC 12 at -O2 with the AArch64
// cross compiler takes the temporary of `std::string(n, c) + tail` for an object
// of 32 bytes and fails the build with a false -Warray-bounds.
std::string filled(std::size_t n, char c, std::string_view tail) {
  std::string text(n, c);
  text += tail;
  return text;
}

ExitRecord exited(std::int32_t code) {
  ExitRecord r;
  r.code = code;
  r.ended_unix_ms = 1;
  return r;
}

// ---- Pure decisions --------------------------------------------------------

TEST(FirmwareWatch, WatchdogFiresOnlyAfterGraceAndOneSilentPeriod) {
  struct Step {
    milliseconds at;  // since the watcher started
    bool bump;        // a bump arrives just before this check
    bool want_fire;
  };
  struct Case {
    const char* name;
    bool have_fifo;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"silent firmware fires at 18 s, once",
       true,
       {{seconds(10), false, false},
        {seconds(17), false, false},
        {seconds(18), false, true},
        {seconds(30), false, false}}},
      {"a bump every 5 s never fires",
       true,
       {{seconds(5), true, false},
        {seconds(10), true, false},
        {seconds(15), true, false},
        {seconds(18), false, false},
        {seconds(20), true, false},
        {seconds(25), true, false},
        {seconds(26), false, false},
        {seconds(30), true, false},
        {seconds(34), false, false}}},
      {"bumps that stop fire one period after the last check",
       true,
       {{seconds(9), true, false},
        {seconds(10), false, false},
        {seconds(17), true, false},
        {seconds(18), false, false},
        {seconds(26), false, true}}},
      {"no FIFO never fires", false, {{seconds(18), false, false}, {seconds(60), false, false}}},
  };
  const WatchLimits limits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MonoTime t0 = FakeClock().now();
    WatchdogState w = watchdog_start(t0, c.have_fifo, limits);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at.count());
      if (s.bump) ++w.bumps;
      EXPECT_EQ(watchdog_fires(w, t0 + s.at, limits), s.want_fire);
    }
  }
}

TEST(FirmwareWatch, PollTimeoutNeverPassesTheWatchdogDeadline) {
  const MonoTime t0 = FakeClock().now();
  const WatchLimits limits;
  const WatchdogState armed = watchdog_start(t0, true, limits);
  const WatchdogState off = watchdog_start(t0, false, limits);
  EXPECT_EQ(poll_timeout(true, armed, t0), milliseconds(1000));
  EXPECT_EQ(poll_timeout(false, armed, t0), milliseconds(100));
  EXPECT_EQ(poll_timeout(true, armed, t0 + milliseconds(9700)), milliseconds(300));
  EXPECT_EQ(poll_timeout(true, armed, t0 + seconds(11)), milliseconds(0));
  EXPECT_EQ(poll_timeout(true, off, t0 + seconds(11)), milliseconds(1000));
}

TEST(FirmwareWatch, TrimLengthKeepsTheTailInWholePages) {
  WatchLimits limits;
  limits.log_keep_bytes = 10000;
  limits.log_trim_bytes = 20000;
  EXPECT_EQ(trim_length(20000, limits), 0u);  // at the limit: nothing
  EXPECT_EQ(trim_length(20001, limits), 8192u);
  EXPECT_EQ(trim_length(30000, limits), 16384u);
  limits.log_trim_bytes = 100;  // the larger limit applies
  EXPECT_EQ(trim_length(9000, limits), 0u);
}

TEST(FirmwareWatch, CopyTrimKeepsTheTailAndRestartsTheLog) {
  TempDir dir;
  const std::string path = dir.sub("stdout.log");
  testing::write_file(path, filled(5000, 'a', "0123456789"));
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  WatchLimits limits;
  limits.log_keep_bytes = 10;
  limits.log_trim_bytes = 1000;
  limits.punch_holes = false;
  TrimMethod method = TrimMethod::PunchHole;
  ASSERT_TRUE(trim_log(fd, path, limits, method));
  EXPECT_EQ(method, TrimMethod::Copy);
  EXPECT_EQ(testing::read_file(path + ".1"), "0123456789");
  EXPECT_EQ(testing::read_file(path), "");
  // Under the limit nothing changes.
  testing::write_file(path + ".1", "old");
  ASSERT_TRUE(trim_log(fd, path, limits, method));
  EXPECT_EQ(testing::read_file(path + ".1"), "old");
}

TEST(FirmwareWatch, HoleTrimKeepsLengthAndTail) {
  TempDir dir;
  const std::string path = dir.sub("stdout.log");
  testing::write_file(path, filled(3 * 4096, 'a', "tail"));
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  WatchLimits limits;
  limits.log_keep_bytes = 100;
  limits.log_trim_bytes = 1000;
  TrimMethod method = TrimMethod::PunchHole;
  ASSERT_TRUE(trim_log(fd, path, limits, method));
  const std::optional<std::string> got = testing::read_file(path);
  ASSERT_TRUE(got);
  if (method == TrimMethod::Copy) GTEST_SKIP() << "this file system cannot punch holes";
  // 12292 bytes keeping 100: two whole pages go, the third holds the tail.
  ASSERT_EQ(got->size(), 3 * 4096 + 4u);
  EXPECT_TRUE(got->substr(0, 2 * 4096) == std::string(2 * 4096, '\0'));
  EXPECT_TRUE(got->substr(2 * 4096) == filled(4096, 'a', "tail"));
}

// ---- With real processes ---------------------------------------------------

// A session directory with its FIFO and log, and a stand-in session runner: a
// shell that starts the firmware script in the background, prints its pid,
// waits for it and records exit.json as the runner does.
class WatchSession {
 public:
  WatchSession() {
    EXPECT_EQ(::mkfifo(dir_.sub("watchdog").c_str(), 0600), 0);
    testing::write_file(dir_.sub("stdout.log"), "");
  }

  // Starts the runner; the firmware script gets the session directory as $1.
  FwIdent start(const std::string& firmware) {
    const std::string runner =
        "sh -c \"$2\" fw \"$1\" >>\"$1/stdout.log\" 2>&1 & echo $!; wait $!; rc=$?; "
        "if [ $rc -gt 128 ]; then c=null; s=$((rc-128)); else c=$rc; s=null; fi; "
        "printf '{\"code\": %s, \"signal\": %s, \"core_dumped\": false, \"spawn_error\": null, "
        "\"ended_unix_ms\": 1}' $c $s >\"$1/exit.tmp\"; mv \"$1/exit.tmp\" \"$1/exit.json\"";
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string d = dir_.path().string();
    std::vector<const char*> argv = {
        "sh", "-c", runner.c_str(), "runner", d.c_str(), firmware.c_str(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(
        ::posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv.data()), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    runner_pid_ = pid;
    FwIdent fw{.firmware_pid = std::stoi(line), .start_ticks = 0, .runner_pid = pid};
    if (auto st = read_proc_stat(static_cast<std::uint32_t>(fw.firmware_pid))) {
      fw.start_ticks = st->start_ticks;
    }
    return fw;
  }

  WatchInputs inputs(std::shared_ptr<WatchTarget>& target, WatchLimits limits) {
    return WatchInputs{.dir = dir_.path().string(),
                       .id = "1",
                       .target = target,
                       .callback = [this](const WatchEvent& e) { events_.push_back(e); },
                       .limits = limits,
                       .clock = std::make_shared<SystemClock>()};
  }

  const TempDir& dir() const { return dir_; }
  std::vector<WatchEvent>& events() { return events_; }

 private:
  TempDir dir_;
  pid_t runner_pid_ = 0;
  std::vector<WatchEvent> events_;
};

WatchLimits quick_limits() {
  WatchLimits l;
  l.grace = milliseconds(100);
  l.period = milliseconds(100);
  l.trim_every = milliseconds(10);
  return l;
}

// Whether `pid` is still an unreaped child of the test.
bool unreaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) >= 0;
}

TEST(FirmwareWatch, SilentFirmwareIsReportedOnceThenItsKillIsCollected) {
  WatchSession s;
  const FwIdent fw = s.start("exec sleep 30");
  auto target = make_watch_target(fw, fw.runner_pid, ProcFs{});
  WatchInputs in = s.inputs(target, quick_limits());
  // The controller's answer to a silent watchdog is a kill.
  in.callback = [&](const WatchEvent& e) {
    s.events().push_back(e);
    if (std::holds_alternative<WatchdogSilent>(e)) ::kill(fw.firmware_pid, SIGKILL);
  };
  run_watcher(std::move(in));
  ASSERT_EQ(s.events().size(), 2u);
  EXPECT_EQ(s.events()[0], WatchEvent{WatchdogSilent{}});
  const auto* end = std::get_if<FirmwareEnded>(&s.events()[1]);
  ASSERT_NE(end, nullptr);
  ASSERT_TRUE(end->record);
  EXPECT_EQ(end->record->signal, 9);
  EXPECT_FALSE(end->record->core_dumped);
  EXPECT_FALSE(end->record->code);
  EXPECT_FALSE(unreaped(fw.runner_pid));  // the watcher reaped the runner
}

TEST(FirmwareWatch, BumpingFirmwareWithBigLogIsTrimmedAndItsCodeReported) {
  WatchSession s;
  // The firmware says through this FIFO that its whole log is written. A trim
  // before that would keep a tail without the mark, so the watcher starts
  // only after it.
  const std::string logged = s.dir().sub("logged");
  ASSERT_EQ(::mkfifo(logged.c_str(), 0600), 0);
  const UniqueFd logged_fd(::open(logged.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(logged_fd.valid());
  const FwIdent fw = s.start(
      "head -c 20000 /dev/zero | tr '\\0' a; printf TAILMARK; echo >\"$1/logged\"; "
      "while [ ! -e \"$1/stdout.log.1\" ]; do echo x >\"$1/watchdog\"; sleep 0.02; done; exit 3");
  pollfd p{.fd = logged_fd.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the firmware never finished its log";
  ASSERT_TRUE(testing::read_file(s.dir().sub("stdout.log")).value_or("").ends_with("TAILMARK"));
  auto target = make_watch_target(fw, fw.runner_pid, ProcFs{});
  // Periods of seconds: the bumps come every 20 ms, however slow the machine.
  WatchLimits limits;
  limits.trim_every = milliseconds(10);
  limits.log_keep_bytes = 100;
  limits.log_trim_bytes = 1000;
  limits.punch_holes = false;
  run_watcher(s.inputs(target, limits));
  ASSERT_EQ(s.events().size(), 1u);
  EXPECT_EQ(s.events()[0], WatchEvent{FirmwareEnded{exited(3)}});
  const std::optional<std::string> kept = testing::read_file(s.dir().sub("stdout.log.1"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 100u);
  EXPECT_TRUE(kept->ends_with("TAILMARK"));
  const std::optional<std::string> log = testing::read_file(s.dir().sub("stdout.log"));
  ASSERT_TRUE(log);
  EXPECT_LT(log->size(), 1000u);
}

TEST(FirmwareWatch, RunnerKilledWithItsFirmwareIsLost) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.sub("watchdog").c_str(), 0600), 0);
  // The stand-in runner is the firmware itself and dies without exit.json.
  pid_t pid = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  FwIdent fw{.firmware_pid = pid, .start_ticks = 0, .runner_pid = pid};
  if (auto st = read_proc_stat(static_cast<std::uint32_t>(pid))) fw.start_ticks = st->start_ticks;
  auto target = make_watch_target(fw, pid, ProcFs{});
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::vector<WatchEvent> events;
  run_watcher(WatchInputs{.dir = dir.path().string(),
                          .id = "2",
                          .target = target,
                          .callback = [&](const WatchEvent& e) { events.push_back(e); },
                          .limits = quick_limits(),
                          .clock = std::make_shared<SystemClock>()});
  EXPECT_EQ(events, std::vector<WatchEvent>{FirmwareEnded{std::nullopt}});
  EXPECT_FALSE(unreaped(pid));
}

TEST(FirmwareWatch, DroppedTargetEndsTheWatcherWithoutACallback) {
  WatchSession s;
  const FwIdent fw = s.start("exec sleep 30");
  auto target = make_watch_target(fw, fw.runner_pid, ProcFs{});
  WatchLimits limits = quick_limits();
  limits.grace = seconds(60);
  std::thread watcher([in = s.inputs(target, limits)]() mutable { run_watcher(std::move(in)); });
  target.reset();
  watcher.join();
  EXPECT_TRUE(s.events().empty());
  ::kill(fw.firmware_pid, SIGKILL);
  int status = 0;
  ::waitpid(fw.runner_pid, &status, 0);  // the runner ends once its firmware has
}

// The watcher holds the target itself while it collects the end; a target
// the controller drops meanwhile must still suppress the report.
TEST(FirmwareWatch, TargetDroppedWhileTheEndIsCollectedGetsNoReport) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.sub("watchdog").c_str(), 0600), 0);
  auto spawn_sleep = [] {
    pid_t pid = 0;
    const char* argv[] = {"sleep", "30", nullptr};
    EXPECT_EQ(
        ::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
  };
  auto end = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  // The firmware has ended before the watcher starts; its runner lives on
  // and records nothing, so the collection waits for the runner.
  const pid_t firmware = spawn_sleep();
  FwIdent fw{.firmware_pid = firmware, .start_ticks = 0, .runner_pid = spawn_sleep()};
  if (auto st = read_proc_stat(static_cast<std::uint32_t>(firmware))) {
    fw.start_ticks = st->start_ticks;
  }
  end(firmware);
  auto target = make_watch_target(fw, std::nullopt, ProcFs{});
  WatchLimits limits = quick_limits();
  limits.exit_wait = seconds(60);
  std::vector<WatchEvent> events;
  const std::weak_ptr<WatchTarget> weak = target;
  std::thread watcher([&] {
    run_watcher(WatchInputs{.dir = dir.path().string(),
                            .id = "3",
                            .target = weak,
                            .callback = [&](const WatchEvent& e) { events.push_back(e); },
                            .limits = limits,
                            .clock = std::make_shared<SystemClock>()});
  });
  // Once the watcher holds the target it keeps it to the end: its first pass
  // finds the firmware gone.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (target.use_count() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(target.use_count(), 2) << "the watcher never took the target";
  target.reset();
  end(fw.runner_pid);
  watcher.join();
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace gate::firmware
