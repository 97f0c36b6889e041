/*
 * Tests the logging layer. GATE_LOG writes one line per call to standard error, made of a priority
 * in angle brackets, the target and the formatted text, and only when the call's level is within
 * the maximum held by LevelGuard. Other cases check that arguments of suppressed calls are not
 * evaluated, that inserted text is escaped, how level names parse, and that lines from two threads
 * stay whole. The spawn_thread tests check that an exception or a failed GATE_CHECK becomes one
 * error line and an abort; these cases run in a forked child so the test process survives.
 */
#include "log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/check.h"
#include "test_util.h"

namespace gate::log {
namespace {

// Each expected line carries this target between the priority and the text.
constexpr std::string_view kTarget = "vantic_gate::test";

using gate::testing::LevelGuard;

// The priorities seen are <3> for Error, <4> for Warn, <6> for Info and <7> for Debug. A maximum
// of Warn writes only Error and Warn.
TEST(Log, LevelDecidesWhichLinesAreWritten) {
  struct Case {
    const char* name;
    Level max;
    std::string want;
  };
  const Case cases[] = {
      {"default WARN", Level::Warn, "<3>vantic_gate::test: e 1\n<4>vantic_gate::test: w 2\n"},
      {"DEBUG writes all four", Level::Debug,
       "<3>vantic_gate::test: e 1\n<4>vantic_gate::test: w 2\n<6>vantic_gate::test: i 3\n"
       "<7>vantic_gate::test: d 4\n"},
      {"ERROR only", Level::Error, "<3>vantic_gate::test: e 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The maximum level is held at c.max while this iteration runs.
    LevelGuard level(c.max);
    ::testing::internal::CaptureStderr();
    GATE_LOG(Error, kTarget, "e {}", 1);
    GATE_LOG(Warn, kTarget, "w {}", 2);
    GATE_LOG(Info, kTarget, "i {}", 3);
    GATE_LOG(Debug, kTarget, "d {}", 4);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
  }
}

// Under Warn the Debug call is dropped. An evaluation count of 1 shows that its argument was never
// computed, so the level is checked before formatting.
TEST(Log, SuppressedLineDoesNotEvaluateItsArguments) {
  LevelGuard level(Level::Warn);
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return 1;
  };
  ::testing::internal::CaptureStderr();
  GATE_LOG(Debug, kTarget, "{}", costly());
  GATE_LOG(Warn, kTarget, "{}", costly());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "<4>vantic_gate::test: 1\n");
  EXPECT_EQ(evaluated, 1);
}

// A host's path with a line feed and a priority prefix used to become a
// second journal line of its own.
TEST(Log, InsertedTextCannotForgeASecondLine) {
  LevelGuard level(Level::Warn);
  ::testing::internal::CaptureStderr();
  GATE_LOG(Warn, kTarget, "refused {}", "/x\n<3>vantic_gate::daemon: forged\x1b[2J");
  GATE_LOG(Warn, kTarget, "plain {}", "stays");
  // The line feed and the escape byte appear as `\n` and `\x1b` text, so the inserted text stays
  // on its one line behind the real prefix. Plain text is left as it is.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "<4>vantic_gate::test: refused /x\\n<3>vantic_gate::daemon: forged\\x1b[2J\n"
            "<4>vantic_gate::test: plain stays\n");
}

// Matching ignores ASCII letter case only. `critical` and `WARNING` are accepted aliases.
// Surrounding spaces or a newline, unknown names and the empty string all give nullopt.
TEST(Log, ParsesLevelNamesFoldingOnlyAsciiLetters) {
  struct Case {
    const char* name;
    std::optional<Level> want;
  };
  const Case cases[] = {
      {"ERROR", Level::Error},  {"critical", Level::Error}, {"Warn", Level::Warn},
      {"WARNING", Level::Warn}, {"info", Level::Info},      {"DeBuG", Level::Debug},
      {" INFO", std::nullopt},  {"INFO ", std::nullopt},    {"trace", std::nullopt},
      {"", std::nullopt},       {"WARN\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_level(c.name), c.want);
  }
}

// Each line body is 8000 bytes, so a write split between threads would show up as a line mixing
// `a` and `b`.
TEST(Log, LinesOfTwoThreadsNeverInterleave) {
  LevelGuard level(Level::Warn);
  constexpr int kLines = 200;
  const std::string a(8000, 'a');
  const std::string b(8000, 'b');
  ::testing::internal::CaptureStderr();
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < kLines; ++i) GATE_LOG(Warn, kTarget, "{}", text);
  };
  std::thread ta(writer, std::cref(a));
  std::thread tb(writer, std::cref(b));
  ta.join();
  tb.join();
  std::vector<std::string> lines = testing::split_lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u * kLines);
  int as = 0;
  for (const std::string& line : lines) {
    std::string prefix = "<4>vantic_gate::test: ";
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    std::string body = line.substr(prefix.size());
    ASSERT_TRUE(body == a || body == b) << "mixed line";
    if (body == a) ++as;
  }
  // Exactly 200 lines of `a` also shows that no line was lost or duplicated.
  EXPECT_EQ(as, kLines);
}

// Runs `body` in a forked child whose standard error is captured, and returns
// what the child wrote and its wait status.
std::pair<std::string, int> run_in_child(const std::function<void()>& body) {
  // In the child, standard error is pointed at the pipe's write end and both pipe ends are closed
  // before the body runs. _exit then ends the child without running its exit handlers.
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", 0};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closed its write end above, so the read loop sees end of file once the child's
  // copies are closed, which happens when the child exits.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The child is reaped only after all its output has been read.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {out, status};
}

// A thrown exception and a failed GATE_CHECK must both end the child with SIGABRT and exactly one
// <3> line naming the thread. The cause text must also appear somewhere in the output.
TEST(ThreadGuard, FailureLogsOneErrorLineAndAborts) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string cause;
  };
  const Case cases[] = {
      {"exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"broken invariant", [] { GATE_CHECK(1 + 1 == 3, "arithmetic holds"); }, "arithmetic holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, status] = run_in_child([&] {
      auto thread = spawn_thread("sd-notify", c.body);
      // The child joins only if the thread was spawned.
      if (thread) thread->join();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << out;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // The output may hold other lines, so only lines with the error priority are collected.
    std::vector<std::string> errors;
    for (const std::string& line : testing::split_lines(out)) {
      if (line.starts_with("<3>")) errors.push_back(line);
    }
    EXPECT_THAT(errors, ::testing::ElementsAre(
                            "<3>vantic_gate::log: thread sd-notify panicked; aborting so that a "
                            "restarted gate re-adopts the sessions from disk"));
    EXPECT_THAT(out, ::testing::HasSubstr(c.cause));
  }
}

// A body that returns normally runs once and writes nothing to standard error.
TEST(ThreadGuard, BodyThatReturnsEndsQuietly) {
  ::testing::internal::CaptureStderr();
  int ran = 0;
  auto thread = spawn_thread("quiet", [&] { ++ran; });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ThreadGuard, CheckOutsideAGuardNamesTheBrokenInvariant) {
  // Outside a thread guard, a failed check dies with a message giving its location and its text.
  EXPECT_DEATH(GATE_CHECK(false, "slot filled twice"), "check failed at .*: slot filled twice");
}

}  // namespace
}  // namespace gate::log
