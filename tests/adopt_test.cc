/*
 * Tests adopting sessions at controller start-up. Each test seeds session directories on disk
 * (record, launch spec, run ident, exit record, runner record), then calls restart(), which loads
 * them, removes what cannot be loaded and builds a controller from the rest. It then checks the
 * current and retired sessions, their phases, the jobs posted to the fake job runner and the
 * records rewritten on disk. Real child processes stand in for firmware and runners, so pid and
 * start-tick checks see real processes. Later steps move the fake clock with advance() or post
 * inbox messages and drain.
 */
#include "adopt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "controller_fakes.h"
#include "log.h"
#include "test_util.h"

// Passed to posix_spawnp so each child runs with the test's own environment.
extern char** environ;

namespace gate::adopt {
namespace {

using namespace std::chrono_literals;
using controller::Controller;
using session::Hook;
using session::SessionState;
using testing::FakeCache;
using testing::FakeJobs;
using testing::TempDir;

// The same 64-character checksum seeds the fake cache in restart(), the records from record() and
// write_launch's default working directory, so an adopted package reads as present.
const std::string kSum(64, 'a');  // held by the fake cache

// When the exit records below say the end was observed.
constexpr std::uint64_t kEndedAt = 1'797'000'000'123;

// The fixed kEndedAt lets tests check that an adopted session's end time comes from this record
// and not from the restart's clock.
firmware::ExitRecord exit_code(std::int32_t code) {
  firmware::ExitRecord r;
  r.code = code;
  r.ended_unix_ms = kEndedAt;
  return r;
}
// A signal end, with a core dump when `core` is set, and the same fixed end time.
firmware::ExitRecord exit_signal(std::int32_t signo, bool core = false) {
  firmware::ExitRecord r;
  r.signal = signo;
  r.core_dumped = core;
  r.ended_unix_ms = kEndedAt;
  return r;
}
// No end time is set here: a firmware that never started has no observed end.
firmware::ExitRecord spawn_failure(std::string error) {
  firmware::ExitRecord r;
  r.spawn_error = std::move(error);
  return r;
}

// A real child process standing in for a firmware or a session runner. It
// blocks on a pipe the test holds, so it lives until the test kills it and
// never leaves a grandchild behind.
class Child {
 public:
  // The pipe is made with O_CLOEXEC, so the child keeps only the read end, which dup2 places on
  // its stdin; "read x" then blocks until the test closes hold_ or kills it.
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    hold_ = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // The start ticks from the process's stat pair with the pid to identify this exact process, as
    // the adoption checks do; a failed read leaves 0 and fails the test.
    auto stat = firmware::read_proc_stat(static_cast<std::uint32_t>(pid_));
    EXPECT_TRUE(stat.has_value());
    ticks_ = stat ? stat->start_ticks : 0;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // An unreaped child is killed and reaped here so no zombie outlives the test; the pipe's write
  // end is closed afterwards.
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    ::close(hold_);
  }

