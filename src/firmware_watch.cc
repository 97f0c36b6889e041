/*
 * Watches one running firmware on its own thread. Each pass upgrades a weak reference to the
 * shared WatchTarget, polls the watchdog FIFO and the firmware's pidfd, drains the FIFO to count
 * bumps, and runs the watchdog and log-trim decisions. The loop stops once the firmware is no
 * longer alive or the target is gone. After the end it waits for exit.json and for the runner
 * child, and reports FirmwareEnded only if the controller still holds the target. The runner slot
 * in WatchTarget is taken by the watcher or by the controller's WatchedProcess, whichever comes
 * first, so the runner is reaped by exactly one of them.
 */
#include "firmware_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/check.h"
#include "log.h"
#include "session.h"
#include "store.h"

namespace gate::firmware {
namespace {

constexpr std::string_view kLog = "vantic_gate::firmware";
// With a pidfd, poll wakes on the exit itself, so a long timeout is enough; without one, liveness
// is sampled through the proc root every kPollWithoutPidfd.
constexpr std::chrono::milliseconds kPollWithPidfd{1000};
constexpr std::chrono::milliseconds kPollWithoutPidfd{100};
// Sleep between checks for exit.json and for the runner after the firmware ended.
constexpr std::chrono::milliseconds kEndPoll{10};
// Hole punching frees whole blocks, so trim lengths are kept to multiples of this.
constexpr std::uint64_t kHoleGrain = 4096;

// Reads the FIFO until it would block; true when at least one byte came.
bool drain_fifo(const UniqueFd& fifo) {
  // Without a FIFO there is nothing to read, and no bump is ever counted.
  if (!fifo) return false;
  bool any = false;
  std::array<char, 512> buf{};
  for (;;) {
    const ssize_t n = ::read(fifo.get(), buf.data(), buf.size());
    if (n > 0) {
      any = true;
      continue;
    }
    // An interrupted read is retried, not taken as the FIFO being empty.
    if (n < 0 && errno == EINTR) continue;
    return any;  // would block, or an error that the next pass meets again
  }
}

// With a pidfd, a readable pidfd means the process ended. Otherwise the recorded pid is checked
// against its start ticks under the proc root, so a reused pid or a zombie counts as ended.
bool firmware_alive(const WatchTarget& target, bool pidfd_readable, const ProcFs& fs) {
  if (const FirmwareHandle* h = target.firmware(); h != nullptr && h->has_pidfd()) {
    return !pidfd_readable;
  }
  const FwIdent& fw = target.fw();
  // A recorded pid of zero or less has no process to check, so the firmware counts as ended.
  if (fw.firmware_pid <= 0) return false;
  const std::optional<ProcStat> st =
      same_process(ProcIdent{static_cast<std::uint32_t>(fw.firmware_pid), fw.start_ticks}, fs);
  return st && !st->zombie;
}

// Any failure to read or parse exit.json is treated as no record.
std::optional<ExitRecord> read_exit(const std::string& dir) {
  Result<ExitRecord> r = read_exit_record(store::join_path(dir, kExitFile));
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Signal 0 only probes: a pid counts as existing unless kill fails with ESRCH, so EPERM still
// means it exists.
bool pid_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

// Waits for exit.json after the firmware ended, at most limits.exit_wait.
std::optional<ExitRecord> collect_exit(WatchTarget& target, const std::string& dir,
                                       const WatchLimits& limits, const Clock& clock) {
  const MonoTime deadline = clock.now() + limits.exit_wait;
  for (;;) {
    if (std::optional<ExitRecord> r = read_exit(dir)) return r;
    // A runner this daemon launched is asked through waitpid; an adopted runner (nullopt here) is
    // probed by pid.
    const std::optional<bool> runner_done = target.runner_exited();
    // When the runner is gone or the deadline passes, exit.json is read once more, so a file
    // written just before the runner exited is still caught.
    const bool runner_gone = runner_done ? *runner_done : !pid_exists(target.fw().runner_pid);
    // The runner writes exit.json before it exits, so a gone runner settles it.
    if (runner_gone || clock.now() >= deadline) return read_exit(dir);
    std::this_thread::sleep_for(kEndPoll);
  }
}

// Gives the runner up to runner_wait to exit by itself, polling with a non-blocking waitpid every
// kEndPoll. Past that it is SIGKILLed but not reaped here; run_watcher reaps it last.
void finish_runner(RunnerChild& runner, const std::string& dir, const WatchLimits& limits,
                   const Clock& clock) {
  const MonoTime deadline = clock.now() + limits.runner_wait;
  while (!runner.exited()) {
    if (clock.now() >= deadline) {
      GATE_LOG(Warn, kLog, "{}: the session runner {} did not exit after its firmware; killing it",
               dir, runner.pid());
      runner.kill();
      return;
    }
    std::this_thread::sleep_for(kEndPoll);
  }
}

}  // namespace

// ---- RunnerChild / WatchTarget ---------------------------------------------

bool RunnerChild::exited() {
  if (reaped_) return true;
  int status = 0;
  pid_t r = 0;
  do {
    // WNOHANG makes this a poll: 0 means the child still runs, and only EINTR is retried.
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  // Reaped now, or not our child any more (ECHILD): either way nothing to wait for.
  reaped_ = true;
  // From here on, kill and reap do nothing and exited returns true without another waitpid.
  return true;
}

void RunnerChild::kill() {
  if (!reaped_) (void)::kill(pid_, SIGKILL);  // a runner already gone needs nothing
}

void RunnerChild::reap() {
  if (reaped_) return;
  int status = 0;
  // Blocks until the child ends. Any error other than EINTR, such as ECHILD, also ends the wait,
  // and the child counts as reaped either way.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void reap_in_background(RunnerChild runner) {
  if (runner.exited()) return;
  const pid_t pid = runner.pid();
  // The lambda holds its own copy of the runner, so the thread does not depend on the caller's
  // object; the thread name carries the pid.
  Result<std::thread> thread =
      log::spawn_thread("reap-" + std::to_string(pid), [runner]() mutable { runner.reap(); });
  if (!thread) {
    GATE_LOG(Warn, kLog, "session runner {} stays unreaped: {}", pid, thread.error().message);
    return;
  }
  // Detached: nothing joins it, and it ends when its blocking waitpid returns.
  thread->detach();
}

WatchTarget::WatchTarget(FwIdent fw, std::unique_ptr<FirmwareHandle> firmware,
                         std::optional<RunnerChild> runner)
    : fw_(fw), firmware_(std::move(firmware)), runner_(std::move(runner)) {}

WatchTarget::~WatchTarget() = default;

std::optional<bool> WatchTarget::runner_exited() {
  MutexLock lock(mu_);
  if (!runner_) return std::nullopt;
  return runner_->exited();
}

std::optional<RunnerChild> WatchTarget::take_runner() {
  MutexLock lock(mu_);
  // Leaves the slot empty, so a second take, from the watcher or from the handle's destructor,
  // gets nothing. Whichever caller takes the runner is the one that reaps it.
  return std::exchange(runner_, std::nullopt);
}

std::shared_ptr<WatchTarget> make_watch_target(const FwIdent& fw, std::optional<pid_t> runner_child,
                                               const ProcFs& fs) {
  std::unique_ptr<FirmwareHandle> handle;
  // Without a positive pid, or when attach fails, the target has no handle and liveness falls back
  // to the proc check.
  if (fw.firmware_pid > 0) {
    if (std::optional<FirmwareHandle> h =
            attach(ProcIdent{static_cast<std::uint32_t>(fw.firmware_pid), fw.start_ticks}, fs)) {
      handle = std::make_unique<FirmwareHandle>(std::move(*h));
    }
  }
  std::optional<RunnerChild> runner;
  if (runner_child) runner.emplace(*runner_child);
  return std::make_shared<WatchTarget>(fw, std::move(handle), std::move(runner));
}

// ---- Decisions -------------------------------------------------------------

WatchdogState watchdog_start(MonoTime now, bool have_fifo, const WatchLimits& limits) {
  // bumps starts one ahead of seen, so the first due check passes without any bump. Example: grace
  // 10 s, period 8 s. At 10 s the check passes, seen becomes 1 and the deadline moves to 18 s; at
  // 18 s it fires unless a bump arrived in between.
  return WatchdogState{.deadline = now + limits.grace, .bumps = 1, .seen = 0, .armed = have_fifo};
}

bool watchdog_due(const WatchdogState& w, MonoTime now) { return w.armed && now >= w.deadline; }

bool watchdog_fires(WatchdogState& w, MonoTime now, const WatchLimits& limits) {
  if (!watchdog_due(w, now)) return false;
  // No bump since the last check: fire once and disarm, so WatchdogSilent is reported at most once
  // per watcher.
  if (w.bumps == w.seen) {
    w.armed = false;
    return true;
  }
  w.deadline = now + limits.period;
  w.seen = w.bumps;
  return false;
}

std::chrono::milliseconds poll_timeout(bool have_pidfd, const WatchdogState& w, MonoTime now) {
  std::chrono::milliseconds t = have_pidfd ? kPollWithPidfd : kPollWithoutPidfd;
  if (w.armed) {
    // Rounded up so the poll does not wake just short of the deadline, e.g. 2.3 ms left gives 3
    // ms; a deadline already past clamps to 0, an immediate poll.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now);
    t = std::clamp(left, std::chrono::milliseconds(0), t);
  }
  return t;
}

std::uint64_t trim_length(std::uint64_t size, const WatchLimits& limits) {
  // Example with the defaults: size 9000000 is over 8388608. 9000000 - 4194304 = 4805696, rounded
  // down to 1173 blocks of 4096, gives 4804608. A size of 8388608 or less gives 0.
  if (size <= std::max(limits.log_trim_bytes, limits.log_keep_bytes)) return 0;
  return (size - limits.log_keep_bytes) / kHoleGrain * kHoleGrain;
}

Status trim_log(const UniqueFd& log, std::string_view path, const WatchLimits& limits,
                TrimMethod& method) {
  const std::string p(path);
  struct stat st {};
  if (::fstat(log.get(), &st) != 0) return std::unexpected(os_error_reason(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Same threshold as trim_length: a log within the larger limit is left alone.
  if (size <= std::max(limits.log_trim_bytes, limits.log_keep_bytes)) return {};
  if (method == TrimMethod::PunchHole) {
    const std::uint64_t len = trim_length(size, limits);
    // With punch_holes off, this trim and every later one copy instead.
    if (!limits.punch_holes) {
      method = TrimMethod::Copy;
    } else if (len == 0) {
      return {};
    } else if (::fallocate(log.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                           static_cast<off_t>(len)) == 0) {
      return {};
    } else if (errno == EOPNOTSUPP) {
      method = TrimMethod::Copy;
    } else {
      return std::unexpected(os_error_reason(errno));
    }
  }
  // Copy method: keep the tail beside the log, then restart the log. The
  // firmware appends, so its next write lands at the new end.
  const std::uint64_t keep = std::min(limits.log_keep_bytes, size);
  // Reads the last keep bytes from offset size - keep. A read returning 0 ends the copy early, and
  // the tail is cut to what actually came.
  std::string tail(keep, '\0');
  std::size_t got = 0;
  while (got < keep) {
    const ssize_t n =
        ::pread(log.get(), tail.data() + got, keep - got, static_cast<off_t>(size - keep + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_reason(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  tail.resize(got);
  // The tail replaces "{path}.1" before the log is emptied; if that write fails, the log is left
  // whole.
  if (Status w = store::write_atomic(p + ".1", tail); !w) return w;
  // Retried only on EINTR; any other truncate error fails the trim.
  while (::ftruncate(log.get(), 0) != 0) {
    if (errno != EINTR) return std::unexpected(os_error_reason(errno));
  }
  return {};
}

// ---- The watcher -----------------------------------------------------------

void run_watcher(WatchInputs in) {
  const Clock& clock = *in.clock;
  const ProcFs fs{.root = in.proc_root};
  const std::string fifo_path = store::join_path(in.dir, "watchdog");
  const std::string log_path = store::join_path(in.dir, "stdout.log");

  // Opened read-write, so this side also holds a writer: the open does not block, and reads do not
  // see end-of-file when the firmware closes its end. O_NONBLOCK lets drain_fifo stop once the
  // FIFO is empty.
  UniqueFd fifo(::open(fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fifo) {
    GATE_LOG(Error, kLog, "{}: watchdog FIFO unavailable ({}); the watchdog is off", in.dir,
             os_error_text(errno));
  }
  // A log that cannot be opened only disables trimming.
  UniqueFd log(::open(log_path.c_str(), O_RDWR | O_CLOEXEC));
  TrimMethod method = TrimMethod::PunchHole;
  MonoTime last_trim = clock.now();
  // The watchdog is armed only when the FIFO opened.
  WatchdogState dog = watchdog_start(clock.now(), fifo.valid(), in.limits);

  std::shared_ptr<WatchTarget> target;
  for (;;) {
    // Upgraded once per pass and released at the end of it, so a controller that drops its handle
    // ends the loop within one poll timeout.
    target = in.target.lock();
    if (!target) return;  // the controller dropped the session: no report
    const FirmwareHandle* fw = target->firmware();
    const bool have_pidfd = fw != nullptr && fw->has_pidfd();

    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    if (fifo) fds[n++] = pollfd{.fd = fifo.get(), .events = POLLIN, .revents = 0};
    // Position of the pidfd entry: 1 when the FIFO is polled first, else 0.
    const nfds_t pidfd_at = n;
    if (have_pidfd) fds[n++] = pollfd{.fd = fw->pidfd(), .events = POLLIN, .revents = 0};
    const auto timeout = poll_timeout(have_pidfd, dog, clock.now());
    // Wakes on a bump, on the pidfd, or at the timeout. The FIFO is drained and liveness checked
    // on every pass, whatever poll returned.
    const int ready = ::poll(fds.data(), n, static_cast<int>(timeout.count()));
    const bool pidfd_readable =
        ready > 0 && have_pidfd && (fds[pidfd_at].revents & (POLLIN | POLLHUP)) != 0;

    const bool alive = firmware_alive(*target, pidfd_readable, fs);
    if (drain_fifo(fifo)) ++dog.bumps;
    // Once the firmware has ended, the watchdog is not checked again, so its end is reported only
    // as FirmwareEnded.
    if (!alive) break;

    const MonoTime now = clock.now();
    if (watchdog_fires(dog, now, in.limits)) {
      GATE_LOG(Warn, kLog, "{}: firmware {} is not bumping the watchdog", in.dir,
               target->fw().firmware_pid);
      if (in.callback) in.callback(WatchEvent{WatchdogSilent{}});
    }
    // Trims at most once per trim_every. method persists across passes, so a refused hole punch is
    // not tried again.
    if (log && now - last_trim >= in.limits.trim_every) {
      last_trim = now;
      if (Status t = trim_log(log, log_path, in.limits, method); !t) {
        GATE_LOG(Warn, kLog, "cannot trim {}: {}", log_path, t.error().message);
      }
    }
    target.reset();  // the controller may drop the target between passes
  }

  // The FIFO and the log are closed before the waits for exit.json and the runner.
  fifo.reset();
  log.reset();
  // target is still held here, because the break skipped the reset at the end of the pass.
  std::optional<ExitRecord> record = collect_exit(*target, in.dir, in.limits, clock);
  // Taking the runner keeps the handle's destructor from also reaping it.
  std::optional<RunnerChild> runner = target->take_runner();
  if (runner) finish_runner(*runner, in.dir, in.limits, clock);
  // Our own reference goes first: the check asks whether the controller
  // still holds the target, and a session it dropped gets no report.
  target.reset();
  const bool still_wanted = !in.target.expired();
  if (still_wanted && in.callback) in.callback(WatchEvent{FirmwareEnded{std::move(record)}});
  // Reaped only after the report. finish_runner has already seen it exit or SIGKILLed it, so this
  // blocking wait ends.
  if (runner) runner->reap();
}

// The inputs move into the thread's lambda; if the spawn fails, the spawn error is returned and no
// watcher runs.
Status start_watcher(WatchInputs inputs) {
  std::string name = "watch-" + inputs.id;
  Result<std::thread> t = log::spawn_thread(
      std::move(name), [in = std::move(inputs)]() mutable { run_watcher(std::move(in)); });
  if (!t) return std::unexpected(std::move(t.error()));
  t->detach();
  return {};
}

namespace {

// The controller's handle on the firmware. It holds a strong reference to the target and sends
// signal, liveness and core-dump queries through the attached handle or the recorded identity. On
// destruction it takes the runner away from the watcher.
class WatchedProcess final : public session::ProcessHandle {
 public:
  // A negative recorded pid is clamped to 0 in the recorded identity; recorded_ holds no pidfd.
  WatchedProcess(std::shared_ptr<WatchTarget> target, ProcFs proc)
      : target_(std::move(target)),
        proc_(std::move(proc)),
        recorded_(ProcIdent{static_cast<std::uint32_t>(
                                std::max<std::int32_t>(target_->fw().firmware_pid, 0)),
                            target_->fw().start_ticks},
                  UniqueFd()) {}
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

  ~WatchedProcess() override {
    // The watcher reaps the runner only while it still follows the target; a
    // watcher that finished has already taken it out of the slot.
    if (std::optional<RunnerChild> runner = target_->take_runner()) {
      // Reaped on a detached thread, so destroying the handle never blocks on the runner.
      reap_in_background(std::move(*runner));
    }
  }

  Status signal(session::Sig sig) override { return firmware::signal(firmware(), sig, proc_); }
  bool alive() const override {
    // The pid is checked against its start ticks on each call, so a reused pid or a zombie is not
    // taken for the live firmware.
    std::optional<ProcStat> st = same_process(firmware().ident(), proc_);
    return st && !st->zombie;
  }
  bool dumping_core() const override { return is_dumping_core(firmware().ident(), proc_); }
  std::weak_ptr<WatchTarget> watch_target() const override { return target_; }

 private:
  // The attached handle with its pidfd, else the recorded identity, which
  // every call checks against the process's start time before acting.
  const FirmwareHandle& firmware() const {
    const FirmwareHandle* attached = target_->firmware();
    return attached != nullptr ? *attached : recorded_;
  }

  std::shared_ptr<WatchTarget> target_;
  ProcFs proc_;
  FirmwareHandle recorded_;
};

}  // namespace

std::unique_ptr<session::ProcessHandle> make_process_handle(std::shared_ptr<WatchTarget> target,
                                                            ProcFs fs) {
  // A null target is a fatal check failure, not an empty handle.
  GATE_CHECK(target != nullptr, "a process handle without a watch target");
  return std::make_unique<WatchedProcess>(std::move(target), std::move(fs));
}

}  // namespace gate::firmware
