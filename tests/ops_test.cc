/*
 * Tests the command runner and the board operations built on it. test_context, shell and
 * write_stub build commands whose PATH starts with a per-test bin directory, where stubs record
 * their calls in a `calls` file. make_context's filtering and ordering of the environment are
 * tested, as is the state a child starts in: environment, stdin, process group, signal mask and
 * dispositions, and inherited descriptors. Further tests cover streaming and tail capture, output
 * redirection, and outcomes for exits, signals, time limits and stopping checks, under both pidfd
 * waiting and polling. The rest covers start failures, bundle commands with cancellation, camera
 * service toggling through systemctl, and the hailo runtime scan with its read window.
 */
#include "ops.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "log.h"
#include "test_util.h"

namespace gate::ops {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

using gate::testing::LevelGuard;

// A context whose PATH starts with the test's own bin directory. `system_path`
// adds the usual directories behind it; service tests leave them out so that
// the machine's own service tools can never run.
CommandContext test_context(const testing::TempDir& dir, bool system_path) {
  // The bin directory must exist before stubs are written into it and before it appears on the
  // PATH.
  std::filesystem::create_directories(dir.path() / "bin");
  std::string path = dir.sub("bin");
  if (system_path) path += ":/usr/bin:/bin";
  // LC_ALL=C keeps locale-dependent output, such as sort's order and error texts, the same from
  // machine to machine.
  return make_context({"PATH=" + path, "LC_ALL=C"}, "/nonexistent/gate");
}

Command shell(const CommandContext& context, std::string script) {
  Command c = board_command(context, "sh");
  // The arguments are replaced, so any pushed after the script become the shell's $0, $1 and so
  // on, as run_outcome_cases uses.
  c.args = {"-c", std::move(script)};
  return c;
}

// A stub program that appends its arguments to `calls` and runs `body`.
void write_stub(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  const std::filesystem::path file = dir.path() / "bin" / name;
  // Every call appends "name args" to `calls`, so a test can check exactly which invocations
  // happened.
  testing::write_file(
      file, "#!/bin/sh\necho \"" + name + " $*\" >> '" + dir.sub("calls") + "'\n" + body + "\n");
  ::chmod(file.c_str(), 0755);
}

TEST(OpsContext, KeepsValidUtf8PairsOrderedByNameFirstWins) {
  // Entries are kept only when valid UTF-8 with a non-empty name before '=': "\xff", "\xfe",
  // NOEQUALS and "=empty" are dropped. The first ALPHA wins, a value may contain '=', MID keeps an
  // empty value, and the result is sorted by name.
  const CommandContext c = make_context(
      {"ZED=1", "ALPHA=a=b", "BAD=\xff", "\xfe=x", "NOEQUALS", "=empty", "ALPHA=second", "MID="},
      "/usr/bin/gate");
  const EnvVars want = {{"ALPHA", "a=b"}, {"MID", ""}, {"ZED", "1"}};
  EXPECT_EQ(c.env, want);
  EXPECT_EQ(c.exe, "/usr/bin/gate");

  EnvVars env = c.env;
  // set_env keeps the sorted order, inserting BETA between ALPHA and MID and replacing ZED's value
  // in place.
  set_env(env, "BETA", "2");
  set_env(env, "ZED", "3");
  const EnvVars want_set = {{"ALPHA", "a=b"}, {"BETA", "2"}, {"MID", ""}, {"ZED", "3"}};
  EXPECT_EQ(env, want_set);
}

TEST(OpsContext, CurrentContextNamesThisExecutable) {
  const CommandContext c = current_context();
  EXPECT_TRUE(std::filesystem::equivalent(c.exe, "/proc/self/exe"));
  EXPECT_TRUE(std::is_sorted(c.env.begin(), c.env.end()));
}

// `env | sort` shows EXTRA, LC_ALL and PATH in order, and GATE_TEST_LEAK set in the test process
// must not appear. `read` returning 1 shows stdin at end of input. Field 5 of /proc/$$/stat is the
// process group id, so group=1 means the shell leads its own group. pwd shows cwd was applied.
TEST(OpsRun, CommandSeesExactlyItsEnvironmentNullStdinAndItsOwnGroup) {
  testing::TempDir dir;
  testing::ScopedEnv leak("GATE_TEST_LEAK", "from the gate");
  Command c = shell(test_context(dir, true),
                    "env | sort; read line; echo \"read=$?\"; "
                    "set -- $(cut -d' ' -f5 /proc/$$/stat); echo \"group=$(( $1 == $$ ))\"; pwd");
  set_env(c.env, "EXTRA", "1");
  c.cwd = dir.sub("bin");
  c.stdout_to = Stdio::Pipe;
  auto got = capture(c, milliseconds(5000), kKeepDefault);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->outcome.code, 0);
  // sh adds PWD (and may add SHLVL) itself; everything else comes from the command.
  EXPECT_THAT(got->output, HasSubstr("EXTRA=1\nLC_ALL=C\nPATH=" + dir.sub("bin") + ":"));
  EXPECT_THAT(got->output, Not(HasSubstr("GATE_TEST_LEAK")));
  EXPECT_THAT(got->output, HasSubstr("read=1\n"));  // end of input at once
  EXPECT_THAT(got->output, HasSubstr("group=1\n"));
  EXPECT_THAT(got->output, HasSubstr("\n" + dir.sub("bin") + "\n"));
}

