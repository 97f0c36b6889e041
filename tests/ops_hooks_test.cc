/*
 * Tests run_hook, which runs a package's hook module under python3 with the package directory as
 * working directory. It logs the run's output to the session's hooks.log and, for on_start, reads
 * a JSON dictionary of environment variables back from a result file. HookFixture builds the
 * package, the bin directory, and a python3 shell stub that records how it was called before
 * running a per-test body. context() puts that stub first on the PATH. The tests cover the
 * argument list, the forms of the on_start result and its size limit, removal of stale results,
 * failure texts, the hooks.log cap and its single notice, and the real interpreter when one is
 * installed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "ops.h"
#include "session.h"
#include "test_util.h"

namespace gate::ops {
namespace {

using std::chrono::milliseconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// This notice is appended once when hooks.log reaches kHooksLogCap, so the capped log is exactly
// kHooksLogCap + kNotice.size() bytes.
constexpr std::string_view kNotice = "\n--- hooks.log is full; later hook output is dropped\n";

using gate::testing::LevelGuard;

// A package with a hook module, a session directory and a bin directory that
// holds the python3 stub. The stub records its arguments, working directory and
// USB flag in `calls`, then runs the test's body; "$6" is the result path.
class HookFixture {
 public:
  // The hook module only has to exist, because the stub never reads it. The session directory is
  // left for run_hook to create, which the first test relies on.
  HookFixture() {
    testing::write_file(dir_.path() / "pkg" / "scripts" / "custom_scripts.py", "# hooks\n");
    std::filesystem::create_directories(dir_.path() / "bin");
  }

  // The stub appends one record line to `calls`: "$#|$1|$2|$4|$5|$6|$7|", then "driver|" when $3
  // contains module.name, then the working directory and VANTIC_GATE_USB_CONNECTION. $3, the
  // driver code, is only matched, never recorded. chmod makes the stub executable for the PATH
  // lookup.
  void stub(const std::string& body) const {
    const std::filesystem::path file = dir_.path() / "bin" / "python3";
    testing::write_file(
        file,
        "#!/bin/sh\n{ printf '%s|' \"$#\" \"$1\" \"$2\" \"$4\" \"$5\" \"$6\" \"$7\"; "
        "case \"$3\" in *module.name*) printf 'driver|' ;; esac; "
        "printf '%s|%s\\n' \"$(pwd)\" \"$VANTIC_GATE_USB_CONNECTION\"; } >> '" +
            dir_.sub("calls") + "'\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }

  [[nodiscard]] CommandContext context() const {
    // The fixture's bin comes first, so "python3" resolves to the stub. The system directories
    // behind it still supply cp, mv, head and tr to the stub bodies.
    return make_context({"PATH=" + dir_.sub("bin") + ":/usr/bin:/bin"}, "/nonexistent/gate");
  }

  [[nodiscard]] HookRun run(session::Hook hook, milliseconds limit = milliseconds(5000)) const {
    // Transport::Usb is expected to reach the hook as VANTIC_GATE_USB_CONNECTION=1. The
    // real-interpreter test's Http gives "0".
    return HookRun{hook, dir_.sub("pkg"), dir_.sub("session"), store::Transport::Usb, limit};
  }

  [[nodiscard]] std::string log() const {
    // "<missing>" keeps an absent log apart from an empty one in failure output.
    return testing::read_file(dir_.path() / "session" / "hooks.log").value_or("<missing>");
  }

  [[nodiscard]] std::string sub(std::string_view rel) const { return dir_.sub(rel); }
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

TEST(OpsHooks, StubGetsIsolatedDriverWithArgumentsInPackageDirectory) {
  HookFixture f;
  f.stub("echo out; echo err >&2");
  // run_hook returns the outcome of a run that may carry a dictionary. A successful on_stop
  // carries none.
  auto got = run_hook(f.run(session::Hook::OnStop), f.context());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_FALSE(got->has_value());

  const std::string result = f.sub("session/hook-on_stop.json");
  // The expected call has seven arguments: -I, -c, the driver code ($3), the module path, the hook
  // name, the result path in the session directory, and 1048576, the result size limit. The
  // working directory is the package.
  EXPECT_EQ(testing::read_file(f.path() / "calls").value_or(""),
            "7|-I|-c|" + f.sub("pkg/scripts/custom_scripts.py") + "|on_stop|" + result +
                "|1048576|driver|" + f.sub("pkg") + "|1\n");
  // Both streams land after the header; their relative order is the pipes'.
  const std::string log = f.log();
  EXPECT_THAT(log, StartsWith("--- on_stop\n"));
  EXPECT_THAT(log, HasSubstr("out\n"));
  EXPECT_THAT(log, HasSubstr("err\n"));
  // The size check rules out anything beyond the header and the two lines, whatever order the
  // pipes delivered them in.
  EXPECT_EQ(log.size(), std::string("--- on_stop\nout\nerr\n").size());
}

TEST(OpsHooks, OnStartResultForms) {
  // One byte over kHookResultLimit, so the file alone exceeds the limit before any parsing.
  const std::string big(kHookResultLimit + 1, ' ');
  struct Case {
    const char* name;
    std::optional<std::string> file;  // what the hook leaves as its result
    std::optional<EnvVars> want;      // the dictionary, when it succeeds with one
    std::string error;                // the error text, when it fails
  };
  // Keys come back sorted by name, so {"B","A"} yields A then B. A lone "oversized" member with a
  // count over the limit is read as a report of a too-large dictionary. The value -1 is not read
  // that way and fails like any non-string member. For "not json" only the prefix is checked,
  // because the parser's own text follows it.
  const std::vector<Case> cases = {
      {"no result", std::nullopt, std::nullopt, ""},
      {"string dictionary", R"({"B": "2", "A": "1"})", EnvVars{{"A", "1"}, {"B", "2"}}, ""},
      {"empty dictionary", "{}", EnvVars{}, ""},
      {"non-string member", R"({"A": 1})", std::nullopt,
       "unreadable on_start result: invalid type for `A`: expected a string"},
      {"not json", "{", std::nullopt, "unreadable on_start result: "},
      {"oversized form", R"({"oversized": 2000000})", std::nullopt,
       "the on_start result is larger than 1048576 bytes"},
      {"negative oversized", R"({"oversized": -1})", std::nullopt,
       "unreadable on_start result: invalid type for `oversized`: expected a string"},
      {"file over the limit", big, std::nullopt,
       "the on_start result is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookFixture f;
    if (c.file) testing::write_file(f.path() / "result", *c.file);
    // Writing through "$6.tmp" and mv makes the result appear whole. "true" leaves no result file
    // at all.
    f.stub(c.file ? "cp '" + f.sub("result") + "' \"$6.tmp\" && mv \"$6.tmp\" \"$6\"" : "true");
    auto got = run_hook(f.run(session::Hook::OnStart), f.context());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message, StartsWith(c.error));
    }
  }
}

TEST(OpsHooks, OversizedFormIsLoggedWithItsLength) {
  HookFixture f;
  f.stub("printf '{\"oversized\": 2000000}' > \"$6\"");
  // Debug level lets the line with the reported size through. The failure itself is logged as a
  // warning (<4>) naming the hook and package directory.
  LevelGuard level(log::Level::Debug);
  ::testing::internal::CaptureStderr();
  auto got = run_hook(f.run(session::Hook::OnStart), f.context());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(err, HasSubstr("vantic_gate::ops: the on_start dict is 2000000 bytes of JSON\n"));
  EXPECT_THAT(err, HasSubstr("<4>vantic_gate::ops: hook on_start in " + f.sub("pkg") +
                             ": the on_start result is larger than 1048576 bytes\n"));
}

// Both leftovers, the result and its .tmp, come from an earlier run. The stub writes nothing, so
// an OLD dictionary in the result would mean a stale file was read, and both files must be gone
// afterwards.
TEST(OpsHooks, ResultOfAnEarlierRunIsRemovedAndNeverRead) {
  HookFixture f;
  testing::write_file(f.path() / "session" / "hook-on_start.json", R"({"OLD": "1"})");
  testing::write_file(f.path() / "session" / "hook-on_start.json.tmp", R"({"OLD": "2"})");
  f.stub("true");
  auto got = run_hook(f.run(session::Hook::OnStart), f.context());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(std::filesystem::exists(f.path() / "session" / "hook-on_start.json"));
  EXPECT_FALSE(std::filesystem::exists(f.path() / "session" / "hook-on_start.json.tmp"));
}

TEST(OpsHooks, FailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    std::string body;  // the stub's body; empty: no stub at all
    milliseconds limit;
    std::string error;
  };
  // An exit status is written as Some(n) and a death by signal as None. A timeout gives "killed
  // after" with the limit in seconds: 50 ms reads "0.05 s" and 1000 ms reads "1 s".
  const std::vector<Case> cases = {
      {"exit code", "exit 3", milliseconds(5000), "exited with Some(3)"},
      {"killed by a signal", "kill -9 $$", milliseconds(5000), "exited with None"},
      {"limit in milliseconds", "exec sleep 30", milliseconds(50), "killed after 0.05 s"},
      {"limit in whole seconds", "exec sleep 30", milliseconds(1000), "killed after 1 s"},
      {"no python3", "", milliseconds(5000),
       "python3 did not start: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookFixture f;
    if (!c.body.empty()) f.stub(c.body);
    // Without the system directories on the PATH a missing stub is a missing python3.
    const CommandContext context = make_context({"PATH=" + f.sub("bin")}, "/nonexistent/gate");
    auto got =
        run_hook(f.run(session::Hook::OnStop, c.limit), c.body.empty() ? context : f.context());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
    // The header is written before python3 starts, so it is present even when the start fails.
    EXPECT_THAT(f.log(), StartsWith("--- on_stop\n"));
  }
}

TEST(OpsHooks, UnusablePackageOrSessionDirectoryStopsBeforePython) {
  HookFixture f;
  f.stub("true");
  // The module path now exists but is a directory, and run_hook must reject it before starting
  // python3.
  std::filesystem::remove(f.path() / "pkg" / "scripts" / "custom_scripts.py");
  std::filesystem::create_directories(f.path() / "pkg" / "scripts" / "custom_scripts.py");
  auto got = run_hook(f.run(session::Hook::OnStart), f.context());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "no scripts/custom_scripts.py in the package");

  HookFixture g;
  g.stub("true");
  // A plain file where the session directory belongs makes hooks.log impossible to open. The
  // missing `calls` file then shows the stub never ran.
  testing::write_file(g.path() / "session", "a file where the directory belongs");
  got = run_hook(g.run(session::Hook::OnStart), g.context());
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, StartsWith("cannot open hooks.log: "));
  EXPECT_FALSE(std::filesystem::exists(g.path() / "calls"));
}

TEST(OpsHooks, LogIsCappedWithOneNoticeAndLaterOutputDropped) {
  HookFixture f;
  // The stub writes 2,000,000 'x' bytes, more than the cap, so the log is cut at kHooksLogCap and
  // gets the notice once.
  f.stub("head -c 2000000 /dev/zero | tr '\\000' x");
  ASSERT_TRUE(run_hook(f.run(session::Hook::OnStop), f.context()).has_value());
  std::string log = f.log();
  EXPECT_EQ(log.size(), kHooksLogCap + kNotice.size());
  EXPECT_THAT(log, EndsWith("xxx" + std::string(kNotice)));

  // Full: not even the next header gets in.
  f.stub("echo more");
  // A full log takes nothing more, not even the OnDestroy header.
  ASSERT_TRUE(run_hook(f.run(session::Hook::OnDestroy), f.context()).has_value());
  EXPECT_EQ(f.log(), log);
}

TEST(OpsHooks, LogFilledExactlyToTheCapTakesOnlyTheNotice) {
  HookFixture f;
  const std::string header = "--- on_stop\n";
  // The prefill plus the 12-byte "--- on_stop\n" header reach kHooksLogCap exactly. The stub's
  // single 'x' then no longer fits, and only the notice follows the header.
  testing::write_file(f.path() / "session" / "hooks.log",
                      std::string(kHooksLogCap - header.size(), 'o'));
  f.stub("printf x");
  ASSERT_TRUE(run_hook(f.run(session::Hook::OnStop), f.context()).has_value());
  const std::string log = f.log();
  EXPECT_EQ(log.size(), kHooksLogCap + kNotice.size());
  EXPECT_THAT(log, EndsWith(header + std::string(kNotice)));
}

// The driver itself, under the machine's python3.
TEST(OpsHooks, RealInterpreterRunsTheDriver) {
  // The test is skipped on machines without a system python3.
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  testing::TempDir dir;
  const CommandContext context = make_context({"PATH=/usr/bin:/bin"}, "/nonexistent/gate");
  auto run = [&](session::Hook hook, const std::string& module) {
    testing::write_file(dir.path() / "pkg" / "scripts" / "custom_scripts.py", module);
    return run_hook(HookRun{hook, dir.sub("pkg"), dir.sub("session"), store::Transport::Http,
                            milliseconds(10000)},
                    context);
  };

  // The module prints at import time, and that line lands in hooks.log. on_start returns
  // non-string keys and values, which the driver turns into strings: 1 becomes "1", None becomes
  // "None" and True becomes "True". The entries also show the module loaded as "module.name", the
  // -I flag in effect, USB "0" for Http, and the package as the working directory.
  auto got = run(session::Hook::OnStart, R"(import os, sys
print("loading")
def on_start():
    return {1: 2, "X": None, "name": __name__, "seen": "module.name" in sys.modules,
            "isolated": sys.flags.isolated, "usb": os.environ["VANTIC_GATE_USB_CONNECTION"],
            "cwd": os.getcwd()}
)");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const EnvVars want = {{"1", "2"},        {"X", "None"},           {"cwd", dir.sub("pkg")},
                        {"isolated", "1"}, {"name", "module.name"}, {"seen", "True"},
                        {"usb", "0"}};
  EXPECT_EQ(*got, want);

  // A module without on_start succeeds with no dictionary.
  got = run(session::Hook::OnStart, "def on_stop():\n    pass\n");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_FALSE(got->has_value());

  // A 2,000,000-character value makes the real driver hit the same size limit as the stub cases.
  got = run(session::Hook::OnStart, "def on_start():\n    return {'k': 'v' * 2000000}\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "the on_start result is larger than 1048576 bytes");

  // An uncaught exception makes python3 exit with status 1, and the traceback goes to hooks.log.
  got = run(session::Hook::OnStop, "def on_stop():\n    raise ValueError('boom')\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "exited with Some(1)");
  const std::string log = testing::read_file(dir.path() / "session" / "hooks.log").value_or("");
  // Every run adds its own header, and only the first module printed "loading".
  EXPECT_THAT(log, StartsWith("--- on_start\nloading\n--- on_start\n--- on_start\n--- on_stop\n"));
  EXPECT_THAT(log, HasSubstr("ValueError: boom"));
}

}  // namespace
}  // namespace gate::ops
