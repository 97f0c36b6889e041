// The launch protocol records that the launch job, the session runner and a
// restarted daemon exchange through the session directory: launch.json,
// runner.json, run.json and exit.json. Each record file has exactly one writer;
// readers see no file or a complete one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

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

}  // namespace gate::firmware
