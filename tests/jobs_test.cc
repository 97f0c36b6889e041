/*
 * Tests the job runner. Each job kind (clean-up, camera step, hook, launch, extraction, bundle,
 * watch) posts exactly one result to the controller inbox, and job threads carry names. A failed
 * thread spawn ends the process with code 101, and process handles signal only the process whose
 * recorded identity still matches. The JobsTest fixture builds a JobSetup around a temporary tree,
 * shared channels, a fake clock and a data budget. Stub systemctl and python3 scripts come first
 * on the PATH and log their calls. A test starts a job on the runner, then next_result pops the
 * inbox. Launch tests need the real gate executable from GATE_BINARY, and the fixture destructor
 * kills the process group of every runner recorded for a remembered session directory.
 */
#include "jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "controller.h"
#include "firmware_proc.h"
#include "firmware_records.h"
#include "firmware_watch.h"
#include "fwcache.h"
#include "session.h"
#include "store.h"
#include "test_util.h"

namespace gate::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using controller::JobResult;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Upper bound on every wait for an inbox message or a readable FIFO; a wait that passes it fails
// the test instead of hanging it.
constexpr auto kResultWait = 30s;

// Only the name is set. kBoard is a single static object so the bundle test can compare the board
// pointer the runner passes on with &kBoard.
board::BoardProfile plain_board() {
  board::BoardProfile b;
  b.name = "test";
  return b;
}
const board::BoardProfile kBoard = plain_board();

// Blocks on its own watchdog FIFO, so it runs until a signal ends it.
constexpr std::string_view kFirmware =
    "#!/bin/sh\n"
    "read x < \"/proc/$$/fd/$VANTIC_GATE_WATCHDOG_FD\"\n";

// Every stub appends "{program} {the argument that names the work}" to $LOG.
// While $HOLD is a FIFO it first signals $STARTED, then waits for the test to
// write to $HOLD, so the job thread stays inside the external program.
constexpr std::string_view kStubBody =
    "if [ -p \"$HOLD\" ]; then echo go > \"$STARTED\"; read x < \"$HOLD\"; fi\n";

// fs::permissions with its default replace option leaves exactly owner read, write and execute, so
// the runner can exec the script.
void make_executable(const fs::path& path, std::string_view script) {
  write_file(path, script);
  fs::permissions(path, fs::perms::owner_all);
}

// The real gate executable, or nothing (and a failure) when ctest did not say.
std::optional<std::string> gate_binary() {
  const char* path = std::getenv("GATE_BINARY");
  // An empty value counts as unset, so the test reports a failure rather than exec'ing an empty
  // path.
  if (path == nullptr || *path == '\0') {
    ADD_FAILURE() << "GATE_BINARY is not set; run through ctest";
    return std::nullopt;
  }
  return std::string(path);
}

// The names of this process's threads as the kernel shows them.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  std::error_code ec;
  // With the error_code overload an unreadable task directory yields no entries and an empty set
  // instead of an exception.
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    // The kernel ends comm with a newline, which is stripped so names compare equal to strings
    // like "qmmf-31"; an unreadable file adds an empty name.
    std::string comm = read_file(task.path() / "comm").value_or("");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.insert(comm);
  }
  return names;
}

