// The controller's job runner: every slow action runs on its own named,
// detached thread ("extract-7", "launch-7", ...) under the thread guard, works
// on copies of what it needs and posts exactly one JobResult to the
// controller's inbox (the watcher posts RunnerReports instead). A result
// posted after the inbox closed is dropped, and with it any lease or process
// handle it carries. Logs under vantic_gate::controller.
//
// The runner's methods are called on the controller thread (and on the main
// thread during adoption) and never block. A job or watcher thread that cannot
// be created ends the daemon with one ERROR line and status 101, so that the
// restarted gate re-adopts the sessions from disk.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "board.h"
#include "budget.h"
#include "bundle.h"
#include "config.h"
#include "controller.h"
#include "crashes.h"
#include "firmware_launch.h"
#include "firmware_proc.h"
#include "firmware_watch.h"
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
  // Starts the watcher thread of a watch job: firmware::start_watcher in the
  // daemon; tests wrap it to see which watch jobs start a watcher.
  std::function<Status(firmware::WatchInputs)> start_watcher = firmware::start_watcher;
  // Builds and publishes a crash bundle: bundle::build_bundle in the daemon, a
  // fake in tests. Called on the bundle job thread.
  std::function<std::expected<crashes::BundleHandle, std::string>(const bundle::BundleRequest&)>
      build_bundle;
};

// The job runner the controller is built with.
[[nodiscard]] std::shared_ptr<controller::JobRunner> make_job_runner(JobSetup setup);

// The watcher's callback for session `id`: each event becomes the session's
// RunnerReport in the controller's inbox (dropped once the inbox is closed).
[[nodiscard]] firmware::WatchCallback report_to(std::shared_ptr<controller::Inbox> inbox,
                                                std::string id);

}  // namespace gate::jobs
