#include "base/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "test_util.h"

namespace gate {
namespace {

// What a child reports about itself, one per line: its blocked and ignored
// signal masks (in the order of the status file), its process group, its
// standard input, its working directory and its environment without the
// variables the shell sets for itself.
constexpr const char* kReport =
    "sed -n 's/^SigBlk:\\t//p; s/^SigIgn:\\t//p' /proc/self/status; "
    "cut -d' ' -f5 /proc/self/stat; readlink /proc/self/fd/0; pwd; "
    "env | grep -v -E '^(PWD|OLDPWD|SHLVL|_)=' | sort";

// The masks are the hex bit sets from /proc, where bit n−1 stands for signal n.
struct Report {
  std::uint64_t ignored = 0;
  std::uint64_t blocked = 0;
  pid_t group = 0;
  std::string rest;  // standard input, working directory, environment
};

// Reads until EOF, retrying on EINTR. A read error also ends the loop, returning what was read so
// far.
std::string read_to_end(const UniqueFd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Line order follows kReport: SigBlk comes before SigIgn in the status file, then the process
// group. Whatever is left is kept as is.
Report parse(const std::string& text) {
  Report r;
  std::size_t at = 0;
  auto line = [&] {
    const std::size_t lf = text.find('\n', at);
    std::string l = text.substr(at, lf - at);
    at = lf == std::string::npos ? text.size() : lf + 1;
    return l;
  };
  r.blocked = std::stoull(line(), nullptr, 16);
  r.ignored = std::stoull(line(), nullptr, 16);
  r.group = static_cast<pid_t>(std::stol(line()));
  r.rest = text.substr(at);
  return r;
}

// Retries on EINTR so the status belongs to the child.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// For example, SIGHUP (1) maps to bit 0.
constexpr std::uint64_t bit(int signo) { return std::uint64_t{1} << (signo - 1); }

// The gate ignores SIGPIPE and may be started with SIGHUP ignored; its threads
// block signals. Each policy decides what of that a child keeps.
TEST(Spawn, SignalPolicyAndProcessGroupFollowTheOptions) {
  // This process ignores SIGPIPE and SIGHUP and blocks SIGUSR1, so each child shows what it
  // inherits. The old settings are restored at the end.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_pipe {};
  struct sigaction saved_hup {};
  ::sigaction(SIGPIPE, &ignore, &saved_pipe);
  ::sigaction(SIGHUP, &ignore, &saved_hup);
  sigset_t block;
  sigset_t saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &saved_mask);

  struct Case {
    const char* name;
    SignalDefaults signals;
    bool own_group;
    bool hup_ignored;
  };
  // SIGPIPE must always come back as default and no signal may be blocked. SIGHUP stays ignored
  // only under PipeOnly.
  const Case cases[] = {
      {"command: everything reset, own group", SignalDefaults::All, true, false},
      {"firmware: SIGPIPE alone reset, parent's group", SignalDefaults::PipeOnly, false, true},
      {"runner: SIGPIPE alone reset, own group", SignalDefaults::PipeOnly, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"sh", "-c", kReport};
    // Runs the report script in the child and parses its output, which is shaped by the child's
    // inherited signal state, process group, stdin, working directory and environment. The tests
    // drive spawn_child with different SpawnOptions and compare the parsed Report against what
    // each option asks for. The first test changes this process's signal dispositions and mask and
    // restores them at the end, so the tests share process-wide signal state. Failures to spawn
    // come back as an errno in std::expected.
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    options.out = ChildOutput::pipe();
    options.own_group = c.own_group;
    options.signals = c.signals;
    std::expected<SpawnedChild, int> child = spawn_child(options);
    ASSERT_TRUE(child) << child.error();
    // Reads to EOF before waiting, so a full pipe cannot stall the child.
    const std::string text = read_to_end(child->out);
    EXPECT_EQ(wait_status(child->pid), 0) << text;
    const Report r = parse(text);
    EXPECT_EQ(r.ignored & bit(SIGPIPE), 0u) << text;
    EXPECT_EQ((r.ignored & bit(SIGHUP)) != 0, c.hup_ignored) << text;
    EXPECT_EQ(r.blocked, 0u) << text;
    // With own_group the child leads a group whose id is its own pid. Otherwise it stays in this
    // process's group.
    EXPECT_EQ(r.group, c.own_group ? child->pid : ::getpgrp()) << text;
  }

  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ::sigaction(SIGHUP, &saved_hup, nullptr);
}

TEST(Spawn, StreamsDirectoryAndEnvironmentAreExactlyTheOnesAskedFor) {
  testing::TempDir dir;
  const std::string log = dir.sub("log");
  // O_APPEND on both descriptors keeps the two streams from overwriting each other in the shared
  // file.
  const UniqueFd shared(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(shared);

  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"sh", "-c", std::string(kReport) + "; echo to-stderr >&2"};
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY=this"};
  options.cwd = dir.path().string();
  options.out = ChildOutput::to_fd(shared.get());
  options.err = ChildOutput::append_to(log);
  std::expected<SpawnedChild, int> child = spawn_child(options);
  ASSERT_TRUE(child) << child.error();
  // Neither stream was a pipe, so no read ends come back.
  EXPECT_FALSE(child->out);
  EXPECT_FALSE(child->err);
  EXPECT_EQ(wait_status(child->pid), 0);

  // The expected text shows standard input as /dev/null, the requested working directory, and only
  // the given environment.
  const Report r = parse(testing::read_file(log).value_or(""));
  // Nothing of this process's environment comes along; standard output and
  // standard error share the file in order.
  EXPECT_EQ(r.rest,
            "/dev/null\n" + dir.path().string() + "\nONLY=this\nPATH=/usr/bin:/bin\nto-stderr\n");
}

// The same error number comes back for a missing program and for a missing working directory.
TEST(Spawn, FailsWithTheErrorNumber) {
  SpawnOptions options;
  options.program = "/nonexistent/program";
  options.args = {"program"};
  std::expected<SpawnedChild, int> child = spawn_child(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), ENOENT);

  testing::TempDir dir;
  options.program = "/bin/true";
  options.args = {"true"};
  options.cwd = dir.sub("missing");
  child = spawn_child(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), ENOENT);
}

}  // namespace
}  // namespace gate
