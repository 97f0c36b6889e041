// Stand-ins for what a controller is given: a package cache and a job runner
// that record what they are asked, and the real controller loop on a thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controller.h"

namespace gate::testing {

// A lease on the entry directory `dir`.
class FakeLease final : public session::PackageLease {
 public:
  explicit FakeLease(std::string dir) : dir_(std::move(dir)) {}
  std::string entry_dir() const override { return dir_; }

 private:
  std::string dir_;
};

// A cache that holds at most the package `cached` (64 hexadecimal digits);
// every entry directory is "/cache/{checksum}".
class FakeCache final : public session::PackageLookup {
 public:
  explicit FakeCache(std::optional<std::string> cached) : cached_(std::move(cached)) {}

  std::unique_ptr<session::PackageLease> lease(const session::Checksum& checksum) override;
  std::string entry_dir(const session::Checksum& checksum) const override;

 private:
  std::optional<std::string> cached_;
};

// Records every job it is asked to start; the test posts the results. With
// `auto_cleanup` it answers clean-ups at once, as a real clean-up job would;
// with `instant` it also answers camera steps and hooks at once.
class FakeJobs final : public controller::JobRunner {
 public:
  void extract(controller::ExtractJob job) override;
  void camera_step(controller::CameraJob job) override;
  void launch(controller::LaunchJob job) override;
  void watch(controller::WatchJob job) override;
  void run_hook(controller::HookJob job) override;
  void build_bundle(controller::BundleJob job) override;
  void clean_up(controller::CleanupJob job) override;

  // Forgets the recorded jobs; the flags and the inbox stay.
  void clear();
  // The session ids of the recorded bundle jobs, in order.
  [[nodiscard]] std::vector<std::string> bundle_ids() const;

  std::vector<controller::ExtractJob> extracts;
  std::vector<controller::CameraJob> cameras;
  std::vector<controller::LaunchJob> launches;
  std::vector<controller::WatchJob> watches;
  std::vector<session::Hook> hooks;
  std::vector<controller::BundleJob> bundles;
  std::vector<std::string> cleanups;
  bool auto_cleanup = false;
  bool instant = false;
  std::shared_ptr<controller::Inbox> inbox;

 private:
  void post(controller::JobResult result);
};

// The controller loop on its own thread with the real clock, over a runtime
// directory whose `sessions` directory exists; stopped and joined on
// destruction. `jobs` gets the controller's inbox.
class ThreadedController {
 public:
  ThreadedController(const std::string& runtime_dir, std::shared_ptr<FakeJobs> jobs,
                     std::shared_ptr<FakeCache> cache);
  ~ThreadedController();
  ThreadedController(const ThreadedController&) = delete;
  ThreadedController& operator=(const ThreadedController&) = delete;

  std::shared_ptr<FakeJobs> jobs;
  controller::Channels ch;
  std::unique_ptr<controller::Controller> ctl;
  std::jthread thread;
};

}  // namespace gate::testing
