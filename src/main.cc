// Entry point: prepares the process, picks the mode from the first argument and
// returns that mode's exit status. Only the first argument selects the mode;
// it is compared byte for byte, and later arguments are ignored.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "config.h"
#include "daemon.h"
#include "exit_code.h"
#include "firmware_launch.h"
#include "version.h"

namespace {

using gate::ExitCode;

// Writing to a closed socket or pipe must return an error, not end the
// process. A closed standard descriptor is reopened on /dev/null so that the
// next descriptor the gate opens never lands on 0, 1 or 2.
void prepare_process() {
  (void)::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      (void)::dup2(null_fd, fd);  // best effort: nothing can report a failure here
      (void)::close(null_fd);
    }
  }
}

ExitCode run_version(std::span<char*> /*args*/) {
  const std::string line = std::string(gate::kGateVersion) + "\n";
  return gate::write_all(STDOUT_FILENO, line) ? ExitCode::Success : ExitCode::Failure;
}

ExitCode run_daemon(std::span<char*> /*args*/) {
  return gate::daemon::run_daemon(
      std::make_shared<const gate::config::Config>(gate::config::load_config()));
}

ExitCode run_kill_sessions(std::span<char*> /*args*/) {
  return gate::daemon::run_kill_sessions(
      std::make_shared<const gate::config::Config>(gate::config::load_config()));
}

ExitCode run_session_runner(std::span<char*> args) {
  if (args.empty()) return ExitCode::Usage;
  return gate::firmware::run_session_runner(args[0]);
}

struct Mode {
  std::string_view flag;
  ExitCode (*run)(std::span<char*> rest);
};

constexpr Mode kModes[] = {
    {"--version", run_version},
    {"--kill-sessions", run_kill_sessions},
    {"--session-runner", run_session_runner},
};

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  std::span<char*> args(argv, static_cast<std::size_t>(argc));
  if (args.size() <= 1) return static_cast<int>(run_daemon({}));
  std::string_view first = args[1];
  for (const Mode& mode : kModes) {
    if (first == mode.flag) return static_cast<int>(mode.run(args.subspan(2)));
  }
  return static_cast<int>(ExitCode::Usage);
}
