// The session watcher.
//
// One `watch-{id}` thread per running firmware notices its end, enforces its
// watchdog and trims its log. It reports through a callback and never touches
// session state. The controller keeps the only strong reference to the
// `WatchTarget`; the watcher holds a weak one, upgraded once per pass, so
// dropping the target ends the watcher within one poll timeout and without a
// callback. The decisions are pure functions of `now`; only `run_watcher`
// polls and sleeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "firmware_proc.h"
#include "firmware_records.h"

namespace gate::firmware {

// The session runner as a child of this daemon: present when this daemon
// launched it, absent after adoption. Reaped exactly once; the destructor
// never waits.
class RunnerChild {
 public:
  explicit RunnerChild(pid_t pid) : pid_(pid) {}

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Reaps it without waiting; true once it has exited (or cannot be waited for).
  [[nodiscard]] bool exited();
  // SIGKILL unless already reaped.
  void kill();
  // Waits until it has exited and reaps it; nothing when already reaped.
  void reap();

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

// Waits on a detached thread for a runner child that nobody else keeps, so
// that it does not stay a zombie in the daemon for the daemon's life. Returns
// at once when the runner has already ended; a thread that cannot be started
// leaves it unreaped with a WARN line.
void reap_in_background(RunnerChild runner);

// What the controller and the watcher share. The firmware handle is fixed at
// construction; the runner child slot is guarded by `mu_`, held only to check,
// take or poll the child.
class WatchTarget {
 public:
  WatchTarget(FwIdent fw, std::unique_ptr<FirmwareHandle> firmware,
              std::optional<RunnerChild> runner);
  ~WatchTarget();
  WatchTarget(const WatchTarget&) = delete;
  WatchTarget& operator=(const WatchTarget&) = delete;

  [[nodiscard]] const FwIdent& fw() const { return fw_; }
  // The firmware with its pidfd, or nullptr when it could not be attached.
  [[nodiscard]] const FirmwareHandle* firmware() const { return firmware_.get(); }
  // Whether the runner child has exited; nothing when there is none.
  [[nodiscard]] std::optional<bool> runner_exited();
  // Takes the runner child out of the slot.
  [[nodiscard]] std::optional<RunnerChild> take_runner();

 private:
  FwIdent fw_;
  std::unique_ptr<FirmwareHandle> firmware_;
  Mutex mu_;  // leaf lock: guards runner_ only
  std::optional<RunnerChild> runner_ GATE_GUARDED_BY(mu_);
};

// A target for the firmware of `fw`, attached through a pidfd where possible.
[[nodiscard]] std::shared_ptr<WatchTarget> make_watch_target(const FwIdent& fw,
                                                             std::optional<pid_t> runner_child,
                                                             const ProcFs& fs);

// The firmware of a launch or an adoption as the controller keeps it: signals
// go through the target's firmware handle (or, without one, through the
// recorded pid after its start time is checked), and the handle is the
// watcher's only strong reference to the target. Dropping the handle ends the
// watcher without a reap, so the handle takes the runner child out of the
// target and leaves it to a detached "reap-{pid}" thread that waits for it (at
// once when it has already exited); no runner stays a zombie.
[[nodiscard]] std::unique_ptr<session::ProcessHandle> make_process_handle(
    std::shared_ptr<WatchTarget> target, ProcFs fs = {});

// The firmware stopped bumping its watchdog.
struct WatchdogSilent {
  bool operator==(const WatchdogSilent&) const = default;
};
// The firmware ended; `record` is its exit.json, or nothing when no readable
// one appeared (the end is then lost).
struct FirmwareEnded {
  std::optional<ExitRecord> record;
  bool operator==(const FirmwareEnded&) const = default;
};
using WatchEvent = std::variant<WatchdogSilent, FirmwareEnded>;
// Called on the watcher thread: at most once with WatchdogSilent, then exactly
// once with FirmwareEnded, unless the target was dropped first.
using WatchCallback = std::function<void(const WatchEvent&)>;

// The limits of one watcher. The protocol values are the defaults; tests
// shrink them.
struct WatchLimits {
  std::uint64_t log_keep_bytes = 4194304;
  std::uint64_t log_trim_bytes = 8388608;
  std::chrono::milliseconds grace{10000};  // before the first watchdog period
  std::chrono::milliseconds period{8000};  // each period needs one bump
  std::chrono::milliseconds trim_every{1000};
  std::chrono::milliseconds exit_wait{2000};    // for exit.json after the end
  std::chrono::milliseconds runner_wait{1000};  // for the runner after the end
  bool punch_holes = true;                      // tests clear it to act as a file system without
};

struct WatchdogState {
  MonoTime deadline{};
  std::uint64_t bumps = 1;  // one ahead of `seen`, so the first check passes
  std::uint64_t seen = 0;
  bool armed = false;
};

// Armed (unless there is no FIFO) with the first check `grace` from now.
[[nodiscard]] WatchdogState watchdog_start(MonoTime now, bool have_fifo, const WatchLimits& limits);

// Whether a check is due: armed and now is at or past the deadline.
[[nodiscard]] bool watchdog_due(const WatchdogState& w, MonoTime now);

// Runs a due check: true when no bump came since the last one (the watchdog
// then disarms for good); otherwise the next deadline is one period on.
[[nodiscard]] bool watchdog_fires(WatchdogState& w, MonoTime now, const WatchLimits& limits);

// How long one poll may wait: 1 s with a pidfd, 100 ms without, and never past
// an armed watchdog's deadline.
[[nodiscard]] std::chrono::milliseconds poll_timeout(bool have_pidfd, const WatchdogState& w,
                                                     MonoTime now);

// Bytes at the front of a log of `size` to free: zero while size is within the
// larger limit, else (size - keep) rounded down to 4096.
[[nodiscard]] std::uint64_t trim_length(std::uint64_t size, const WatchLimits& limits);

enum class TrimMethod { PunchHole, Copy };

// One trim of the open log at `path`: punches a hole over its front, or, once
// the file system refuses that (`method` becomes Copy for good), copies the
// last log_keep_bytes to "{path}.1" and truncates the log. Fails with the
// failing step's OS error.
[[nodiscard]] Status trim_log(const UniqueFd& log, std::string_view path, const WatchLimits& limits,
                              TrimMethod& method);

struct WatchInputs {
  std::string dir;  // the session directory
  std::string id;
  std::weak_ptr<WatchTarget> target;
  WatchCallback callback;
  WatchLimits limits;
  std::shared_ptr<const Clock> clock;
  std::string proc_root = "/proc";  // the liveness test without a pidfd reads here
};

// The watcher's body, on the calling thread; returns once the end is reported
// or the target was dropped.
void run_watcher(WatchInputs inputs);

// Starts run_watcher on a detached thread "watch-{id}". Fails with the spawn
// error when it cannot be created; the daemon then stops.
[[nodiscard]] Status start_watcher(WatchInputs inputs);

}  // namespace gate::firmware
