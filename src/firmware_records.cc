// The launch protocol records: launch.json, runner.json, run.json, exit.json.

#include "firmware_records.h"

#include <sys/wait.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "json.h"
#include "store.h"

namespace gate::firmware {
namespace {

// Reads the whole file and hands its text to the given decoder; a read failure is returned with
// its error unchanged, so the caller sees Io or NotFound rather than a decode error.
template <typename T>
Result<T> read_record(std::string_view path, Result<T> (*decode)(std::string_view)) {
  Result<std::string> text = store::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return decode(*text);
}

}  // namespace

// A status that shows neither a normal exit nor a death by signal, such as a stopped child, leaves
// code and signal empty and core_dumped false. For example, a child that called exit(3) gives code
// 3 and no signal.
ExitRecord decode_wait_status(int status) {
  ExitRecord r;
  if (WIFEXITED(status)) {
    r.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
    r.core_dumped = WCOREDUMP(status);
  }
  return r;
}

// Seconds are scaled first and the millisecond part of the nanoseconds is added or subtracted
// afterwards, saturating at the largest uint64 value and clamping at 0. For example, 5 s and
// 1'500'000 ns give 5001, while 5 s and -1'500'000 ns give part -1 and 4999.
std::uint64_t unix_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto s = static_cast<std::uint64_t>(seconds);
  // Multiplying by 1000 would wrap beyond this point, so the result is pinned to the maximum
  // instead.
  if (s > kMax / 1000) return kMax;
  std::uint64_t ms = s * 1000;
  // Truncation towards zero, as the division of the nanoseconds says; a
  // reading that still lands before 1970 is 0.
  std::int64_t part = nanoseconds / 1'000'000;
  if (part >= 0) {
    const auto p = static_cast<std::uint64_t>(part);
    return p > kMax - ms ? kMax : ms + p;
  }
  // Written as -(part + 1) + 1 so the negation never overflows int64. For part -1, back is 0 + 1 =
  // 1, and a back larger than ms gives 0.
  const std::uint64_t back = static_cast<std::uint64_t>(-(part + 1)) + 1;
  return back > ms ? 0 : ms - back;
}

// The key names must match those read in decode_launch_spec. The records written here are read
// back by the decoders below, so a renamed key breaks old files in both directions.
std::string encode(const LaunchSpec& r) {
  json::ObjectWriter w;
  w.add("entry", r.entry)
      .add("cwd", r.cwd)
      .add("env", r.env)
      .add("stdout_log", r.stdout_log)
      .add("watchdog_fifo", r.watchdog_fifo)
      .add("oom_score_adj", r.oom_score_adj);
  return std::move(w).finish();
}

std::string encode(const RunnerRecord& r) {
  json::ObjectWriter w;
  w.add("runner_pid", r.runner_pid).add("start_ticks", r.start_ticks);
  return std::move(w).finish();
}

std::string encode(const FwIdent& r) {
  json::ObjectWriter w;
  w.add("firmware_pid", r.firmware_pid)
      .add("start_ticks", r.start_ticks)
      .add("runner_pid", r.runner_pid);
  return std::move(w).finish();
}

std::string encode(const ExitRecord& r) {
  json::ObjectWriter w;
  w.add("code", json::nullable(r.code))
      .add("signal", json::nullable(r.signal))
      .add("core_dumped", r.core_dumped)
      .add("spawn_error", json::nullable(r.spawn_error))
      .add("ended_unix_ms", r.ended_unix_ms);
  return std::move(w).finish();
}