  // A stand-in firmware.
  static std::unique_ptr<Child> firmware() {
    return std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "read x"});
  }
  // A stand-in session runner for `dir`, as the process scan sees it.
  static std::unique_ptr<Child> runner(const std::string& dir) {
    // For sh -c, the words after the script become $0 and $1, so the command line carries
    // "--session-runner <dir>" for the process scan while the shell still just blocks on read.
    return std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c", "read x", "--session-runner", dir});
  }

  // Same pid and start ticks as runner_record, with the third member fixed at 1.
  firmware::FwIdent fw() const { return {pid_, ticks_, 1}; }
  firmware::RunnerRecord runner_record() const { return {pid_, ticks_}; }
  // Whether it is still running (not reaped, not yet ended).
  bool running() {
    // waitpid with WNOHANG returns 0 while the child lives; any other result reaps it, and the
    // saved status is what ended_by reports later.
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    reaped_ = true;
    status_ = status;
    return false;
  }
  // Waits for its end (it must have been signalled) and gives the signal
  // that ended it, or 0. A child that does not end within 10 s fails the
  // test instead of hanging it; the destructor then kills it.
  int ended_by() {
    // A child already reaped by running() is not waited on again; its saved status is used.
    if (!reaped_) {
      if (!testing::ends_within(pid_, 10s)) {
        ADD_FAILURE() << "child " << pid_ << " did not end within 10 s";
        return 0;
      }
      status_ = wait();
    }
    // A normal exit also gives 0, so callers compare the result with the signal they expect.
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }
  // The signal is SIGKILL, so ended_by returns at once and the child is reaped before the caller
  // reuses its identity as a dead one.
  void kill_and_reap() {
    ::kill(pid_, SIGKILL);
    (void)ended_by();
  }

 private:
  int wait() {
    int status = 0;
    // Retries only on EINTR; any other failure stops the loop and still marks the child reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

  pid_t pid_ = 0;
  std::uint64_t ticks_ = 0;
  int hold_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// ---- Fixture ---------------------------------------------------------------

class AdoptTest : public ::testing::Test {
 protected:
  // Every session lives in run/sessions/<id> below the temporary directory, the tree load_sessions
  // scans.
  std::string dir_of(const std::string& id) const { return tmp.sub("run/sessions/" + id); }

  // A record as the controller writes it for a started session.
  store::SessionRecord record(const std::string& id) const {
    // Created and started times are set and the checksum is kSum, so the record reads as a started
    // session whose package the fake cache holds.
    store::SessionRecord r;
    r.id = id;
    r.spec.library_version = "3.1";
    r.spec.name = "cam";
    r.created_unix_ms = 1'600'000'000'000;
    r.started_unix_ms = 1'600'000'001'000;
    r.checksum = kSum;
    return r;
  }
  void write(const std::string& id, const store::SessionRecord& r) {
    ASSERT_TRUE(store::write_session_record(dir_of(id), r).has_value());
  }
  // The default working directory ends in kSum; a test below relies on the package being found
  // from this path alone.
  void write_launch(const std::string& id, std::string cwd = "/data/fwcache/" + kSum) {
    firmware::LaunchSpec spec;
    spec.entry = "fw";
    spec.cwd = std::move(cwd);
    ASSERT_TRUE(firmware::write_launch_spec(dir_of(id), spec).has_value());
  }
  void write_run(const std::string& id, const firmware::FwIdent& fw) {
    ASSERT_TRUE(firmware::write_fw_ident(dir_of(id), fw).has_value());
  }
  void write_exit(const std::string& id, const firmware::ExitRecord& r) {
    ASSERT_TRUE(firmware::write_exit_record(dir_of(id), r).has_value());
  }

  // The start-up sequence: load, remove what cannot be loaded, adopt.
  void restart() {
    // A controller closes its inbox when it goes; each start gets new channels.
    ctl.reset();
    ch = controller::make_channels();
    // The fake jobs post their results to the new inbox, so results reach the controller built by
    // this restart.
    jobs->inbox = ch.inbox;
    store::LoadResult loaded = store::load_sessions(tmp.sub("run"));
    // Directories the load could not use are deleted before the controller starts; the "removed"
    // cases below check that they are gone.
    for (const std::string& dir : loaded.remove) store::remove_quietly(dir);
    controller::Setup setup;
    setup.runtime_dir = tmp.sub("run");
    // The 1000 bytes reappear as the budget's use once a session is adopted with a live firmware.
    setup.log_trim_bytes = 1000;
    setup.runtime_budget = budget;
    setup.clock = clock;
    setup.time_origin = clock->now();
    setup.cache = std::make_shared<FakeCache>(kSum);
    setup.jobs = jobs;
    ctl =
        build_controller(std::move(setup), AdoptSetup{crashes, {}}, ch, std::move(loaded.sessions));
    // Drains what adoption queued, so each test sees the settled state right after restart().
    ctl->drain();
  }

  // A null current records a failure and returns a shared default session, so the test goes on
  // instead of dereferencing null.
  const session::Session& cur() {
    const session::Session* s = ctl->current();
    EXPECT_NE(s, nullptr);
    static const session::Session kNone;
    return s != nullptr ? *s : kNone;
  }
  SessionState state() const { return session::public_state(*ctl->current()); }

  // Draining after the clock moves lets every timer due by the new time fire before the test
  // checks state.
  void advance(std::chrono::milliseconds d) {
    clock->advance(d);
    ctl->drain();
  }
  void post(controller::InboxMessage m) { ASSERT_TRUE(ch.inbox->post(std::move(m))); }
  // Reports a hook as finished, as the job runner would, and drains so the controller takes its
  // next step.
  void hook_done(const std::string& id, Hook hook) {
    post({controller::JobMessage{controller::HookResult{id, hook}}});
    ctl->drain();
  }

  // Both a missing file and one that does not decode give nullopt.
  std::optional<store::SessionRecord> read_record(const std::string& id) {
    auto text = store::read_file(dir_of(id) + "/session.json");
    if (!text) return std::nullopt;
    auto r = store::decode_session_record(*text);
    if (!r) return std::nullopt;
    return *r;
  }

  TempDir tmp;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeJobs> jobs = [] {
    auto j = std::make_shared<FakeJobs>();
    j->auto_cleanup = true;
    return j;
  }();
  // 1 << 20 is 1,048,576 bytes, far above the single 1000-byte log reservation these tests expect.
  std::shared_ptr<budget::Budget> budget = std::make_shared<budget::Budget>(1 << 20);
  // Stays null unless a test opens a crash store before restart().
  std::shared_ptr<crashes::CrashStore> crashes;
  controller::Channels ch = controller::make_channels();
  std::unique_ptr<Controller> ctl;
};

// ---- Live firmware ---------------------------------------------------------

TEST_F(AdoptTest, LiveFirmwareComesBackRunningWatchedAndUntouched) {
  // A live child listed in run.json must be adopted as Running and watched, with no hooks, no
  // launch and no signal sent to it.
  auto fw = Child::firmware();
  write("7", record("7"));
  write_launch("7");
  write_run("7", fw->fw());

  // Info must be enabled and stderr captured to see the recovery line; the earlier level is
  // restored right after.
  const log::Level saved = log::max_level_for_test();
  log::set_max_level(log::Level::Info);
  ::testing::internal::CaptureStderr();
  restart();
  const std::string err = ::testing::internal::GetCapturedStderr();
  log::set_max_level(saved);

  EXPECT_EQ(cur().id, "7");
  EXPECT_EQ(state(), SessionState::Running);
  EXPECT_NE(err.find("vantic_gate::controller: recovered session 7 reading RUNNING"),
            std::string::npos)
      << err;
  ASSERT_EQ(jobs->watches.size(), 1u);
  EXPECT_EQ(jobs->watches[0].id, "7");
  EXPECT_EQ(jobs->watches[0].fw, fw->fw());
  // The session's handle holds the watcher's target.
  EXPECT_FALSE(jobs->watches[0].target.expired());
  EXPECT_TRUE(jobs->hooks.empty());
  EXPECT_TRUE(jobs->launches.empty());
  EXPECT_TRUE(fw->running());
  EXPECT_EQ(budget->used(), 1000u);  // the log reservation
  EXPECT_EQ(controller::snapshot(ch)->current->state, SessionState::Running);
  EXPECT_TRUE(controller::snapshot(ch)->current->package_present);
}

TEST_F(AdoptTest, RestartDuringAStopSendsSigtermAgainWithoutRerunningOnStop) {
  auto fw = Child::firmware();
  // A stop time and Stop termination mean the host had asked for a stop before the restart.
  store::SessionRecord r = record("7");
  r.stopped_unix_ms = 1'600'000'002'000;
  r.termination = store::Termination::Stop;
  write("7", r);
  write_launch("7");
  write_run("7", fw->fw());

  restart();
  EXPECT_EQ(state(), SessionState::Stopping);
  EXPECT_TRUE(jobs->hooks.empty());
  // SIGTERM is sent again, but the stop hook is not rerun, since the hooks list stays empty.
  EXPECT_EQ(fw->ended_by(), SIGTERM);
  // A host stop gives the firmware unlimited time: no kill timer.
  EXPECT_FALSE(cur().kill_timer.has_value());
}

TEST_F(AdoptTest, UnreadableRecordNextToALiveFirmwareUsesDefaultFacts) {
  auto fw = Child::firmware();
  // This record names only a version and id, so decoding fails; adoption must rebuild it from
  // defaults and the other files.
  testing::write_file(dir_of("9") + "/session.json", R"({"v": 2, "id": "9"})");
  write_launch("9");
  write_run("9", fw->fw());

  restart();
  EXPECT_EQ(cur().id, "9");
  EXPECT_EQ(state(), SessionState::Running);
  auto info = controller::get_session(ch, "9");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->library_version, "");
  EXPECT_EQ(info->name, std::nullopt);
  EXPECT_EQ(info->created, clock->wall_now_ms());
  // The package comes from launch.json's working directory.
  EXPECT_EQ(info->checksum, kSum);
  EXPECT_TRUE(info->package_present);
  // The rebuilt record is readable at the next restart.
  auto rewritten = read_record("9");
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(rewritten->id, "9");
  EXPECT_EQ(jobs->watches.size(), 1u);
}

