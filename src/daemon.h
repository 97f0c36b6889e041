// The daemon mode and the kill-sessions maintenance command. Both run on the
// main thread of their process.
#pragma once

#include <memory>

#include "config.h"
#include "exit_code.h"

namespace gate::daemon {

// Starts the gate. Returns only when start-up fails (Failure or Locked); once
// started the main thread parks for good and the process ends by a signal.
[[nodiscard]] ExitCode run_daemon(std::shared_ptr<const config::Config> config);

// Kills firmware left behind by an earlier gate and empties the session
// directory, provided no gate runs.
[[nodiscard]] ExitCode run_kill_sessions(std::shared_ptr<const config::Config> config);

}  // namespace gate::daemon