TEST(OpsRun, ChildStartsWithEmptyMaskDefaultSigpipeAndNoInheritedPipes) {
  testing::TempDir dir;
  // The gate ignores SIGPIPE (and may be started with SIGHUP ignored) and its
  // threads block signals; none of that may reach a command.
  struct sigaction ignore {};
  // Dispositions and mask are saved here and restored before the assertions below, so a failed
  // assertion cannot leave them changed for later tests.
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_pipe {};
  struct sigaction saved_hup {};
  ::sigaction(SIGPIPE, &ignore, &saved_pipe);
  ::sigaction(SIGHUP, &ignore, &saved_hup);
  sigset_t block, saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &saved_mask);

  Command c = board_command(test_context(dir, true), "grep");
  // grep reads its own status, so SigBlk and SigIgn show the state the child started with.
  c.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  c.stdout_to = Stdio::Pipe;
  c.stderr_to = Stdio::Pipe;
  auto sig = capture(c, milliseconds(5000), kKeepDefault);

  // Descriptors of the child beyond the ones this process hands on anyway.
  std::set<std::string> inheritable = {"0", "1", "2"};
  // Descriptors here without FD_CLOEXEC would reach any child anyway, so they are not counted
  // against the runner.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename());
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inheritable.insert(e.path().filename());
  }
  Command ls = board_command(test_context(dir, true), "ls");
  ls.args = {"/proc/self/fd"};
  ls.stdout_to = Stdio::Pipe;
  ls.stderr_to = Stdio::Pipe;
  auto fds = capture(ls, milliseconds(5000), kKeepDefault);

  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ::sigaction(SIGHUP, &saved_hup, nullptr);

  ASSERT_TRUE(sig) << sig.error().message;
  ASSERT_THAT(sig->output, ::testing::StartsWith("SigBlk:\t0000000000000000\nSigIgn:\t"));
  // Signals 1 to 31 are bits 0 to 30. The C library's spawn leaves its own two
  // internal real-time signals ignored, which no command relies on.
  const unsigned long long ignored =
      std::stoull(sig->output.substr(sig->output.rfind('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << sig->output;
  ASSERT_TRUE(fds) << fds.error().message;
  int extra = 0;
  std::size_t start = 0;
  // Each line of ls's listing that is not an inheritable descriptor counts as extra. ls's own open
  // of the directory may account for one.
  while (start < fds->output.size()) {
    const std::size_t end = fds->output.find('\n', start);
    if (inheritable.count(fds->output.substr(start, end - start)) == 0) ++extra;
    start = end + 1;
  }
  EXPECT_LE(extra, 1) << "only ls's own directory descriptor may be new:\n" << fds->output;
}

TEST(OpsRun, StreamsAllOutputAndCaptureKeepsExactlyTheTail) {
  testing::TempDir dir;
  const CommandContext context = test_context(dir, true);
  // seq writes about 10.4 MB; the pipe holds 64 KiB, so this only ends within
  // the limit when the runner reads while the command runs.
  std::string expected;
  // The expected text is seq's complete output, so each capture can be compared with its exact
  // tail.
  for (int i = 1; i <= 1'500'000; ++i) {
    expected += std::to_string(i);
    expected += '\n';
  }
  Command seq = board_command(context, "seq");
  seq.args = {"1", "1500000"};
  seq.stdout_to = Stdio::Pipe;

  struct Case {
    const char* name;
    std::size_t keep;
  };
  for (const Case& c : {Case{"default keep", kKeepDefault}, Case{"keep 1000", 1000},
                        Case{"keep more than the output", 16 * 1024 * 1024}}) {
    SCOPED_TRACE(c.name);
    // Each capture must hold min(keep, total) bytes, and they must be the last ones. A keep of 16
    // MiB is larger than the output and yields all of it.
    auto got = capture(seq, milliseconds(10000), c.keep);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->outcome.code, 0);
    const std::size_t n = std::min(c.keep, expected.size());
    ASSERT_EQ(got->output.size(), n);
    // EXPECT_TRUE with == reports a mismatch without printing multi-megabyte strings.
    EXPECT_TRUE(got->output == std::string_view(expected).substr(expected.size() - n));
  }

  // Both pipes reach the sink.
  Command both = shell(context, "echo out; echo err >&2");
  both.stdout_to = Stdio::Pipe;
  both.stderr_to = Stdio::Pipe;
  std::string seen;
  // run_command hands each piped chunk to the sink and takes a Check, here a default one.
  auto run = run_command(
      both, milliseconds(5000), [&](std::string_view p) { seen.append(p); }, Check());
  ASSERT_TRUE(run);
  EXPECT_THAT(seen, HasSubstr("out\n"));
  EXPECT_THAT(seen, HasSubstr("err\n"));
}

TEST(OpsRun, OutputToFileAppendsAndNullDiscards) {
  testing::TempDir dir;
  const std::string log = dir.sub("hooks.log");
  testing::write_file(log, "before\n");
  Command c = shell(test_context(dir, true), "echo out; echo err >&2");
  c.stdout_to = Stdio::File;
  // Stdio::File appends to the existing content, and Stdio::Null discards stderr. Nothing is
  // piped, so the sink must never be called.
  c.stdout_file = log;
  c.stderr_to = Stdio::Null;
  auto run = run_command(
      c, milliseconds(5000), [](std::string_view) { ADD_FAILURE() << "nothing is piped"; },
      Check());
  ASSERT_TRUE(run);
  EXPECT_EQ(testing::read_file(log), "before\nout\n");

  // An output file that cannot be opened is a start failure.
  c.stdout_file = dir.sub("missing/dir/hooks.log");
  // An output file in a missing directory makes the run fail before the command starts, with the
  // errno text.
  auto bad = run_command(c, milliseconds(5000), Sink(), Check());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "No such file or directory (os error 2)");
}