// ---- Choosing current ------------------------------------------------------

TEST_F(AdoptTest, NewestRunningSessionBecomesCurrentAndOlderOnesAreTornDown) {
  // 4 ended after a host stop, 5 still runs its firmware, 6 runs too.
  store::SessionRecord r4 = record("4");
  r4.termination = store::Termination::Stop;
  write("4", r4);
  write_run("4", {4, 4, 4});
  write_exit("4", exit_code(0));
  auto fw5 = Child::firmware();
  write("5", record("5"));
  write_run("5", fw5->fw());
  auto fw6 = Child::firmware();
  write("6", record("6"));
  write_run("6", fw6->fw());

  restart();
  EXPECT_EQ(cur().id, "6");
  EXPECT_EQ(state(), SessionState::Running);
  EXPECT_TRUE(fw6->running());
  // Only 4, already ended, is cleaned up at once; 5 still has a live firmware and must be stopped
  // first.
  EXPECT_EQ(jobs->cleanups, std::vector<std::string>{"4"});
  auto r = read_record("5");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->detached);
  EXPECT_TRUE(r->destroyed_unix_ms.has_value());
  EXPECT_EQ(r->termination, store::Termination::Destroy);

  // 5 is stopped for a destroy: both hooks, then SIGTERM, then its end.
  EXPECT_EQ(jobs->hooks, std::vector<Hook>{Hook::OnDestroy});
  hook_done("5", Hook::OnDestroy);
  hook_done("5", Hook::OnStop);
  EXPECT_EQ(fw5->ended_by(), SIGTERM);
  // The runner's report of signal 15 ends 5, which lets its cleanup run and empties the retired
  // list.
  post({controller::RunnerReport{"5", session::ExitStatus{session::ExitStatus::Signal{15}}}});
  ctl->drain();
  EXPECT_EQ(jobs->cleanups, (std::vector<std::string>{"4", "5"}));
  EXPECT_TRUE(ctl->retired().empty());
  EXPECT_EQ(cur().id, "6");
  EXPECT_TRUE(fw6->running());
}

