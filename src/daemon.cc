#include "daemon.h"

#include "board.h"
#include "log.h"

namespace gate::daemon {
namespace {

constexpr std::string_view kLog = "vantic_gate::daemon";

}  // namespace

ExitCode run_daemon(std::shared_ptr<const config::Config> config) {
  log::set_max_level(config->logging_level);
  const board::BoardProfile& profile = board::detect_board(*config);
  board::ensure_agent_marker(profile, config->root_dir);
  std::string serial = board::device_serial(*config, profile);
  GATE_LOG(Info, kLog, "board {}, serial {}, runtime directory {}, data directory {}", profile.name,
           serial, config->temp_dir, config->data_dir);
  // The directories, the controller and the transports come next; until they
  // exist the daemon stops here.
  GATE_LOG(Error, kLog, "gate {} cannot serve yet: the daemon's threads are not built",
           kGateVersion);
  return ExitCode::Failure;
}

ExitCode run_kill_sessions(std::shared_ptr<const config::Config> /*config*/) {
  GATE_LOG(Error, kLog, "--kill-sessions is not available in this build");
  return ExitCode::Failure;
}

}  // namespace gate::daemon