// Each row names a script, whether the check stops the run at its first call, the limit, the
// expected code, timed_out and stopped flags, and bounds on how long the run may take.
struct OutcomeCase {
  const char* name;
  const char* script;  // $1 is a file the script may write its background child's pid to
  bool stop_at_first_check;
  milliseconds limit;
  std::optional<int> code;
  bool timed_out;
  bool stopped;
  milliseconds at_least;  // earliest acceptable end
  milliseconds below;     // loose upper bound: the end is not merely the child's own
};

// Sleeping commands would run 5 s on their own, so an end before 4 s was
// forced. Only the case about the limit has a short one; the others have one
// far above any delay of a loaded machine, and ending well before it shows
// that the run returned with the child's end.
const OutcomeCase kOutcomeCases[] = {
    {"exit 3", "exit 3", false, milliseconds(10000), 3, false, false, milliseconds(0),
     milliseconds(4000)},
    {"exit 0 after output", "echo hi", false, milliseconds(10000), 0, false, false, milliseconds(0),
     milliseconds(4000)},
    {"killed by SIGTERM from elsewhere", "kill -TERM $$; sleep 5", false, milliseconds(10000),
     std::nullopt, false, false, milliseconds(0), milliseconds(4000)},
    {"times out with its background child", "sleep 5 & echo $! > \"$1\"; sleep 5", false,
     milliseconds(1000), std::nullopt, true, false, milliseconds(1000), milliseconds(4000)},
    {"stopped by the check", "sleep 5", true, milliseconds(10000), std::nullopt, false, true,
     milliseconds(500), milliseconds(4000)},
};

