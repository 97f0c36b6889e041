/*
 * Runs each slow controller action (package extraction, camera step, firmware launch, lifecycle
 * hook, crash bundle, session cleanup) on its own detached thread and posts its result to the
 * controller's inbox. Every job closure holds a copy of the shared pointer to one immutable
 * JobSetup, so the threads read the configuration, cache, board and command context without
 * locking, and may outlive the runner. Watch jobs are the exception: they hand their inputs to the
 * setup's watcher starter, and report_to turns each watcher event into a RunnerReport for the same
 * inbox.
 */
#include "jobs.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/check.h"
#include "log.h"
#include "pkgscripts.h"
#include "session.h"
#include "store.h"

namespace gate::jobs {
namespace {

// The gate's soft core size limit, which the session runner and the firmware
// inherit; none when it cannot be read.
std::optional<std::uint64_t> own_core_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) return std::nullopt;
  // An unlimited core size maps to the largest uint64 rather than to RLIM_INFINITY's own value, so
  // callers compare against a plain number.
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

constexpr std::string_view kLog = "vantic_gate::controller";
// Error text for a hook job whose session has no package entry directory.
constexpr std::string_view kNoPackage = "the package is not available";

using controller::JobResult;

// Starts a detached job thread. The controller cannot go on without the
// thread: a session would wait forever for its result, so the daemon ends and
// the restarted gate re-adopts the sessions from disk.
void start_thread(std::string name, std::function<void()> body) {
  Result<std::thread> thread = log::spawn_thread(std::move(name), std::move(body));
  // spawn_failed exits the process, so the detach below is reached only with a live thread.
  if (!thread) log::spawn_failed("spawn a job thread", thread.error());
  thread->detach();
}

void post(const std::shared_ptr<controller::Inbox>& inbox, JobResult result) {
  // A closed inbox means the controller is gone; the result is dropped here.
  (void)inbox->post(controller::InboxMessage{controller::JobMessage{std::move(result)}});
}

class ThreadJobRunner final : public controller::JobRunner {
 public:
  explicit ThreadJobRunner(JobSetup setup)
      : s_(std::make_shared<const JobSetup>(std::move(setup))) {
    // The required members are checked once here. build_bundle is checked only when a bundle job
    // arrives, so a runner without it still serves every other job.
    GATE_CHECK(s_->config != nullptr, "job runner without a configuration");
    GATE_CHECK(s_->channels.inbox != nullptr, "job runner without an inbox");
    GATE_CHECK(s_->context != nullptr, "job runner without a command context");
    GATE_CHECK(s_->clock != nullptr, "job runner without a clock");
    GATE_CHECK(s_->cache != nullptr, "job runner without a package cache");
    GATE_CHECK(static_cast<bool>(s_->start_watcher), "job runner without a watcher starter");
  }

  void extract(controller::ExtractJob job) override {
    // std::function needs a copyable closure; the staged upload is move-only.
    auto shared = std::make_shared<controller::ExtractJob>(std::move(job));
    // The closure captures its own copy of s_, keeping the setup and everything it points to alive
    // for the thread's whole run.
    start_thread("extract-" + shared->id, [s = s_, shared] {
      controller::ExtractJob& j = *shared;
      // The result starts empty and carries the job's id and generation back unchanged; exactly
      // one post follows on either branch.
      controller::ExtractResult done{.id = j.id, .generation = j.generation, .result = {}};
      fwcache::Extraction work;
      work.staged = std::move(j.staged);
      work.checksum = j.checksum;
      work.cancel = j.cancel;
      work.commands = s->context.get();  // the closure's setup keeps it alive
      // The script rewrite rule is set only when a board profile is known; otherwise the
      // extraction keeps its default.
      if (s->board != nullptr) work.rewrite = pkgscripts::rule_for(*s->board);
      auto got = fwcache::run_extraction(*s->cache, std::move(work));
      if (got) {
        done.result = std::move(*got);
      } else {
        // A failure is split into a form for the log and a separate text for the host.
        done.result = std::unexpected(controller::ExtractProblem{fwcache::log_form(got.error()),
                                                                 fwcache::host_text(got.error())});
      }
      post(s->channels.inbox, std::move(done));
    });
  }

