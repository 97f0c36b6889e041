// The controller's job runner: every slow action runs on its own named,
// detached thread ("extract-7", "launch-7", ...) under the thread guard, works
// on copies of what it needs and posts exactly one JobResult to the
// controller's inbox (the watcher posts RunnerReports instead). Logs under
// vantic_gate::controller.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "board.h"
#include "budget.h"
#include "config.h"
#include "controller.h"
#include "crashes.h"
#include "firmware.h"
#include "fwcache.h"
#include "ops.h"

namespace gate::jobs {

// The shared objects and settings the jobs are started with.
struct JobSetup {
  std::shared_ptr<const config::Config> config;
  const board::BoardProfile* board = nullptr;  // a row of the static board table
  controller::Channels channels;
  std::shared_ptr<fwcache::PackageCache> cache;
  std::shared_ptr<crashes::CrashStore> crashes;
  std::shared_ptr<budget::Budget> data_budget;
  std::shared_ptr<const ops::CommandContext> context;
  std::shared_ptr<const Clock> clock;
  std::string entry_binary;  // the configured or the board's entry binary name
  // Protocol values by default; tests shrink them.
  firmware::WatchLimits watch;  // log_keep_bytes and log_trim_bytes come from config
  firmware::LaunchTiming launch;
  firmware::ProcFs proc;
};

// The job runner the controller is built with.
[[nodiscard]] std::shared_ptr<controller::JobRunner> make_job_runner(JobSetup setup);

// The firmware of a launch or an adoption as the controller holds it: signals
// go through the watch target's firmware handle, and the controller's handle
// is the watcher's only strong reference to the target.
[[nodiscard]] std::unique_ptr<session::ProcessHandle> make_watched_process(
    std::shared_ptr<firmware::WatchTarget> target, firmware::ProcFs proc = {});

}  // namespace gate::jobs