// Whether `fd` becomes readable within `limit`.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int r = 0;
  // poll is retried on EINTR with the full limit each time, so the total wait can exceed limit; a
  // timeout (0) or any other error returns false.
  do {
    r = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Kills a session runner's whole process group, the firmware included.
void kill_runner_group(pid_t runner) {
  // The guard keeps kill from reaching the test's own process group (pid 0) or process 1 (pid -1
  // negated).
  if (runner > 0) (void)::kill(-runner, SIGKILL);
}

class JobsTest : public ::testing::Test {
 protected:
  // Each stub logs its basename, $1 and $5. Tracing "systemctl is-active x" with an empty $5 gives
  // "systemctl is-active " with a trailing space, and python3 given "-I ... on_destroy" as $5
  // gives "python3 -I on_destroy".
  JobsTest() {
    fs::create_directories(tmp_.sub("bin"));
    fs::create_directories(session_dir_);
    for (const char* program : {"systemctl", "python3"}) {
      make_executable(
          tmp_.sub("bin") + "/" + program,
          "#!/bin/sh\necho \"$(basename \"$0\") $1 $5\" >> \"$LOG\"\n" + std::string(kStubBody));
    }
  }

  // A launched firmware blocks on its watchdog FIFO until signalled, so without this kill it would
  // outlive the test. Directories without a readable runner.json are skipped.
  ~JobsTest() override {
    for (const std::string& dir : launched_dirs_) {
      if (auto rec = firmware::read_runner_record(dir + "/runner.json")) {
        kill_runner_group(rec->runner_pid);
      }
    }
  }

  // The runner's setup: stubs first on the PATH, short limits, a real cache.
  JobSetup setup(std::string exe = "/nonexistent/gate") {
    auto cfg = std::make_shared<config::Config>();
    cfg->data_dir = tmp_.sub("data");
    cfg->root_dir = tmp_.sub("root");
    cfg->delete_core_after_bundle = false;
    // The four limits get distinct values (1000 to 4000) so the bundle test can tell which config
    // field reached which request field.
    cfg->limits.log_keep_bytes = 1000;
    cfg->limits.log_trim_bytes = 2000;
    cfg->limits.bundle_core_max_bytes = 3000;
    cfg->limits.usb_json_budget_bytes = 4000;
    cfg->limits.command_timeout = 20s;
    cfg->limits.hook_timeout = 20s;
    cfg->limits.hook_on_start_timeout = 20s;
    JobSetup s;
    s.config = cfg;
    s.board = &kBoard;
    s.channels = ch_;
    s.data_budget = data_budget_;
    fwcache::Limits cache_limits;
    // Both cache limits are 1 MiB (1 << 20 = 1048576 bytes), far above the one-file tar the
    // extraction test stages.
    cache_limits.max_package_bytes = 1 << 20;
    cache_limits.extract_max_bytes = 1 << 20;
    s.cache = std::make_shared<fwcache::PackageCache>(cfg->data_dir, "fw", cache_limits,
                                                      data_budget_, clock_);
    // PATH lists the stub directory first, so the runner's systemctl and python3 resolve to the
    // logging stubs. LOG, HOLD and STARTED are the files the stubs read.
    s.context = std::make_shared<const ops::CommandContext>(ops::make_context(
        {"PATH=" + tmp_.sub("bin") + ":/usr/bin:/bin", "LC_ALL=C", "LOG=" + tmp_.sub("stub.log"),
         "HOLD=" + tmp_.sub("hold"), "STARTED=" + tmp_.sub("started")},
        std::move(exe)));
    s.clock = std::make_shared<SystemClock>();
    s.entry_binary = "fw";
    s.watch.grace = 600s;  // the test firmware never bumps its watchdog
    // exit_wait and report_wait are bounds of a few seconds, each below kResultWait, so a stuck
    // launch or watcher ends before the test's own wait does.
    s.watch.exit_wait = 5s;
    s.launch.report_wait = 10s;
    // The default builder always fails. Tests that need bundles replace it before calling
    // make_job_runner.
    s.build_bundle = [](const bundle::BundleRequest&) {
      return std::expected<crashes::BundleHandle, std::string>(std::unexpected("no builder"));
    };
    return s;
  }

  // A package entry directory with the firmware and a hook script.
  std::string package() {
    // The entry lives under the data directory's cache tree. Calling package() again rewrites the
    // same files in place.
    const std::string entry = tmp_.sub("data/fwcache/pkg");
    make_executable(entry + "/fw", kFirmware);
    // The hook script defines only on_stop; the on_destroy case still expects python3 to be
    // invoked, as the stub log shows.
    write_file(entry + "/scripts/custom_scripts.py", "def on_stop():\n  pass\n");
    return entry;
  }

  // The next job result, failing the test when none (or another message) comes.
  std::optional<JobResult> next_result() {
    // A default stop_token never requests a stop, so only the deadline ends this wait. A non-job
    // message is consumed and counted as a failure.
    std::optional<controller::InboxMessage> m =
        ch_.inbox->wait_pop(MonoClock::now() + kResultWait, std::stop_token());
    if (!m) {
      ADD_FAILURE() << "no job result within " << kResultWait.count() << " s";
      return std::nullopt;
    }
    auto* job = std::get_if<controller::JobMessage>(&m->kind);
    if (job == nullptr) {
      ADD_FAILURE() << "a message other than a job result";
      return std::nullopt;
    }
    return std::move(job->result);
  }

  std::vector<std::string> stub_calls() const {
    // A missing log gives an empty list, which is what cases expecting no stub calls compare
    // against.
    return testing::split_lines(read_file(tmp_.sub("stub.log")).value_or(""));
  }

  void remember_launch(const std::string& dir) { launched_dirs_.push_back(dir); }

  TempDir tmp_;
  // Members initialise in declaration order, so tmp_ exists before session_dir_ uses it.
  std::string session_dir_ = tmp_.sub("run/sessions/7");
  controller::Channels ch_ = controller::make_channels();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // A 16 MiB budget (1 << 24 = 16777216 bytes) is shared by the cache and the runner. The bundle
  // test checks that this same pointer reaches the builder.
  std::shared_ptr<budget::Budget> data_budget_ = std::make_shared<budget::Budget>(1 << 24);
  std::vector<std::string> launched_dirs_;
};

template <typename T>
const T* as(const std::optional<JobResult>& r) {
  return r ? std::get_if<T>(&*r) : nullptr;
}

// Four events go in and are popped back in posting order. Signal 9 becomes Signal{9, false}, while
// both a missing exit record and a record with a spawn error become Lost.
TEST(JobsWatch, ReportCarriesTheExitStatusToTheController) {
  auto inbox = std::make_shared<controller::Inbox>();
  firmware::WatchCallback cb = report_to(inbox, "7");
  firmware::ExitRecord killed;
  killed.signal = 9;
  firmware::ExitRecord never_started;
  never_started.spawn_error = "boom";
  cb(firmware::WatchEvent{firmware::WatchdogSilent{}});
  cb(firmware::WatchEvent{firmware::FirmwareEnded{killed}});
  cb(firmware::WatchEvent{firmware::FirmwareEnded{std::nullopt}});
  cb(firmware::WatchEvent{firmware::FirmwareEnded{never_started}});
  using session::ExitStatus;
  const std::vector<std::variant<ExitStatus, controller::WatchdogExpiry>> want = {
      controller::WatchdogExpiry{}, ExitStatus{ExitStatus::Signal{9, false}},
      ExitStatus{ExitStatus::Lost{}}, ExitStatus{ExitStatus::Lost{}}};
  for (const auto& w : want) {
    std::optional<controller::InboxMessage> m = inbox->try_pop();
    ASSERT_TRUE(m);
    const auto* report = std::get_if<controller::RunnerReport>(&m->kind);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->id, "7");
    EXPECT_EQ(report->report, w);
  }
}

