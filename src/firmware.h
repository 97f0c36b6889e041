// Firmware supervision: the launch protocol records that the launch job, the
// session runner and a restarted daemon exchange through the session
// directory, and the session runner process. Each record file has exactly one
// writer; readers see no file or a complete one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "exit_code.h"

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

}  // namespace gate::firmware