// Each script gets "sh" as $0 and a per-case pid file as $1. `checks` counts calls to the Check
// callback, and returning true stops the run, which then reports stopped. Elapsed time on
// SystemClock must fall between at_least and below.
void run_outcome_cases(const RunTiming& timing) {
  testing::TempDir dir;
  const CommandContext context = test_context(dir, true);
  for (const OutcomeCase& c : kOutcomeCases) {
    SCOPED_TRACE(c.name);
    // The index comes from the row's position, so the fourth row writes "bg-3".
    const std::string pid_file = dir.sub(std::string("bg-") + std::to_string(&c - kOutcomeCases));
    Command cmd = shell(context, c.script);
    cmd.args.push_back("sh");
    cmd.args.push_back(pid_file);
    cmd.stdout_to = Stdio::Pipe;
    int checks = 0;
    const SystemClock clock;
    const MonoTime start = clock.now();
    auto run = run_command(
        cmd, c.limit, [](std::string_view) {},
        [&] {
          ++checks;
          return c.stop_at_first_check;
        },
        timing);
    const auto took = clock.now() - start;
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->code, c.code);
    EXPECT_EQ(run->timed_out, c.timed_out);
    EXPECT_EQ(run->stopped, c.stopped);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    if (c.stop_at_first_check) {
      // A check that stops the run must have been consulted exactly once.
      EXPECT_EQ(checks, 1);
    }
    // Only the timeout case writes a pid file. Its background sleep must end too, which shows the
    // kill reached the group and not just the shell.
    if (auto bg = testing::read_file(pid_file)) {
      // SIGKILL went to the whole group, so the background child ends too.
      const pid_t pid = std::stoi(*bg);
      EXPECT_TRUE(testing::ends_within(pid, milliseconds(2000)));
      (void)::kill(pid, SIGKILL);  // leaves nothing behind should the check fail
    }
  }
}

// These are the same cases with the runner waiting on a process descriptor.
TEST(OpsRun, OutcomeWithProcessDescriptor) { run_outcome_cases(RunTiming{}); }

// These are the same cases with use_pidfd turned off, so the runner polls for the child's end.
TEST(OpsRun, OutcomeWhenPolling) { run_outcome_cases(RunTiming{.use_pidfd = false}); }

TEST(OpsRun, MissingProgramIsAStartFailureAndRunAndCaptureLogsIt) {
  testing::TempDir dir;
  const CommandContext context = test_context(dir, true);
  auto run =
      run_command(board_command(context, "no-such-program"), milliseconds(1000), Sink(), Check());
  ASSERT_FALSE(run);
  // A program missing from PATH is reported as NotFound, with the errno text in the message.
  EXPECT_EQ(run.error().code, ErrorCode::NotFound);
  EXPECT_EQ(run.error().message, "No such file or directory (os error 2)");

  // A program is looked up on the command's PATH, not on the gate's.
  write_stub(dir, "only-here", "echo found");
  auto found = run_and_capture(context, "only-here", {}, milliseconds(5000));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->output, "found\n");

  // A failed start in run_and_capture is logged at debug level (<7>) with the program name.
  LevelGuard level(log::Level::Debug);
  ::testing::internal::CaptureStderr();
  auto none = run_and_capture(context, "no-such-program", {"x"}, milliseconds(1000));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(none);
  EXPECT_EQ(err,
            "<7>vantic_gate::ops: no-such-program did not start: No such file or directory (os "
            "error 2)\n");
}

TEST(OpsRun, DebugCodeForm) {
  // Optional exit codes are written as Some(n) or None, the form the outcome and log texts
  // elsewhere use.
  EXPECT_EQ(debug_code(3), "Some(3)");
  EXPECT_EQ(debug_code(0), "Some(0)");
  EXPECT_EQ(debug_code(std::nullopt), "None");
}

