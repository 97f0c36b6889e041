// Firmware supervision: the launch protocol records that the launch job, the
// session runner and a restarted daemon exchange through the session
// directory, and the session runner process. Each record file has exactly one
// writer; readers see no file or a complete one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "exit_code.h"

namespace gate::controller {
class Inbox;
}  // namespace gate::controller

namespace gate::board {
struct BoardProfile;
}  // namespace gate::board

namespace gate::ops {
struct CommandContext;
}  // namespace gate::ops

namespace gate::session {
enum class Sig;
class ProcessHandle;
}  // namespace gate::session

namespace gate::firmware {

inline constexpr std::string_view kLaunchFile = "launch.json";
inline constexpr std::string_view kRunnerFile = "runner.json";
inline constexpr std::string_view kRunFile = "run.json";
inline constexpr std::string_view kExitFile = "exit.json";

// launch.json: everything the session runner needs to start the firmware.
struct LaunchSpec {
  std::string entry;
  std::string cwd;
  std::map<std::string, std::string> env;  // written in ascending byte order of names
  std::string stdout_log;
  std::string watchdog_fifo;
  std::int32_t oom_score_adj = 0;

  bool operator==(const LaunchSpec&) const = default;
};

// runner.json: the session runner's identity, written by the launch job.
struct RunnerRecord {
  std::int32_t runner_pid = 0;
  std::uint64_t start_ticks = 0;  // 0 when it could not be read

  bool operator==(const RunnerRecord&) const = default;
};

// run.json: the firmware's identity, written by the session runner.
struct FwIdent {
  std::int32_t firmware_pid = 0;
  std::uint64_t start_ticks = 0;
  std::int32_t runner_pid = 0;

  bool operator==(const FwIdent&) const = default;
};

// exit.json: how the firmware ended, or why it never started.
struct ExitRecord {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  bool core_dumped = false;
  std::optional<std::string> spawn_error;
  std::uint64_t ended_unix_ms = 0;

  bool operator==(const ExitRecord&) const = default;
};

// Fills code, signal and core_dumped from a wait status (spawn_error and
// ended_unix_ms are left to the caller).
[[nodiscard]] ExitRecord decode_wait_status(int status);

// Unix milliseconds of a wall-clock reading; a time before 1970 gives 0.
[[nodiscard]] std::uint64_t unix_ms(std::int64_t seconds, std::int64_t nanoseconds);

// The exact pretty-printed form of each record.
[[nodiscard]] std::string encode(const LaunchSpec& r);
[[nodiscard]] std::string encode(const RunnerRecord& r);
[[nodiscard]] std::string encode(const FwIdent& r);
[[nodiscard]] std::string encode(const ExitRecord& r);

// Strict readers from text: one JSON value, an object; keys in any order;
// unknown keys ignored; a repeated key, missing required key, wrong type or
// out-of-range number is an Invalid error naming the problem.
[[nodiscard]] Result<LaunchSpec> decode_launch_spec(std::string_view text);
[[nodiscard]] Result<RunnerRecord> decode_runner_record(std::string_view text);
[[nodiscard]] Result<FwIdent> decode_fw_ident(std::string_view text);
[[nodiscard]] Result<ExitRecord> decode_exit_record(std::string_view text);

// Writers into a session directory under the record's file name (write_atomic).
[[nodiscard]] Status write_launch_spec(std::string_view session_dir, const LaunchSpec& r);
[[nodiscard]] Status write_runner_record(std::string_view session_dir, const RunnerRecord& r);
[[nodiscard]] Status write_fw_ident(std::string_view session_dir, const FwIdent& r);
[[nodiscard]] Status write_exit_record(std::string_view session_dir, const ExitRecord& r);

// Readers of a whole file: an Io/NotFound error when it cannot be read.
[[nodiscard]] Result<LaunchSpec> read_launch_spec(std::string_view path);
[[nodiscard]] Result<RunnerRecord> read_runner_record(std::string_view path);
[[nodiscard]] Result<FwIdent> read_fw_ident(std::string_view path);
[[nodiscard]] Result<ExitRecord> read_exit_record(std::string_view path);

// run.json and exit.json of a session directory; an unreadable or missing file
// leaves its part absent.
[[nodiscard]] std::pair<std::optional<FwIdent>, std::optional<ExitRecord>> read_run_and_exit(
    std::string_view session_dir);

// ---- Session watcher -------------------------------------------------------
//
// One `watch-{id}` thread per running firmware notices its end, enforces its
// watchdog and trims its log. It reports through a callback and never touches
// session state. The controller holds the only strong reference to the
// `WatchTarget`; the watcher holds a weak one, upgraded once per pass, so
// dropping the target ends the watcher within one poll timeout and without a
// callback. The decisions are pure functions of `now`; only `run_watcher`
// polls and sleeps.

class FirmwareHandle;
struct ProcFs;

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

// A callback that posts the session's RunnerReport to the controller's inbox.
[[nodiscard]] WatchCallback report_to(std::shared_ptr<controller::Inbox> inbox, std::string id);

// The session runner mode: launches and supervises the firmware of the session
// directory `dir`. Success when its work ends normally, RunnerFailure otherwise.
[[nodiscard]] ExitCode run_session_runner(std::string_view dir);

// ---- Process identity and termination --------------------------------------
//
// The gate never acts on a bare pid: a process is its pid plus its start time in
// clock ticks since boot, and every check and signal first confirms that the pid
// still carries that start time, so a reused pid is never mistaken for the
// firmware. Everything here is a stateless read of /proc or a single system
// call, callable from any thread. Unreadable or unparsable /proc files make a
// process count as gone.

// Where /proc lives and whether the kernel offers pidfd_open. Tests point `root`
// at a fake tree, and clear `pidfd` to act as a kernel without it.
struct ProcFs {
  std::string root = "/proc";
  bool pidfd = true;
};

struct ProcIdent {
  std::uint32_t pid = 0;          // 0 is never a valid target
  std::uint64_t start_ticks = 0;  // 0: unknown, never matches a live process