  void camera_step(controller::CameraJob job) override {
    // The job is captured by copy. The posted CameraResult carries only the id, since the step's
    // own outcome is not inspected here.
    start_thread("qmmf-" + job.id, [s = s_, job] {
      ops::camera_step(job.stop_service, *s->context, s->config->limits.command_timeout);
      post(s->channels.inbox, controller::CameraResult{job.id});
    });
  }

  void launch(controller::LaunchJob job) override {
    start_thread("launch-" + job.id, [s = s_, job] {
      const config::Limits& limits = s->config->limits;
      firmware::LaunchRequest request;
      request.session_id = job.id;
      request.session_dir = job.dir;
      request.entry_dir = job.entry_dir;
      request.entry_binary = s->entry_binary;
      request.cache_dir = s->cache->cache_dir();
      // Non-positive pids are dropped before narrowing to unsigned. For example [0, 42, -1]
      // becomes [42].
      for (std::int32_t pid : job.firmware_pids) {
        if (pid > 0) request.owned_pids.push_back(static_cast<std::uint32_t>(pid));
      }
      request.root_dir = s->config->root_dir;
      request.hook_timeout = limits.hook_on_start_timeout;
      request.command_timeout = limits.command_timeout;
      request.board = s->board;
      request.context = s->context;
      request.transport = job.transport;
      request.timing = s->launch;
      request.proc = s->proc;

      Result<firmware::Launched> launched = firmware::launch_firmware(request);
      // On failure only the error's message reaches the controller, and nothing launched is kept.
      if (!launched) {
        post(s->channels.inbox, controller::LaunchResult{
                                    job.id, std::unexpected(std::move(launched.error().message))});
        return;
      }
      // The runner is this daemon's child: the target carries it to the
      // watcher, which reaps it.
      auto target = std::make_shared<firmware::WatchTarget>(
          launched->fw, std::make_unique<firmware::FirmwareHandle>(std::move(launched->firmware)),
          std::move(launched->runner));
      controller::LaunchedFirmware running{
          launched->fw, firmware::make_process_handle(std::move(target), s->proc)};
      post(s->channels.inbox, controller::LaunchResult{job.id, std::move(running)});
    });
  }

  void watch(controller::WatchJob job) override {
    // A target that is already gone starts no watcher and posts nothing.
    if (job.target.expired()) return;
    firmware::WatchInputs in;
    in.dir = job.dir;
    in.id = job.id;
    in.target = job.target;
    in.callback = report_to(s_->channels.inbox, job.id);
    // The watch limits start from the setup's defaults; only the two log sizes are taken from the
    // live configuration.
    in.limits = s_->watch;
    in.limits.log_keep_bytes = s_->config->limits.log_keep_bytes;
    in.limits.log_trim_bytes = s_->config->limits.log_trim_bytes;
    in.clock = s_->clock;
    in.proc_root = s_->proc.root;
    // Without its watcher a firmware's end would never be noticed.
    Status started = s_->start_watcher(std::move(in));
    // Like a failed job thread, a failed watcher start ends the daemon.
    if (!started) log::spawn_failed("spawn watcher thread", started.error());
  }

  void run_hook(controller::HookJob job) override {
    start_thread(job_name(job.hook) + "-" + job.id, [s = s_, job] {
      const std::string_view name = session::hook_name(job.hook);
      // Both a missing package and a failed run become a Status. Any environment variables the
      // hook returns are discarded.
      Status ran = [&]() -> Status {
        if (!job.entry_dir)
          return std::unexpected(make_error(ErrorCode::NotFound, std::string(kNoPackage)));
        ops::HookRun run{.hook = job.hook,
                         .entry_dir = *job.entry_dir,
                         .session_dir = job.dir,
                         .transport = job.transport,
                         .limit = s->config->limits.hook_timeout};
        Result<std::optional<ops::EnvVars>> r = ops::run_hook(run, *s->context);
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
      }();
      // A hook failure is only logged at Debug. The HookResult posted below is the same whether
      // the hook ran or not.
      if (!ran) {
        GATE_LOG(Debug, kLog, "session {}: hook {} failed: {}", job.id, name, ran.error().message);
      }
      post(s->channels.inbox, controller::HookResult{job.id, job.hook});
    });
  }