// One runner serves every case in turn. Each case waits for its own result before the next starts,
// and the stub log is removed first, so the logged calls belong to that case alone.
TEST_F(JobsTest, EachJobPostsOneResultForItsSession) {
  auto runner = make_job_runner(setup());
  const std::string entry = package();
  // session.json gives the clean-up case real content under session_dir_ to delete.
  write_file(session_dir_ + "/session.json", "{}");
  struct Case {
    const char* name;
    std::function<void(controller::JobRunner&)> start;
    std::function<void(const std::optional<JobResult>&)> check;
    std::vector<std::string> calls;  // of the stubs
  };
  const Case cases[] = {
      {"clean-up removes the session directory",
       [&](controller::JobRunner& r) {
         r.clean_up({"7", session_dir_});
       },
       [&](const std::optional<JobResult>& got) {
         const auto* done = as<controller::CleanupResult>(got);
         ASSERT_NE(done, nullptr);
         EXPECT_EQ(done->id, "7");
         EXPECT_FALSE(fs::exists(session_dir_));
       },
       {}},
      {"camera step asks the camera service",
       [&](controller::JobRunner& r) {
         // The only expected stub call is the is-active query, with a trailing space because the
         // stub's $5 is empty.
         r.camera_step({"8", true});
       },
       [&](const std::optional<JobResult>& got) {
         const auto* done = as<controller::CameraResult>(got);
         ASSERT_NE(done, nullptr);
         EXPECT_EQ(done->id, "8");
       },
       {"systemctl is-active "}},
      {"hook without a package runs nothing and still completes",
       [&](controller::JobRunner& r) {
         // With no package the hook has nothing to run, yet a HookResult must still arrive with
         // the id and the hook kind.
         r.run_hook({"9", session::Hook::OnStop, std::nullopt, tmp_.sub("run/sessions/9"),
                     store::Transport::Http});
       },
       [&](const std::optional<JobResult>& got) {
         const auto* done = as<controller::HookResult>(got);
         ASSERT_NE(done, nullptr);
         EXPECT_EQ(done->id, "9");
         EXPECT_EQ(done->hook, session::Hook::OnStop);
       },
       {}},
      {"hook with a package runs it",
       [&](controller::JobRunner& r) {
         fs::create_directories(tmp_.sub("run/sessions/10"));
         // The session directory is created first; the expected log line shows the stub invoked
         // with -I and the hook name as its fifth argument.
         r.run_hook({"10", session::Hook::OnDestroy, entry, tmp_.sub("run/sessions/10"),
                     store::Transport::Usb});
       },
       [&](const std::optional<JobResult>& got) {
         const auto* done = as<controller::HookResult>(got);
         ASSERT_NE(done, nullptr);
         EXPECT_EQ(done->id, "10");
         EXPECT_EQ(done->hook, session::Hook::OnDestroy);
       },
       {"python3 -I on_destroy"}},
      {"launch without a package fails with the entry text",
       [&](controller::JobRunner& r) {
         // Without an entry directory the launch fails at once with the entry-point error, before
         // any stub or executable runs.
         r.launch({"11", tmp_.sub("run/sessions/11"), std::nullopt, {}, store::Transport::Http});
       },
       [&](const std::optional<JobResult>& got) {
         const auto* done = as<controller::LaunchResult>(got);
         ASSERT_NE(done, nullptr);
         EXPECT_EQ(done->id, "11");
         ASSERT_FALSE(done->result.has_value());
         EXPECT_EQ(done->result.error(), session::errors::entry_point_missing());
       },
       {}},
      {"extraction without a staged upload reports the extractor's error",
       [&](controller::JobRunner& r) {
         // No staged file is set, so extraction reports BadPackage. The generation (4) is echoed
         // so the controller can match the result to its request.
         controller::ExtractJob job;
         job.id = "12";
         job.generation = 4;
         job.cancel = session::make_cancel_flag();
         r.extract(std::move(job));
       },
       [&](const std::optional<JobResult>& got) {
         const auto* done = as<controller::ExtractResult>(got);
         ASSERT_NE(done, nullptr);
         EXPECT_EQ(done->id, "12");
         EXPECT_EQ(done->generation, 4u);
         ASSERT_FALSE(done->result.has_value());
         EXPECT_EQ(done->result.error().log_form, "BadPackage(\"no staged package to extract\")");
         EXPECT_EQ(done->result.error().message, "no staged package to extract");
       },
       {}},
  };
  // Sequential on purpose: next_result blocks until this case's result arrives, so results cannot
  // interleave between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tmp_.sub("stub.log"));
    c.start(*runner);
    c.check(next_result());
    EXPECT_EQ(stub_calls(), c.calls);
  }
  // Exactly one result each: nothing else arrived meanwhile.
  EXPECT_EQ(ch_.inbox->size(), 0u);
}

