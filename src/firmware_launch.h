// Starting a firmware: the launch job in the daemon and the session runner
// process it starts.
//
// The launch job turns a session whose package is extracted into a running
// firmware: refuses while an unowned firmware of the package still runs, runs
// on_start, boots the VPU where the board needs it, clears stale core dumps,
// writes launch.json and the session's FIFO and logs, starts the session runner
// and waits for its one report line. Runs on the session's `launch` job thread
// and blocks it only in bounded waits; two launches of different sessions may
// run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exit_code.h"
#include "firmware_proc.h"
#include "firmware_records.h"
#include "firmware_watch.h"
#include "store.h"

namespace gate::board {
struct BoardProfile;
}  // namespace gate::board

namespace gate::ops {
struct CommandContext;
}  // namespace gate::ops

namespace gate::firmware {

// The limits of a launch's waits. The protocol values are the defaults; tests
// shrink them.
struct LaunchTiming {
  std::chrono::milliseconds report_wait{10000};  // for the runner's report line
  std::chrono::milliseconds err_wait{1000};      // for the runner to end after "err"
  std::chrono::milliseconds err_poll{10};        // polling step of that wait
};

// Everything the launch needs, copied by the controller when it starts the job.
struct LaunchRequest {
  std::string session_id;
  std::string session_dir;
  std::optional<std::string> entry_dir;  // absent without a cache lease
  std::string entry_binary;
  std::string cache_dir;
  std::vector<std::uint32_t> owned_pids;  // firmware pids every session has recorded
  std::string root_dir = "/";
  std::chrono::milliseconds hook_timeout{20000};
  std::chrono::milliseconds command_timeout{10000};
  const board::BoardProfile* board = nullptr;  // a row of the static board table
  std::shared_ptr<const ops::CommandContext> context;
  store::Transport transport = store::Transport::Http;  // of the start, for the environment
  LaunchTiming timing;
  ProcFs proc;
};

// A running firmware. The caller owns the runner child and must have it reaped
// (the session watcher does); the runner's report pipe is already closed.
struct Launched {
  FwIdent fw;
  FirmwareHandle firmware;  // without a pidfd when it could not be attached
  RunnerChild runner;
};

// Runs the launch. Fails with the host-facing text: a missing entry
// executable, an unowned firmware still running, a failed VPU boot, or
// "Session with given id: {id} failed starting the firmware: {reason}" for
// every step from launch.json on. A failed on_start hook is only logged.
// Leaves no process behind on failure, except a runner that reported "err"
// and has not ended within the wait, or one whose run.json is unreadable.
[[nodiscard]] Result<Launched> launch_firmware(const LaunchRequest& request);

// The firmware's environment: `base`, then the on_start variables, then
// VANTIC_GATE_USB_CONNECTION, then LD_LIBRARY_PATH extended by those of
// `library_dirs` that exist under `root_dir` (left alone when the first of
// them does not).
[[nodiscard]] std::map<std::string, std::string> firmware_env(
    const std::vector<std::pair<std::string, std::string>>& base,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& hook_vars,
    store::Transport transport, std::span<const std::string_view> library_dirs,
    std::string_view root_dir);

// The session runner mode: launches and supervises the firmware of the session
// directory `dir`. Success when its work ends normally, RunnerFailure otherwise.
[[nodiscard]] ExitCode run_session_runner(std::string_view dir);

}  // namespace gate::firmware