Result<LaunchSpec> decode_launch_spec(std::string_view text) {
  Result<json::Value> doc = json::parse_object(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const json::Value& o = *doc;
  LaunchSpec r;
  std::optional<Error> failure;
  // The && chain stops at the first field that fails. take leaves that field's error in failure,
  // which is then returned; fields after it are not read.
  bool ok =
      json::take(json::required_field<std::string>(o, "entry"), r.entry, failure) &&
      json::take(json::required_field<std::string>(o, "cwd"), r.cwd, failure) &&
      json::take(json::required_field<json::StringMap>(o, "env"), r.env, failure) &&
      json::take(json::required_field<std::string>(o, "stdout_log"), r.stdout_log, failure) &&
      json::take(json::required_field<std::string>(o, "watchdog_fifo"), r.watchdog_fifo, failure) &&
      json::take(json::required_field<std::int32_t>(o, "oom_score_adj"), r.oom_score_adj, failure);
  // Only reached when some take returned false, which is the case where failure was filled.
  if (!ok) return std::unexpected(std::move(*failure));
  return r;
}

Result<RunnerRecord> decode_runner_record(std::string_view text) {
  Result<json::Value> doc = json::parse_object(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const json::Value& o = *doc;
  RunnerRecord r;
  std::optional<Error> failure;
  bool ok =
      json::take(json::required_field<std::int32_t>(o, "runner_pid"), r.runner_pid, failure) &&
      json::take(json::required_field<std::uint64_t>(o, "start_ticks"), r.start_ticks, failure);
  if (!ok) return std::unexpected(std::move(*failure));
  return r;
}

Result<FwIdent> decode_fw_ident(std::string_view text) {
  Result<json::Value> doc = json::parse_object(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const json::Value& o = *doc;
  FwIdent r;
  std::optional<Error> failure;
  bool ok =
      json::take(json::required_field<std::int32_t>(o, "firmware_pid"), r.firmware_pid, failure) &&
      json::take(json::required_field<std::uint64_t>(o, "start_ticks"), r.start_ticks, failure) &&
      json::take(json::required_field<std::int32_t>(o, "runner_pid"), r.runner_pid, failure);
  if (!ok) return std::unexpected(std::move(*failure));
  return r;
}

Result<ExitRecord> decode_exit_record(std::string_view text) {
  Result<json::Value> doc = json::parse_object(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const json::Value& o = *doc;
  ExitRecord r;
  std::optional<Error> failure;
  // code, signal and spawn_error may be absent, which fits a spawn failure that has no wait
  // status. core_dumped and ended_unix_ms must be present.
  bool ok =
      json::take(json::optional_field<std::int32_t>(o, "code"), r.code, failure) &&
      json::take(json::optional_field<std::int32_t>(o, "signal"), r.signal, failure) &&
      json::take(json::required_field<bool>(o, "core_dumped"), r.core_dumped, failure) &&
      json::take(json::optional_field<std::string>(o, "spawn_error"), r.spawn_error, failure) &&
      json::take(json::required_field<std::uint64_t>(o, "ended_unix_ms"), r.ended_unix_ms, failure);
  if (!ok) return std::unexpected(std::move(*failure));
  return r;
}

// Each writer replaces the whole file through write_atomic under the fixed name for its record, so
// a reader of the session directory sees either no file or a complete one.
Status write_launch_spec(std::string_view session_dir, const LaunchSpec& r) {
  return store::write_atomic(store::join_path(session_dir, kLaunchFile), encode(r));
}

Status write_runner_record(std::string_view session_dir, const RunnerRecord& r) {
  return store::write_atomic(store::join_path(session_dir, kRunnerFile), encode(r));
}

Status write_fw_ident(std::string_view session_dir, const FwIdent& r) {
  return store::write_atomic(store::join_path(session_dir, kRunFile), encode(r));
}

Status write_exit_record(std::string_view session_dir, const ExitRecord& r) {
  return store::write_atomic(store::join_path(session_dir, kExitFile), encode(r));
}

Result<LaunchSpec> read_launch_spec(std::string_view path) {
  return read_record(path, &decode_launch_spec);
}

Result<RunnerRecord> read_runner_record(std::string_view path) {
  return read_record(path, &decode_runner_record);
}

Result<FwIdent> read_fw_ident(std::string_view path) { return read_record(path, &decode_fw_ident); }

Result<ExitRecord> read_exit_record(std::string_view path) {
  return read_record(path, &decode_exit_record);
}

std::pair<std::optional<FwIdent>, std::optional<ExitRecord>> read_run_and_exit(
    std::string_view session_dir) {
  std::pair<std::optional<FwIdent>, std::optional<ExitRecord>> out;
  if (Result<FwIdent> run = read_fw_ident(store::join_path(session_dir, kRunFile)))
    out.first = *run;
  if (Result<ExitRecord> exit = read_exit_record(store::join_path(session_dir, kExitFile))) {
    // The record is moved because it may hold a spawn_error string.
    out.second = std::move(*exit);
  }
  return out;
}

}  // namespace gate::firmware