TEST(OpsBundle, KeepsOutputOnlyOnExitZeroAndLogsEverythingElse) {
  testing::TempDir dir;
  const CommandContext context = test_context(dir, true);
  const std::string marker = dir.sub("started");
  struct Case {
    const char* name;
    std::string script;
    bool cancel_before;
    std::optional<std::string> want;
    std::string log;
  };
  // run_bundle_command returns output only after exit 0. A non-zero exit is logged at debug level
  // under the bundle target and returns nothing. A cancel flag already set means the command never
  // starts, which the absent marker proves.
  const Case cases[] = {
      {"exit 0 keeps the output", "echo kernel log", false, "kernel log\n", ""},
      {"exit 3", "echo partial; exit 3", false, std::nullopt,
       "<7>vantic_gate::bundle: bundle: dmesg command exited with Some(3)\n"},
      {"cancelled before the start is never started", "touch '" + marker + "'", true, std::nullopt,
       ""},
  };
  LevelGuard level(log::Level::Debug);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{c.cancel_before};
    ::testing::internal::CaptureStderr();
    auto got = run_bundle_command(shell(context, c.script), "dmesg", milliseconds(5000), cancel);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));

  ::testing::internal::CaptureStderr();
  std::atomic<bool> clear{false};
  // A missing log tool returns nothing and logs that the named command did not start.
  auto missing = run_bundle_command(board_command(context, "no-log-tool"), "logread",
                                    milliseconds(1000), clear);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "<7>vantic_gate::bundle: bundle: logread command did not start: No such file or "
            "directory (os error 2)\n");
  EXPECT_FALSE(missing);
}

TEST(OpsBundle, CancelFlagSetWhileRunningStopsTheCommand) {
  testing::TempDir dir;
  const CommandContext context = test_context(dir, true);
  const std::string fifo = dir.sub("go");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> cancel{false};
  // Plays the controller: sets the flag once the command has certainly
  // started (its write to the FIFO ends the blocking open and read here).
  std::thread controller([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    if (fd >= 0) {
      // Whatever the read returns, the command has started or gone.
      [[maybe_unused]] const ssize_t n = ::read(fd, &byte, 1);
      ::close(fd);
    }
    cancel.store(true, std::memory_order_release);
  });
  LevelGuard level(log::Level::Debug);
  ::testing::internal::CaptureStderr();
  auto got =
      run_bundle_command(shell(context, "echo go > '" + fifo + "'; sleep 5"), "dmesg",
                         milliseconds(4000), cancel, RunTiming{.check_every = milliseconds(20)});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Frees the thread should the command never have opened the FIFO.
  const int release = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (release >= 0) ::close(release);
  controller.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(err, "<7>vantic_gate::bundle: bundle: dmesg command exited with None\n");
}

// ---- Board services ------------------------------------------------------------