TEST_F(AdoptTest, DetachedNewestSessionLeavesNoCurrent) {
  write("2", record("2"));
  write_run("2", {2, 2, 2});
  write_exit("2", exit_code(0));
  store::SessionRecord r3 = record("3");
  // Already detached and destroyed, 3 cannot become current even though it is the newest.
  r3.detached = true;
  r3.destroyed_unix_ms = 1'600'000'003'000;
  r3.termination = store::Termination::Destroy;
  write("3", r3);
  write_run("3", {3, 3, 3});
  write_exit("3", exit_signal(15));

  restart();
  EXPECT_EQ(ctl->current(), nullptr);
  EXPECT_FALSE(controller::snapshot(ch)->current.has_value());
  EXPECT_EQ(jobs->cleanups, (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(ctl->retired().empty());
  EXPECT_TRUE(jobs->hooks.empty());
}

// ---- Sessions settled from their files -------------------------------------

// The phase in one comparable line.
std::string describe(const session::Session& s) {
  // An end reads as the status text plus the termination name when one is set, a failure as its
  // message, and any other phase as its public state name.
  if (const auto* ended = std::get_if<session::Ended>(&s.phase)) {
    return "Ended " + session::to_string(ended->status) +
           (ended->termination ? " " + std::string(store::termination_name(*ended->termination))
                               : "");
  }
  if (const auto* failed = std::get_if<session::Failed>(&s.phase)) {
    return "Failed: " + failed->message;
  }
  return std::string(session::state_name(session::public_state(s)));
}

TEST_F(AdoptTest, SessionsWithoutLiveFirmwareSettleFromTheirFiles) {
  // Taken as a firmware that is not running, so adoption must settle each case from the files
  // alone.
  const firmware::FwIdent dead{999999, 1, 999998};
  struct Case {
    std::string name;
    std::function<void()> seed;
    std::string want;  // the phase, or "removed"
    SessionState want_state = SessionState::Stopped;
    // A crash bundle job keeps the session in Stopping, which is why those cases expect that state
    // instead of Stopped.
    bool bundle_job = false;
  };
  const Case cases[] = {
      {"host stop ended cleanly",
       [&] {
         store::SessionRecord r = record("3");
         r.termination = store::Termination::Stop;
         write("3", r);
         write_run("3", dead);
         write_exit("3", exit_signal(15));
       },
       "Ended Signal { signo: 15, core_dumped: false } Stop", SessionState::Stopped, false},
      {"crash with a core dump builds a bundle",
       [&] {
         write("3", record("3"));
         write_run("3", dead);
         write_exit("3", exit_signal(11, true));
       },
       "Ended Signal { signo: 11, core_dumped: true }", SessionState::Stopping, true},
      {"run.json of a firmware that is gone, without exit.json",
       [&] {
         write("3", record("3"));
         write_run("3", dead);
       },
       "Ended Lost", SessionState::Stopping, true},
      {"spawn error",
       [&] {
         write("3", record("3"));
         write_launch("3");
         write_exit("3", spawn_failure("No such file or directory"));
       },
       "Failed: Session with given id: 3 failed starting the firmware: No such file or "
       "directory",
       SessionState::Crashed, false},
      {"created only", [&] { write("3", record("3")); }, "removed"},
      {"no record, firmware gone",
       [&] {
         // "{" does not decode, and a run ident alone for a dead firmware is not enough to rebuild
         // the session.
         testing::write_file(dir_of("3") + "/session.json", "{");
         write_run("3", dead);
       },
       "removed"},
      {"no record, exit.json only",
       [&] {
         write_launch("3");
         write_exit("3", exit_code(1));
       },
       "removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses id 3, so the run tree and recorded jobs are cleared before each seeding.
    std::filesystem::remove_all(tmp.sub("run"));
    jobs->clear();
    c.seed();
    restart();
    if (c.want == "removed") {
      EXPECT_EQ(ctl->current(), nullptr);
      EXPECT_TRUE(ctl->retired().empty());
      EXPECT_FALSE(std::filesystem::exists(dir_of("3")));
      continue;
    }
    ASSERT_NE(ctl->current(), nullptr);
    EXPECT_EQ(describe(cur()), c.want);
    EXPECT_EQ(state(), c.want_state);
    // The end's time is the exit record's, not the restart's.
    if (c.want.starts_with("Ended") && c.want != "Ended Lost") {
      EXPECT_EQ(cur().ended, std::optional<session::WallMs>(kEndedAt));
    }
    EXPECT_EQ(jobs->bundles.size(), c.bundle_job ? 1u : 0u);
    EXPECT_TRUE(jobs->hooks.empty());
    EXPECT_EQ(cur().camera, session::CameraStep::Done);
    // Only an outstanding bundle job may keep the session from being quiescent.
    EXPECT_TRUE(session::quiescent(cur()) || c.bundle_job);
  }
}

TEST_F(AdoptTest, CrashTakesOverTheBundleTheStoreStillHolds) {
  // The bundle's directory name ends in the session id, and 3's crash_bundle file names it below.
  const std::string name = "20240101T000000-3";
  const std::string bundle_dir = tmp.sub("crashes/" + name);
  testing::write_file(bundle_dir + "/core.tar.gz", "archive");
  crashes::BundleSet set;
  set.full = {bundle_dir + "/core.tar.gz", "core.tar.gz", 7, 7};
  testing::write_file(bundle_dir + "/bundle.json", crashes::encode_bundle_set(set));
  auto store =
      crashes::CrashStore::open(tmp.sub("crashes"), 5, std::make_shared<budget::Budget>(1 << 20));
  ASSERT_TRUE(store.has_value());
  crashes = std::move(*store);
  write("3", record("3"));
  write_run("3", {999999, 1, 1});
  write_exit("3", exit_signal(11));
  // With the store holding the named bundle, adoption reuses it instead of building a new one, so
  // the session goes straight to Crashed.
  testing::write_file(dir_of("3") + "/crash_bundle", name);

  restart();
  EXPECT_EQ(state(), SessionState::Crashed);
  EXPECT_TRUE(jobs->bundles.empty());
  ASSERT_NE(cur().crash_bundle, nullptr);
  EXPECT_EQ(cur().crash_bundle->path(), bundle_dir + "/core.tar.gz");
}

// ---- Launches in flight ----------------------------------------------------

TEST_F(AdoptTest, LaunchInFlightSettlesWhenItsRunnerWritesRunJson) {
  // No runner.json: the runner is found by its command line.
  auto runner = Child::runner(dir_of("8"));
  // dir_of("8") is a prefix of dir_of("80"), so this runner checks that the scan matches the
  // directory exactly.
  auto other = Child::runner(dir_of("80"));  // another session's runner
  write("8", record("8"));
  write_launch("8");

  restart();
  EXPECT_EQ(state(), SessionState::Created);
  ASSERT_TRUE(cur().adopted_launch.has_value());
  EXPECT_EQ(cur().adopted_launch->runner,
            (firmware::ProcIdent{static_cast<std::uint32_t>(runner->fw().firmware_pid),
                                 runner->fw().start_ticks}));
  // While the launch is in flight the controller wakes every poll interval to look for the
  // runner's result.
  EXPECT_EQ(ctl->next_wakeup(clock->now()), clock->now() + controller::kAdoptedLaunchPoll);
  EXPECT_TRUE(jobs->launches.empty());
  EXPECT_TRUE(jobs->cameras.empty());

  // 30 s without run.json leaves the launch pending, so the deadline is longer than this.
  advance(30s);
  EXPECT_EQ(state(), SessionState::Created);

  auto fw = Child::firmware();
  write_run("8", fw->fw());
  advance(controller::kAdoptedLaunchPoll);
  EXPECT_EQ(state(), SessionState::Running);
  EXPECT_FALSE(cur().adopted_launch.has_value());
  // Once the launch settles, the wake-up returns to the idle interval.
  EXPECT_EQ(ctl->next_wakeup(clock->now()), clock->now() + controller::kIdleWake);
  ASSERT_EQ(jobs->watches.size(), 1u);
  EXPECT_EQ(jobs->watches[0].fw, fw->fw());
  EXPECT_FALSE(jobs->watches[0].target.expired());
  EXPECT_EQ(budget->used(), 1000u);
  // Adoption leaves the runner alone; only a launch past its deadline has its runner killed.
  EXPECT_TRUE(runner->running());
  EXPECT_TRUE(fw->running());
}

TEST_F(AdoptTest, LaunchInFlightSettlesFromWhatItsRunnerRecorded) {
  const firmware::FwIdent dead{999999, 1, 999998};
  struct Case {
    std::string name;
    std::function<void()> record_outcome;
    std::string want;
  };
  const Case cases[] = {
      // Nothing would ever watch a firmware whose end is already recorded.
      {"run.json and exit.json together",
       [&] {
         write_run("8", dead);
         write_exit("8", exit_code(1));
       },
       "Ended Code(1)"},
      {"spawn error", [&] { write_exit("8", spawn_failure("Exec format error")); },
       "Failed: Session with given id: 8 failed starting the firmware: Exec format error"},
      {"run.json of a firmware already gone", [&] { write_run("8", dead); }, "Ended Lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.sub("run"));
    // A child stands in for the runner, so its record names a live process and the launch stays in
    // flight until the outcome files appear.
    auto runner = Child::firmware();
    write("8", record("8"));
    write_launch("8");
    ASSERT_TRUE(firmware::write_runner_record(dir_of("8"), runner->runner_record()).has_value());
    restart();
    ASSERT_TRUE(cur().adopted_launch.has_value());

    c.record_outcome();
    advance(controller::kAdoptedLaunchPoll);
    EXPECT_EQ(describe(cur()), c.want);
    if (c.want == "Ended Code(1)") {
      EXPECT_EQ(cur().ended, std::optional<session::WallMs>(kEndedAt));
    }
    EXPECT_FALSE(cur().adopted_launch.has_value());
    EXPECT_EQ(ctl->next_wakeup(clock->now()), clock->now() + controller::kIdleWake);
  }
}

TEST_F(AdoptTest, LaunchInFlightWhoseRunnerIsGoneEndsLostAsACrash) {
  auto gone = Child::firmware();
  // The identity is taken before the kill, so the record names a process that no longer exists.
  const firmware::RunnerRecord dead = gone->runner_record();
  gone->kill_and_reap();
  write("8", record("8"));
  write_launch("8");
  ASSERT_TRUE(firmware::write_runner_record(dir_of("8"), dead).has_value());

  restart();
  EXPECT_EQ(describe(cur()), "Ended Lost");
  EXPECT_EQ(state(), SessionState::Stopping);  // while its crash bundle builds
  EXPECT_EQ(jobs->bundle_ids(), std::vector<std::string>{"8"});
  // The bundle's completion moves the lost session from Stopping to Crashed.
  post({controller::JobMessage{
      controller::BundleResult{"8", crashes::BundleHandle{tmp.sub("b"), crashes::BundleSet{}}}}});
  ctl->drain();
  EXPECT_EQ(state(), SessionState::Crashed);
}

TEST_F(AdoptTest, LaunchInFlightPastItsDeadlineKillsTheRunner) {
  auto runner = Child::firmware();
  write("8", record("8"));
  write_launch("8");
  ASSERT_TRUE(firmware::write_runner_record(dir_of("8"), runner->runner_record()).has_value());

  restart();
  // Just short of the deadline the launch is still pending and its runner untouched.
  advance(kAdoptedLaunchDeadline - 100ms);
  EXPECT_EQ(state(), SessionState::Created);
  EXPECT_TRUE(runner->running());

  advance(100ms);
  // Crossing the deadline kills the runner with SIGKILL and ends the session as Lost.
  EXPECT_EQ(runner->ended_by(), SIGKILL);
  EXPECT_EQ(describe(cur()), "Ended Lost");
  EXPECT_FALSE(cur().adopted_launch.has_value());
}

TEST_F(AdoptTest, RetiredLaunchInFlightIsStillPolledAndKillsALateFirmware) {
  // 8's launch is in flight, 9 is newer and already ended: 8 is retired and
  // its firmware, once reported, is stopped for the destroy.
  auto runner = Child::firmware();
  write("8", record("8"));
  write_launch("8");
  ASSERT_TRUE(firmware::write_runner_record(dir_of("8"), runner->runner_record()).has_value());
  write("9", record("9"));
  write_run("9", {9, 9, 9});
  write_exit("9", exit_code(0));

  restart();
  // 9 is newer, so it becomes current even though it has ended, and 8 is retired with its launch
  // still polled.
  EXPECT_EQ(cur().id, "9");
  ASSERT_EQ(ctl->retired().size(), 1u);
  EXPECT_TRUE(ctl->retired()[0].adopted_launch.has_value());

  auto fw = Child::firmware();
  write_run("8", fw->fw());
  advance(controller::kAdoptedLaunchPoll);
  ASSERT_EQ(ctl->retired().size(), 1u);
  EXPECT_FALSE(ctl->retired()[0].adopted_launch.has_value());
  // A firmware reported for a retired launch is stopped for the destroy, with hooks first and
  // SIGTERM after them.
  EXPECT_EQ(jobs->hooks, std::vector<Hook>{Hook::OnDestroy});
  hook_done("8", Hook::OnDestroy);
  hook_done("8", Hook::OnStop);
  EXPECT_EQ(fw->ended_by(), SIGTERM);
}

}  // namespace
}  // namespace gate::adopt
