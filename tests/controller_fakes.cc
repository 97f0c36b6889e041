/*
 * Implements the recording doubles that controller tests hand to a controller. FakeCache leases
 * only the one checksum it was built with, FakeJobs stores every job and, when its flags say so,
 * posts the matching result straight into the controller's inbox, and ThreadedController runs a
 * real controller loop on a jthread. FakeJobs::post needs `inbox` set before any job arrives;
 * ThreadedController sets it before it constructs the controller.
 */
#include "controller_fakes.h"

#include <filesystem>
#include <stop_token>
#include <utility>

#include "base/clock.h"

namespace gate::testing {
std::unique_ptr<session::PackageLease> FakeCache::lease(const session::Checksum& checksum) {
  // Compares the hex text of the checksum with the cached text, so `cached_` must be in
  // checksum_hex's form; with no cached package nothing is ever leased.
  if (!cached_ || session::checksum_hex(checksum) != *cached_) return nullptr;
  return std::make_unique<FakeLease>(entry_dir(checksum));
}

std::string FakeCache::entry_dir(const session::Checksum& checksum) const {
  return "/cache/" + session::checksum_hex(checksum);
}

void FakeJobs::extract(controller::ExtractJob job) { extracts.push_back(std::move(job)); }

void FakeJobs::camera_step(controller::CameraJob job) {
  // The result is queued before the call returns, so the controller sees it on its next pass.
  if (instant) post(controller::CameraResult{job.id});
  cameras.push_back(std::move(job));
}

void FakeJobs::launch(controller::LaunchJob job) { launches.push_back(std::move(job)); }

void FakeJobs::watch(controller::WatchJob job) { watches.push_back(std::move(job)); }

void FakeJobs::run_hook(controller::HookJob job) {
  if (instant) post(controller::HookResult{job.id, job.hook});
  hooks.push_back(job.hook);
}

void FakeJobs::build_bundle(controller::BundleJob job) { bundles.push_back(std::move(job)); }

void FakeJobs::clean_up(controller::CleanupJob job) {
  cleanups.push_back(job.id);
  // The id is recorded before the result is posted, whichever flag answers it.
  if (auto_cleanup || instant) post(controller::CleanupResult{job.id});
}

void FakeJobs::clear() {
  extracts.clear();
  cameras.clear();
  launches.clear();
  watches.clear();
  hooks.clear();
  bundles.clear();
  cleanups.clear();
}

std::vector<std::string> FakeJobs::bundle_ids() const {
  std::vector<std::string> ids;
  for (const controller::BundleJob& b : bundles) ids.push_back(b.id);
  return ids;
}

void FakeJobs::post(controller::JobResult result) {
  (void)inbox->post(controller::InboxMessage{controller::JobMessage{std::move(result)}});
}

ThreadedController::ThreadedController(const std::string& runtime_dir,
                                       std::shared_ptr<FakeJobs> fake_jobs,
                                       std::shared_ptr<FakeCache> cache)
    : jobs(std::move(fake_jobs)), ch(controller::make_channels()) {
  // The sessions directory must exist before the controller starts handling requests.
  std::filesystem::create_directories(runtime_dir + "/sessions");
  jobs->inbox = ch.inbox;
  controller::Setup setup;
  setup.runtime_dir = runtime_dir;
  setup.clock = std::make_shared<SystemClock>();
  setup.time_origin = MonoClock::now();
  setup.cache = std::move(cache);
  setup.jobs = jobs;
  ctl = std::make_unique<controller::Controller>(std::move(setup), ch);
  // The loop uses `ctl` through `this`; the destructor requests a stop and joins before any member
  // is destroyed, so `ctl` outlives the loop.
  thread = std::jthread([this](std::stop_token stop) { ctl->run(stop); });
}

ThreadedController::~ThreadedController() {
  thread.request_stop();
  thread.join();
}

}  // namespace gate::testing