TEST(OpsCamera, ActsOnlyWhenTheServiceIsInTheWrongState) {
  // `limit` applies to each systemctl call. `calls` lists the invocations expected in order.
  struct Case {
    const char* name;
    bool stop;
    std::string stub;  // body of the systemctl stub; empty: no systemctl at all
    std::string calls;
    std::string log;
    milliseconds limit = milliseconds(10000);  // for each systemctl call
  };
  const std::string unit = "qmmf-server";
  // camera_step reads is-active and trims white space, and only the text "active" counts as
  // active. The exit status does not decide, since "activating" with status 0 counts as inactive.
  // It starts or stops the unit only when the state differs from the request and logs the result
  // at info (<6>). With no systemctl, the failed query counts as inactive, so a start is tried as
  // well and ends in a warning.
  const Case cases[] = {
      {"stop wanted, service inactive", true,
       "[ \"$1\" = is-active ] && { echo inactive; exit 3; }", "systemctl is-active " + unit + "\n",
       "<7>vantic_gate::ops: qmmf-server: stop requested true, active false, nothing to do\n"},
      {"run wanted, active with white space around", false,
       "[ \"$1\" = is-active ] && printf ' active\\n'; exit 0",
       "systemctl is-active " + unit + "\n",
       "<7>vantic_gate::ops: qmmf-server: stop requested false, active true, nothing to do\n"},
      {"stop wanted, service active, stop fails", true,
       "[ \"$1\" = is-active ] && { echo active; exit 0; }; exit 5",
       "systemctl is-active " + unit + "\nsystemctl stop " + unit + "\n",
       "<6>vantic_gate::ops: systemctl stop qmmf-server: exit Some(5), timed out false\n"},
      {"run wanted, other text counts as inactive", false,
       "[ \"$1\" = is-active ] && { echo activating; exit 0; }; exit 0",
       "systemctl is-active " + unit + "\nsystemctl start " + unit + "\n",
       "<6>vantic_gate::ops: systemctl start qmmf-server: exit Some(0), timed out false\n"},
      {"stop hangs past the limit", true,
       "[ \"$1\" = is-active ] && { echo active; exit 0; }; exec /bin/sleep 5",
       "systemctl is-active " + unit + "\nsystemctl stop " + unit + "\n",
       "<6>vantic_gate::ops: systemctl stop qmmf-server: exit None, timed out true\n",
       milliseconds(1000)},
      {"no systemctl on the board", false, "", "",
       "<7>vantic_gate::ops: systemctl did not start: No such file or directory (os error 2)\n"
       "<7>vantic_gate::ops: systemctl did not start: No such file or directory (os error 2)\n"
       "<4>vantic_gate::ops: systemctl start qmmf-server did not start\n"},
  };
  LevelGuard level(log::Level::Debug);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Leaving the system directories off the PATH keeps the machine's own systemctl from running.
    const CommandContext context = test_context(dir, false);
    if (!c.stub.empty()) write_stub(dir, "systemctl", c.stub);
    ::testing::internal::CaptureStderr();
    camera_step(c.stop, context, c.limit);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    EXPECT_EQ(testing::read_file(dir.path() / "calls").value_or(""), c.calls);
  }
}

// Builds the runtime library name with the given suffix, such as lib(".4.10.0").
std::string lib(std::string_view suffix) { return "libhailort.so" + std::string(suffix); }