  void build_bundle(controller::BundleJob job) override {
    // Checked on the calling thread, before any thread starts, so a missing builder fails the
    // check immediately.
    GATE_CHECK(static_cast<bool>(s_->build_bundle), "job runner without a crash bundle builder");
    start_thread("bundle-" + job.id, [s = s_, job] {
      const config::Config& cfg = *s->config;
      bundle::BundleRequest request;
      // A core is wanted whenever firmware info exists, but a pid is set only when it is positive.
      request.want_core = job.fw.has_value();
      if (job.fw && job.fw->firmware_pid > 0) {
        request.pid = static_cast<std::uint32_t>(job.fw->firmware_pid);
      }
      request.session_id = job.id;
      request.session_dir = job.dir;
      request.cwd = job.package_dir;
      request.root = cfg.root_dir;
      request.name = job.name;
      // A session with no recorded start time reports 0.
      request.started_unix_ms = job.started.value_or(0);
      request.exit = job.exit;
      // The gate's own soft core limit is read on the job thread each time a bundle is built.
      request.core_limit = own_core_limit();
      request.log_keep = cfg.limits.log_keep_bytes;
      request.core_max = cfg.limits.bundle_core_max_bytes;
      request.usb_budget = cfg.limits.usb_json_budget_bytes;
      request.delete_core = cfg.delete_core_after_bundle;
      request.command_timeout = cfg.limits.command_timeout;
      request.cancel = job.cancel;
      request.budget = s->data_budget;
      request.evict = s->cache->evictor();
      request.store = s->crashes;
      request.board = s->board;
      request.context = s->context;

      post(s->channels.inbox, controller::BundleResult{job.id, s->build_bundle(request)});
    });
  }

  void clean_up(controller::CleanupJob job) override {
    start_thread("cleanup-" + job.id, [s = s_, job] {
      // Removal errors are not reported; the CleanupResult is posted in every case.
      store::remove_quietly(job.dir);
      post(s->channels.inbox, controller::CleanupResult{job.id});
    });
  }

 private:
  // The hook's name becomes the thread-name prefix, for example "<hook>-7" for session 7.
  static std::string job_name(session::Hook hook) { return std::string(session::hook_name(hook)); }

  // Shared with every job thread, which may outlive the runner.
  std::shared_ptr<const JobSetup> s_;
};

}  // namespace

// Returned as the abstract JobRunner; the setup is moved in and validated by the constructor's
// checks.
std::shared_ptr<controller::JobRunner> make_job_runner(JobSetup setup) {
  return std::make_shared<ThreadJobRunner>(std::move(setup));
}

firmware::WatchCallback report_to(std::shared_ptr<controller::Inbox> inbox, std::string id) {
  return [inbox = std::move(inbox), id = std::move(id)](const firmware::WatchEvent& event) {
    // Any event other than FirmwareEnded is reported as a watchdog expiry. An end without a record
    // becomes Lost and carries no end time.
    controller::RunnerReport report{.id = id, .report = controller::WatchdogExpiry{}};
    if (const auto* ended = std::get_if<firmware::FirmwareEnded>(&event)) {
      report.report = ended->record ? session::exit_status_of(*ended->record)
                                    : session::ExitStatus{session::ExitStatus::Lost{}};
      if (ended->record) report.ended_unix_ms = session::ended_at(*ended->record);
    }
    // A closed inbox means the controller is gone; there is nobody left to tell.
    (void)inbox->post(controller::InboxMessage{std::move(report)});
  };
}

}  // namespace gate::jobs