  bool operator==(const ProcIdent&) const = default;
};

// The fields of a /proc/<pid>/stat line the gate uses.
struct ProcStat {
  std::uint64_t flags = 0;        // the kernel's per-process flags (field 9)
  std::uint64_t start_ticks = 0;  // field 22
  bool zombie = false;            // state (field 3) is exactly "Z"

  bool operator==(const ProcStat&) const = default;
};

// The kernel's per-task flag of a process that is writing a core dump.
inline constexpr std::uint64_t kFlagDumpingCore = 0x200;

// A firmware process that no session owns.
struct Stray {
  std::uint64_t start_ticks = 0;
  std::uint32_t pid = 0;

  bool operator==(const Stray&) const = default;
};

// A firmware process by identity, with a pidfd where the kernel has one: the
// pidfd refers to exactly that process and is closed with the handle.
class FirmwareHandle {
 public:
  FirmwareHandle(ProcIdent ident, UniqueFd pidfd) : ident_(ident), pidfd_(std::move(pidfd)) {}

  [[nodiscard]] const ProcIdent& ident() const { return ident_; }
  [[nodiscard]] bool has_pidfd() const { return pidfd_.valid(); }
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }

 private:
  ProcIdent ident_;
  UniqueFd pidfd_;
};

// Parses one stat line: the command name may hold spaces and parentheses, so the
// fields are counted from the last ")". Nothing when fields are missing or the
// flags or start time are not unsigned decimal numbers.
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(std::string_view line);

// {root}/{pid}/stat parsed; nothing when pid is 0, or it is unreadable or unparsable.
[[nodiscard]] std::optional<ProcStat> read_proc_stat(std::uint32_t pid, const ProcFs& fs = {});

// The stat of `ident.pid` when it still has `ident.start_ticks`; nothing otherwise.
[[nodiscard]] std::optional<ProcStat> same_process(const ProcIdent& ident, const ProcFs& fs = {});

// A handle when the process with that identity lives (a zombie included), with
// a pidfd unless the kernel lacks pidfd_open; nothing when it is gone or replaced.
[[nodiscard]] std::optional<FirmwareHandle> attach(const ProcIdent& ident, const ProcFs& fs = {});

// Delivers SIGTERM or SIGKILL. A process that is gone, replaced or a zombie
// counts as delivered. Fails with "pid 0" for pid 0 without a pidfd, and with
// the OS error of any other delivery failure.
[[nodiscard]] Status signal(const FirmwareHandle& handle, session::Sig sig, const ProcFs& fs = {});

// Some thread of the identified process is writing a core dump; false when the
// process is gone.
[[nodiscard]] bool is_dumping_core(const ProcIdent& ident, const ProcFs& fs = {});

// How long after SIGKILL a firmware that still exists counts as stuck.
inline constexpr std::chrono::seconds kStillAliveAfterKill{5};

// True when a kill went out at least kStillAliveAfterKill ago and the process
// still exists and is not a zombie. False without a handle or a kill time.
[[nodiscard]] bool still_alive_after_kill(const FirmwareHandle* handle,
                                          std::optional<MonoTime> killed_at, MonoTime now,
                                          const ProcFs& fs = {});

// Processes running the entry binary `entry_name` from inside `cache_dir`
// (working directory at or below it, whole path components), except the pids
// in `excluded` and the caller itself. Unreadable entries are skipped.
[[nodiscard]] std::vector<Stray> find_strays(std::string_view entry_name,
                                             std::string_view cache_dir,
                                             std::span<const std::uint32_t> excluded,
                                             const ProcFs& fs = {});

// The handle in the form the session state machine drives.
[[nodiscard]] std::unique_ptr<session::ProcessHandle> make_process_handle(FirmwareHandle handle,
                                                                          ProcFs fs = {});

// ---- Launch job ----------------------------------------------------------------
//
// Turns a session whose package is extracted into a running firmware: refuses
// while an unowned firmware of the package still runs, runs on_start, boots
// the VPU where the board needs it, clears stale core dumps, writes launch.json
// and the session's FIFO and logs, starts the session runner and waits for its
// one report line. Runs on the session's `launch` job thread and blocks it only
// in bounded waits; two launches of different sessions may run at once.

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
  std::string usb_connection = "0";  // "1" when the start came over USB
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
    std::string_view usb_connection, std::span<const std::string_view> library_dirs,
    std::string_view root_dir);

}  // namespace gate::firmware