TEST(OpsHailo, ScanMatchesTheRulesAndAgreesAcrossWindows) {
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    HailoVerdict want;
  };
  const std::string filler(100, 'x');
  // As the cases show, no reference, a name followed by 4.17.0 or 4.20.1, or a tab after the name
  // gives Compatible. A name followed by 4.10.0 gives Incompatible, and so does a name with no
  // version followed by NUL, a binary byte or the end of data. One compatible reference anywhere
  // makes the whole input Compatible, in either order.
  const Case cases[] = {
      {"no reference", "ELF" + filler, HailoVerdict::Compatible},
      {"current runtime", filler + lib(".4.17.0") + nul, HailoVerdict::Compatible},
      {"old runtime", filler + lib(".4.10.0") + nul, HailoVerdict::Incompatible},
      {"old then current", lib(".4.10.0") + filler + lib(".4.17.0"), HailoVerdict::Compatible},
      {"current then old", lib(".4.17.0") + filler + lib(".4.10.0"), HailoVerdict::Compatible},
      {"unversioned, NUL after", filler + lib("") + nul + filler, HailoVerdict::Incompatible},
      {"unversioned, binary byte after", lib("\x90"), HailoVerdict::Incompatible},
      {"newer version", filler + lib(".4.20.1") + nul, HailoVerdict::Compatible},
      {"tab after", lib("\t") + filler, HailoVerdict::Compatible},
      {"name at the very end", filler + lib(""), HailoVerdict::Incompatible},
      {"current after an unversioned one", lib("") + nul + lib(".4.17.0"),
       HailoVerdict::Compatible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hailo_scan_whole(c.bytes), c.want);
    // Every window size from the smallest up cuts the names at every place.
    for (std::size_t window = 65; window < 65 + 40; ++window) {
      std::size_t offset = 0;
      auto got = hailo_scan(
          [&](char* buf, std::size_t len) -> Result<std::size_t> {
            // The reader copies up to `len` bytes from where the previous read stopped and returns
            // 0 once the bytes run out.
            const std::size_t n = std::min(len, c.bytes.size() - offset);
            std::copy_n(c.bytes.data() + offset, n, buf);
            offset += n;
            return n;
          },
          window);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want) << "window " << window;
    }
  }

  // A read error is passed on.
  auto failed = hailo_scan([](char*, std::size_t) -> Result<std::size_t> {
    return std::unexpected(make_error(ErrorCode::Io, "boom"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "boom");
}

TEST(OpsHailo, ChecksTheExecutableOnlyWhenADeviceIsPresent) {
  const std::string device = "echo 'Hailo Devices:'; echo '[-] Device: 0000:01:00.0'";
  const std::string old_lib = std::string(100, 'x') + lib(".4.10.0") + '\0';
  struct Case {
    const char* name;
    std::string scanner;  // stub body; empty: no scanner
    HailoVerdict want;
  };
  // The file holds an old runtime name, so only a check that actually reads it gives Incompatible.
  // With no scanner, a failing scanner or no device listed, the file is not judged and the result
  // is Compatible.
  const Case cases[] = {
      {"device present", device, HailoVerdict::Incompatible},
      {"no scanner", "", HailoVerdict::Compatible},
      {"scanner fails", device + "; exit 1", HailoVerdict::Compatible},
      {"no device", "echo 'No devices found'", HailoVerdict::Compatible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const CommandContext context = test_context(dir, false);
    if (!c.scanner.empty()) write_stub(dir, "hailortcli", c.scanner);
    testing::write_file(dir.path() / "fw", old_lib);
    EXPECT_EQ(hailo_check(context, milliseconds(5000), dir.sub("fw")), c.want);
    if (!c.scanner.empty()) {
      // When a scanner exists it must be called exactly once, as "hailortcli scan".
      EXPECT_EQ(testing::read_file(dir.path() / "calls"), "hailortcli scan\n");
    }
  }
}

TEST(OpsHailo, FindsNamesCutByTheReadWindowOfARealFile) {
  testing::TempDir dir;
  const CommandContext context = test_context(dir, false);
  write_stub(dir, "hailortcli", "echo 'Device: 0'");
  const std::string old_name = lib(".4.10.0");
  struct Case {
    const char* name;
    std::string bytes;
    HailoVerdict want;
  };
  // The first read fills the whole 65,600-byte window.
  const Case cases[] = {
      {"old runtime across the first window's end",
       std::string(kHailoWindow - 7, 'a') + old_name + std::string(1000, 'b'),
       HailoVerdict::Incompatible},
      {"library name ends with the window, version follows",
       std::string(kHailoWindow - 13, 'a') + lib(".4.20.1") + std::string(10, '\0'),
       HailoVerdict::Compatible},
      {"library name ends the file after a full window",
       std::string(kHailoWindow + 500, 'a') + lib(""), HailoVerdict::Incompatible},
      {"current runtime deep in a large file",
       old_name + std::string(300'000, 'a') + lib(".4.17.0"), HailoVerdict::Compatible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir.path() / "fw", c.bytes);
    EXPECT_EQ(hailo_check(context, milliseconds(5000), dir.sub("fw")), c.want);
  }
}

TEST(OpsHailo, UnreadableExecutableIsCompatibleWithAWarning) {
  testing::TempDir dir;
  const CommandContext context = test_context(dir, false);
  write_stub(dir, "hailortcli", "echo 'Device: 0'");
  std::filesystem::create_directories(dir.path() / "a_directory");
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  };
  // A missing path or a directory cannot be read. Either way the check answers Compatible and logs
  // a warning with the path and the errno text.
  const Case cases[] = {
      {"missing", dir.sub("missing"), "No such file or directory (os error 2)"},
      {"a directory cannot be read", dir.sub("a_directory"), "Is a directory (os error 21)"},
  };
  // Warn level is the lowest that still lets the <4> warning through, so the captured text is that
  // line alone.
  LevelGuard level(log::Level::Warn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(hailo_check(context, milliseconds(5000), c.path), HailoVerdict::Compatible);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "<4>vantic_gate::ops: hailo check cannot read " + c.path + ": " + c.reason + "\n");
  }
}

}  // namespace
}  // namespace gate::ops
