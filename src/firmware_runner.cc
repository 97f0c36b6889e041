#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/spawn.h"
#include "firmware_launch.h"
#include "firmware_records.h"
#include "log.h"
#include "store.h"

namespace gate::firmware {
namespace {

constexpr std::string_view kLog = "vantic_gate::firmware";
constexpr std::string_view kWatchdogFdVar = "VANTIC_GATE_WATCHDOG_FD";

// The one report line the launch job waits for. A reader that already went
// away is no reason to change the outcome, so a failed write is ignored (the
// process ignores SIGPIPE).
void report(std::string_view line) { (void)write_all(STDOUT_FILENO, std::string(line) + "\n"); }

// Writes a /proc setting in place (a temporary file and rename do not apply
// there); the errno of the failing step, or nothing on success.
std::optional<int> write_proc_file(const char* path, std::string_view text) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd) return errno;
  const ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) != text.size()) return EIO;
  return std::nullopt;
}

std::uint64_t now_unix_ms() {
  const std::int64_t ms = SystemClock().wall_now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

template <typename T, typename Show>
std::string optional_form(const std::optional<T>& v, Show show) {
  return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

// The record as it appears in the runner's log when exit.json cannot hold it.
std::string debug_form(const ExitRecord& r) {
  auto num = [](std::int32_t n) { return std::to_string(n); };
  return fmt::format(
      "ExitRecord {{ code: {}, signal: {}, core_dumped: {}, spawn_error: {}, ended_unix_ms: {} }}",
      optional_form(r.code, num), optional_form(r.signal, num), r.core_dumped,
      optional_form(r.spawn_error, [](const std::string& s) { return debug_quoted(s); }),
      r.ended_unix_ms);
}

// Starts the firmware; the error is the system's description of the failure.
Result<pid_t> spawn_firmware(const LaunchSpec& spec, int watchdog_fd, int out_fd, int err_fd) {
  // The watchdog variable comes last and replaces a pair of the same name.
  std::vector<std::string> env_text;
  env_text.reserve(spec.env.size() + 1);
  for (const auto& [name, value] : spec.env) {
    if (name == kWatchdogFdVar) continue;
    env_text.push_back(name + "=" + value);
  }
  env_text.push_back(fmt::format("{}={}", kWatchdogFdVar, watchdog_fd));

  // The firmware stays in the runner's group; SIGPIPE, which the runner
  // ignores, goes back to its default, and no signal is blocked.
  std::expected<SpawnedChild, int> firmware = spawn_child(SpawnOptions{
      .program = spec.entry,
      .args = {spec.entry},
      .env = std::move(env_text),
      .cwd = spec.cwd,
      .out = ChildOutput::to_fd(out_fd),
      .err = ChildOutput::to_fd(err_fd),
      .own_group = false,
      .signals = SignalDefaults::PipeOnly,
  });
  if (!firmware) return std::unexpected(make_error(ErrorCode::Io, os_error_text(firmware.error())));
  return firmware->pid;
}

// Start steps up to and including run.json; the error is the failure text.
Result<pid_t> start(std::string_view dir) {
  Result<LaunchSpec> spec = read_launch_spec(store::join_path(dir, kLaunchFile));
  if (!spec) {
    return std::unexpected(
        make_error(spec.error().code, "launch.json unreadable: " + spec.error().message));
  }

  // Without O_CLOEXEC: the firmware inherits this descriptor. Opening a FIFO
  // for reading and writing never blocks, with or without a peer.
  UniqueFd watchdog(::open(spec->watchdog_fifo.c_str(), O_RDWR));
  if (!watchdog) {
    const int err = errno;
    return std::unexpected(
        make_error(ErrorCode::Io, "cannot open the watchdog FIFO: " + os_error_text(err)));
  }

  UniqueFd log_out(
      ::open(spec->stdout_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!log_out) {
    const int err = errno;
    return std::unexpected(
        make_error(ErrorCode::Io, fmt::format("cannot open a file for the firmware log {}: {}",
                                              spec->stdout_log, os_error_text(err))));
  }
  UniqueFd log_err(::fcntl(log_out.get(), F_DUPFD_CLOEXEC, 3));
  if (!log_err) {
    const int err = errno;
    return std::unexpected(
        make_error(ErrorCode::Io, "cannot share the firmware log: " + os_error_text(err)));
  }

  // The firmware inherits the runner's value.
  const std::string adj = std::to_string(spec->oom_score_adj);
  if (std::optional<int> err = write_proc_file("/proc/self/oom_score_adj", adj)) {
    GATE_LOG(Warn, kLog, "cannot set oom_score_adj {}: {}", spec->oom_score_adj,
             os_error_text(*err));
  }

  Result<pid_t> pid = spawn_firmware(*spec, watchdog.get(), log_out.get(), log_err.get());
  if (!pid) return pid;
  // The runner holds no copy of the FIFO or the log: the firmware alone keeps
  // them open.
  watchdog.reset();
  log_out.reset();
  log_err.reset();

  const auto fw_pid = static_cast<std::uint32_t>(*pid);
  std::optional<ProcStat> st = read_proc_stat(fw_pid);
  FwIdent ident{.firmware_pid = *pid,
                .start_ticks = st ? st->start_ticks : 0,
                .runner_pid = static_cast<std::int32_t>(::getpid())};
  if (Status written = write_fw_ident(dir, ident); !written) {
    // No record names this firmware, so nothing else could ever stop it.
    (void)::kill(*pid, SIGKILL);  // our own unreaped child: cannot be another process
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(
        make_error(ErrorCode::Io, "cannot record run.json: " + written.error().message));
  }
  return pid;
}

}  // namespace

ExitCode run_session_runner(std::string_view dir) {
  Result<pid_t> pid = start(dir);
  if (!pid) {
    const std::string& text = pid.error().message;
    GATE_LOG(Error, kLog, "session runner in {}: {}", dir, text);
    ExitRecord failed;
    failed.spawn_error = text;
    failed.ended_unix_ms = now_unix_ms();
    // The failure is already in runner.log and the report line; a record that
    // cannot be written leaves the launch job with those.
    (void)write_exit_record(dir, failed);
    report("err");
    return ExitCode::RunnerFailure;
  }
  report("ok");

  int status = 0;
  for (;;) {
    if (::waitpid(*pid, &status, 0) >= 0) break;
    if (errno == EINTR) continue;
    GATE_LOG(Error, kLog, "wait for firmware {} failed: {}", *pid, os_error_text(errno));
    return ExitCode::Success;
  }

  ExitRecord record = decode_wait_status(status);
  record.ended_unix_ms = now_unix_ms();
  if (Status written = write_exit_record(dir, record); !written) {
    GATE_LOG(Error, kLog, "cannot record exit.json {}: {}", debug_form(record),
             written.error().message);
  }
  return ExitCode::Success;
}

}  // namespace gate::firmware