// A real tar of one file is staged in the cache under session 7, then extracted through the
// runner. The result's entry directory is the cache directory for that checksum and holds the
// extracted fw.
TEST_F(JobsTest, ExtractionPublishesTheUploadAndLeasesIt) {
  JobSetup s = setup();
  auto cache = s.cache;
  auto runner = make_job_runner(std::move(s));

  const std::string src = tmp_.sub("src");
  write_file(src + "/fw", "#!/bin/sh\n");
  // This uses the test process's own command context rather than the runner's, so tar comes from
  // the system PATH and not the stub directory.
  ops::Command tar = ops::board_command(ops::current_context(), "tar");
  tar.args = {"cf", tmp_.sub("pkg.tar"), "-C", src, "."};
  auto packed = ops::run_command(tar, 30s, {}, {});
  ASSERT_TRUE(packed.has_value() && packed->code == 0);
  const std::string bytes = read_file(tmp_.sub("pkg.tar")).value_or("");
  fwcache::MemorySource source(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // receive_package reads the archive from memory and returns the staged file and its checksum
  // that the extract job consumes.
  auto staged = fwcache::receive_package(*cache, "7", source, std::nullopt, {});
  ASSERT_TRUE(staged.has_value()) << staged.error();

  controller::ExtractJob job;
  job.id = "7";
  job.dir = session_dir_;
  job.staged = std::move(staged->file);
  job.checksum = staged->checksum;
  job.cancel = session::make_cancel_flag();
  job.generation = 2;
  runner->extract(std::move(job));

  std::optional<JobResult> got = next_result();
  const auto* done = as<controller::ExtractResult>(got);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->id, "7");
  EXPECT_EQ(done->generation, 2u);
  ASSERT_TRUE(done->result.has_value()) << done->result.error().log_form;
  EXPECT_EQ((*done->result)->entry_dir(), cache->entry_dir(staged->checksum));
  EXPECT_TRUE(fs::is_regular_file(cache->entry_dir(staged->checksum) + "/fw"));
}

