// Cost of a request's round trip through the controller thread (post, one
// loop pass, reply) and of snapshot reads by many transport threads at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "controller.h"
#include "log.h"

namespace {

using namespace gate;
using namespace gate::controller;

class NoJobs final : public JobRunner {
 public:
  void extract(ExtractJob) override {}
  void camera_step(CameraJob) override {}
  void launch(LaunchJob) override {}
  void watch(WatchJob) override {}
  void run_hook(HookJob) override {}
  void build_bundle(BundleJob) override {}
  void clean_up(CleanupJob) override {}
};

// A controller thread on the real clock with one created session.
struct Running {
  Running() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gate-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    ch = make_channels();
    Setup setup;
    setup.runtime_dir = dir + "/run";
    setup.clock = std::make_shared<SystemClock>();
    setup.time_origin = MonoClock::now();
    setup.jobs = std::make_shared<NoJobs>();
    ctl = std::make_unique<Controller>(std::move(setup), ch);
    thread = std::jthread([this](std::stop_token stop) { ctl->run(stop); });
    auto info = create(ch, {}, gate::store::Transport::Http);
    id = info ? info->id : "";
  }
  ~Running() {
    thread.request_stop();
    thread.join();
    ctl.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string dir;
  Channels ch;
  std::unique_ptr<Controller> ctl;
  std::jthread thread;
  std::string id;
};

void BM_ControllerRequestRoundTrip(benchmark::State& state) {
  Running r;
  if (r.id.empty()) {
    state.SkipWithError("create failed");
    return;
  }
  for (auto _ : state) {
    // Refused without a record write: the pure cost of inbox, pass and reply.
    auto answer = stop(r.ch, r.id, gate::store::Transport::Http);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ControllerRequestRoundTrip)->UseRealTime();

Running* g_running = nullptr;

void BM_ControllerSnapshotConcurrentReaders(benchmark::State& state) {
  if (state.thread_index() == 0) g_running = new Running();
  // The framework holds every thread at the loop's start until all arrive.
  std::size_t seen = 0;
  for (auto _ : state) {
    std::shared_ptr<const Snapshot> snap = snapshot(g_running->ch);
    seen += snap->current ? snap->current->id.size() : 0;
  }
  benchmark::DoNotOptimize(seen);
  if (state.thread_index() == 0) {
    delete g_running;
    g_running = nullptr;
  }
}
BENCHMARK(BM_ControllerSnapshotConcurrentReaders)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