TEST_F(JobsTest, BundleJobHandsTheBuilderTheSessionAndSettings) {
  JobSetup s = setup();
  std::mutex mu;
  std::vector<bundle::BundleRequest> seen;
  // The builder runs on a job thread, so it records requests under mu. A request wanting a core
  // succeeds with dir /bundles/<id>; any other fails with kNoRoom.
  s.build_bundle =
      [&](const bundle::BundleRequest& r) -> std::expected<crashes::BundleHandle, std::string> {
    std::scoped_lock lock(mu);
    seen.push_back(r);
    if (r.want_core) return crashes::BundleHandle{.dir = "/bundles/" + r.session_id, .set = {}};
    return std::unexpected(std::string(bundle::kNoRoom));
  };
  auto runner = make_job_runner(std::move(s));
  auto cancel = session::make_cancel_flag();

  // The first FwIdent field reaches the request as pid 4242. The name and the start time in Unix
  // milliseconds pass through unchanged.
  runner->build_bundle({"7", session_dir_, "/pkg/dir", cancel, firmware::FwIdent{4242, 55, 4200},
                        "cam/one", 1'700'000'123'456});
  std::optional<JobResult> got = next_result();
  const auto* done = as<controller::BundleResult>(got);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->id, "7");
  ASSERT_TRUE(done->result.has_value());
  EXPECT_EQ(done->result->dir, "/bundles/7");

  // With no firmware identity, name or start time the request gets want_core false, pid 0, no name
  // and start 0.
  runner->build_bundle({"8", tmp_.sub("run/sessions/8"), tmp_.sub("run/sessions/8"), cancel,
                        std::nullopt, std::nullopt, std::nullopt});
  got = next_result();
  done = as<controller::BundleResult>(got);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->id, "8");
  EXPECT_EQ(done->result, std::unexpected(std::string(bundle::kNoRoom)));

  // Both results have arrived, and the lock orders these reads after the builder's writes on the
  // job thread.
  std::scoped_lock lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  const bundle::BundleRequest& r = seen[0];
  EXPECT_TRUE(r.want_core);
  EXPECT_EQ(r.pid, 4242u);
  EXPECT_EQ(r.session_id, "7");
  EXPECT_EQ(r.session_dir, session_dir_);
  EXPECT_EQ(r.cwd, "/pkg/dir");
  EXPECT_EQ(r.root, tmp_.sub("root"));
  EXPECT_EQ(r.name, "cam/one");
  EXPECT_EQ(r.started_unix_ms, 1'700'000'123'456);
  EXPECT_EQ(r.log_keep, 1000u);
  EXPECT_EQ(r.core_max, 3000u);
  EXPECT_EQ(r.usb_budget, 4000u);
  EXPECT_FALSE(r.delete_core);
  EXPECT_EQ(r.command_timeout, 20s);
  EXPECT_EQ(r.cancel, cancel);
  EXPECT_EQ(r.budget, data_budget_);
  EXPECT_EQ(r.board, &kBoard);
  EXPECT_NE(r.context, nullptr);
  // A session whose firmware never started has no core to look for.
  EXPECT_FALSE(seen[1].want_core);
  EXPECT_EQ(seen[1].pid, 0u);
  EXPECT_EQ(seen[1].name, std::nullopt);
  EXPECT_EQ(seen[1].started_unix_ms, 0);
}

// The job threads carry the job name and the session id while they work.
TEST_F(JobsTest, JobThreadsAreNamedAfterTheirJobAndSession) {
  // With these FIFOs present each stub signals "started", then blocks reading "hold" until the
  // test writes to it.
  ASSERT_EQ(::mkfifo(tmp_.sub("hold").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(tmp_.sub("started").c_str(), 0600), 0);
  const std::string entry = package();
  auto runner = make_job_runner(setup());
  struct Case {
    const char* name;
    std::function<void()> start;
    std::string comm;
  };
  const Case cases[] = {
      // An inactive service needs no stop, so the stub runs once.
      {"camera",
       [&] {
         // With the service reported inactive no stop is needed, so the stub runs once and one
         // release suffices.
         runner->camera_step({"31", true});
       },
       "qmmf-31"},
      {"on_stop",
       [&] {
         runner->run_hook(
             {"32", session::Hook::OnStop, entry, session_dir_, store::Transport::Http});
       },
       "on_stop-32"},
      {"on_destroy",
       [&] {
         runner->run_hook(
             {"33", session::Hook::OnDestroy, entry, session_dir_, store::Transport::Http});
       },
       "on_destroy-33"},
      // The on_start hook holds the launch; the runner then fails to start.
      {"launch",
       [&] {
         runner->launch({"34", session_dir_, entry, {}, store::Transport::Http});
       },
       "launch-34"},
      // The kernel keeps 15 bytes of the name.
      {"long id",
       [&] {
         // "qmmf-" takes 5 of the 15 kept bytes, so only the first 10 digits of the id survive in
         // the thread name.
         runner->camera_step({"123456789012345", true});
       },
       "qmmf-1234567890"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-blocking read open of a FIFO succeeds without a writer. It is opened before the job
    // starts so the stub's write end finds a reader, and it is reopened for each case.
    UniqueFd started(::open(tmp_.sub("started").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(started.valid());
    c.start();
    // Once "started" is readable the stub is blocked on "hold", so the job thread is still running
    // and still named.
    ASSERT_TRUE(readable_within(started.get(), kResultWait)) << "the stub never ran";
    EXPECT_TRUE(thread_names().contains(c.comm));
    {
      // Releases the stub; opening blocks until the stub opens its end.
      UniqueFd hold(::open(tmp_.sub("hold").c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(hold.valid());
      ASSERT_EQ(::write(hold.get(), "\n", 1), 1);
    }
    // Releasing the stub lets the job finish and post its single result, which also clears the
    // inbox for the next case.
    EXPECT_TRUE(next_result().has_value());
  }
}

TEST_F(JobsTest, LaunchGivesAHandleThatSignalsAndAWatcherThatReportsTheExit) {
  std::optional<std::string> gate = gate_binary();
  if (!gate) return;
  const std::string entry = package();
  // The real gate executable is needed here because the launch starts an actual session runner.
  auto runner = make_job_runner(setup(*gate));
  // The directory is remembered before launching, so the destructor kills the runner group even if
  // an assertion below returns early.
  remember_launch(session_dir_);

  runner->launch({"7", session_dir_, entry, {}, store::Transport::Usb});
  std::optional<JobResult> got = next_result();
  auto* done = got ? std::get_if<controller::LaunchResult>(&*got) : nullptr;
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->id, "7");
  ASSERT_TRUE(done->result.has_value()) << done->result.error();
  controller::LaunchedFirmware& launched = *done->result;
  EXPECT_GT(launched.fw.firmware_pid, 0);
  ASSERT_NE(launched.process, nullptr);
  EXPECT_TRUE(launched.process->alive());
  EXPECT_FALSE(launched.process->dumping_core());
  // watch_target hands out a weak reference; locking it is needed to inspect the target.
  std::shared_ptr<firmware::WatchTarget> target = launched.process->watch_target().lock();
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->fw(), launched.fw);
  ASSERT_NE(target->firmware(), nullptr);
  EXPECT_TRUE(target->firmware()->has_pidfd());
  auto spec = firmware::read_launch_spec(session_dir_ + "/launch.json");
  ASSERT_TRUE(spec.has_value());
  // The Usb transport shows up in the recorded launch spec as this environment variable set to
  // "1".
  EXPECT_EQ(spec->env["VANTIC_GATE_USB_CONNECTION"], "1");
  target.reset();  // the controller's handle stays the only strong reference

  // The watcher gets the weak reference. After SIGTERM it posts a RunnerReport whose status is
  // Signal{SIGTERM, false}, and the handle then reports the process dead.
  runner->watch({"7", session_dir_, launched.fw, launched.process->watch_target()});
  ASSERT_TRUE(launched.process->signal(session::Sig::Term).has_value());
  std::optional<controller::InboxMessage> m =
      ch_.inbox->wait_pop(MonoClock::now() + kResultWait, std::stop_token());
  ASSERT_TRUE(m.has_value());
  const auto* report = std::get_if<controller::RunnerReport>(&m->kind);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->id, "7");
  const auto* status = std::get_if<session::ExitStatus>(&report->report);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(*status, (session::ExitStatus{session::ExitStatus::Signal{SIGTERM, false}}));
  EXPECT_FALSE(launched.process->alive());
}

TEST_F(JobsTest, WatchOfADroppedTargetStartsNothing) {
  JobSetup s = setup();
  std::vector<std::string> started;  // the sessions whose watcher was started
  // The replaced start_watcher only records ids. Reading started right after watch relies on it
  // being called before watch returns.
  s.start_watcher = [&started](firmware::WatchInputs in) -> Status {
    started.push_back(in.id);
    return {};
  };
  auto runner = make_job_runner(std::move(s));
  const firmware::FwIdent fw{1, 1, 1};
  // An empty weak reference means the target is gone, so no watcher starts and nothing is posted.
  runner->watch({"7", session_dir_, fw, {}});
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(ch_.inbox->size(), 0u);

  // The same job with a live target starts its watcher.
  auto target = std::make_shared<firmware::WatchTarget>(fw, nullptr, std::nullopt);
  runner->watch({"8", session_dir_, fw, target});
  EXPECT_EQ(started, std::vector<std::string>{"8"});
}

// Takes thread creation away from this process: as an unprivileged user with
// a process limit of 0, clone fails with EAGAIN. Death test children only.
void forbid_new_threads() {
  // setgid comes before setuid because a process that has dropped its uid can no longer change its
  // gid. Exit code 3 makes a failed setup fail the death test rather than match code 101.
  const rlimit none{0, 0};
  if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) {
    std::_Exit(3);
  }
}

// The main thread during adoption calls the runner too, outside any guard.
TEST_F(JobsTest, JobOrWatcherThreadThatCannotStartEndsTheGateWith101) {
  // The threadsafe style re-executes the test binary for each death test, so the child starts
  // without the parent's runner threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto runner = make_job_runner(setup());
  // The target is made before the death blocks; inside them only the spawn of the job or watcher
  // thread is expected to fail.
  auto target = firmware::make_watch_target(firmware::FwIdent{1, 1, 1}, std::nullopt, {});
  EXPECT_EXIT(
      {
        forbid_new_threads();
        runner->clean_up({"7", session_dir_});
      },
      ::testing::ExitedWithCode(101),
      "^<3>vantic_gate::log: spawn a job thread: Resource temporarily unavailable \\(os error "
      "11\\)\n$");
  EXPECT_EXIT(
      {
        forbid_new_threads();
        runner->watch({"7", session_dir_, firmware::FwIdent{1, 1, 1}, target});
      },
      ::testing::ExitedWithCode(101),
      "^<3>vantic_gate::log: spawn watcher thread: Resource temporarily unavailable \\(os "
      "error 11\\)\n$");
}

// ---- Watched process ---------------------------------------------------------

// A child of the test that waits until killed, and the identity to address it.
struct Child {
  // The forked child sleeps in pause until a signal ends it. pid stays -1 if fork fails, which the
  // destructor checks before it kills and reaps.
  Child() {
    pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Child() {
    if (pid > 0) {
      (void)::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
  }
  firmware::FwIdent ident(std::uint64_t start_ticks) const {
    return firmware::FwIdent{pid, start_ticks, 0};
  }
  // Returns 0 when the child's stat cannot be read.
  std::uint64_t start_ticks() const {
    auto st = firmware::read_proc_stat(static_cast<std::uint32_t>(pid));
    return st ? st->start_ticks : 0;
  }
  pid_t pid = -1;
};

bool is_zombie(pid_t pid) {
  auto st = firmware::read_proc_stat(static_cast<std::uint32_t>(pid));
  // An unreadable stat counts as not a zombie.
  return st && st->zombie;
}

// The wrong-start case adds 1 to the real start ticks. The handle then reports the process dead
// and its signal still succeeds, yet the child must stay untouched.
TEST(JobsWatchedProcess, SignalsOnlyTheProcessWithTheRecordedStartTime) {
  struct Case {
    const char* name;
    bool pidfd;
    bool right_start;
    bool killed;
  };
  const Case cases[] = {
      {"attached through a pidfd", true, true, true},
      {"without pidfds, by the recorded identity", false, true, true},
      {"a replaced process is left alone", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child;
    ASSERT_GT(child.pid, 0);
    const std::uint64_t ticks = child.start_ticks() + (c.right_start ? 0 : 1);
    const firmware::ProcFs proc{.root = "/proc", .pidfd = c.pidfd};
    auto handle = firmware::make_process_handle(
        firmware::make_watch_target(child.ident(ticks), std::nullopt, proc), proc);
    EXPECT_EQ(handle->alive(), c.right_start);
    ASSERT_TRUE(handle->signal(session::Sig::Kill).has_value());
    if (c.killed) {
      siginfo_t info{};
      // WNOWAIT checks the exit without reaping it, so Child's destructor can still waitpid the
      // child.
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT), 0);
      EXPECT_EQ(info.si_status, SIGKILL);
      EXPECT_FALSE(handle->alive());
    } else {
      EXPECT_FALSE(is_zombie(child.pid));
    }
  }
}

TEST(JobsWatchedProcess, DroppingTheHandleReapsAnEndedRunner) {
  // The child exits at once. WNOWAIT waits for that exit but leaves it unreaped, so the process
  // stays a zombie until someone reaps it.
  const pid_t runner = ::fork();
  if (runner == 0) ::_exit(0);
  ASSERT_GT(runner, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(runner), &info, WEXITED | WNOWAIT), 0);
  ASSERT_TRUE(is_zombie(runner));

  firmware::make_process_handle(
      firmware::make_watch_target(firmware::FwIdent{0, 0, runner}, runner, firmware::ProcFs{}))
      .reset();
  // ECHILD shows the runner was already reaped, which here can only have happened when the handle
  // was destroyed.
  EXPECT_EQ(::waitpid(runner, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// ---- With the controller -----------------------------------------------------

class FixedCache final : public session::PackageLookup {
 public:
  // Every lease request yields null.
  std::unique_ptr<session::PackageLease> lease(const session::Checksum&) override {
    return nullptr;
  }
  std::string entry_dir(const session::Checksum&) const override { return "/nowhere"; }
};

// The controller starts with no sessions. Once it drains a successful launch result for session 7,
// it must kill that firmware and leave the runner to be reaped, with SIGKILL recorded in
// exit.json.
TEST_F(JobsTest, ControllerKillsTheFirmwareOfALaunchWhoseSessionIsGone) {
  std::optional<std::string> gate = gate_binary();
  if (!gate) return;
  const std::string entry = package();
  auto runner = make_job_runner(setup(*gate));
  controller::Setup cs;
  cs.runtime_dir = tmp_.sub("run");
  cs.clock = clock_;
  cs.time_origin = clock_->now();
  cs.cache = std::make_shared<FixedCache>();
  cs.jobs = runner;
  controller::Controller ctl(std::move(cs), ch_);
  remember_launch(session_dir_);

  // Session 7 is unknown to the controller: it was deleted while the firmware
  // started.
  runner->launch({"7", session_dir_, entry, {}, store::Transport::Http});
  std::optional<JobResult> got = next_result();
  auto* done = got ? std::get_if<controller::LaunchResult>(&*got) : nullptr;
  ASSERT_NE(done, nullptr);
  ASSERT_TRUE(done->result.has_value()) << done->result.error();
  const firmware::FwIdent fw = done->result->fw;
  // Attaching to the firmware's pidfd before the controller acts lets the test detect its exit
  // without polling /proc.
  auto firmware = firmware::attach(
      firmware::ProcIdent{static_cast<std::uint32_t>(fw.firmware_pid), fw.start_ticks});
  ASSERT_TRUE(firmware.has_value());
  ASSERT_TRUE(firmware->has_pidfd());
  // A pidfd on the runner becomes readable when the runner exits, even if this process has not yet
  // reaped it.
  UniqueFd runner_fd(static_cast<int>(::syscall(SYS_pidfd_open, fw.runner_pid, 0U)));
  ASSERT_TRUE(runner_fd.valid());

  // next_result consumed the launch result, so it is reposted for the controller to handle as if
  // the job had just posted it.
  ASSERT_TRUE(ch_.inbox->post(controller::InboxMessage{controller::JobMessage{std::move(*got)}}));
  ctl.drain();
  // No session was adopted from the orphaned launch.
  EXPECT_EQ(ctl.current(), nullptr);

  ASSERT_TRUE(readable_within(firmware->pidfd(), kResultWait)) << "the firmware still runs";
  siginfo_t info{};
  ASSERT_TRUE(readable_within(runner_fd.get(), kResultWait)) << "the runner still runs";
  // The runner is this process's child: something must reap it. The reaper
  // runs on its own thread, so its reap is awaited without sleeping.
  const MonoTime deadline = MonoClock::now() + 10s;
  bool reaped = false;
  while (!reaped && MonoClock::now() < deadline) {
    // waitid with WNOHANG returns 0 while the child still exists and fails with ECHILD only after
    // another thread has reaped it.
    reaped = ::waitid(P_PID, static_cast<id_t>(fw.runner_pid), &info,
                      WEXITED | WNOHANG | WNOWAIT) != 0 &&
             errno == ECHILD;
    if (!reaped) std::this_thread::yield();
  }
  EXPECT_TRUE(reaped) << "the session runner was left a zombie";
  auto exit = firmware::read_exit_record(session_dir_ + "/exit.json");
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGKILL);
}

}  // namespace
}  // namespace gate::jobs
