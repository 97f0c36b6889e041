// The launch job: from an extracted package to a firmware started by the
// session runner.
#include "firmware_launch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/spawn.h"
#include "base/utf8.h"
#include "board.h"
#include "log.h"
#include "ops.h"
#include "session.h"
#include "store.h"

namespace gate::firmware {
namespace {

constexpr std::string_view kLog = "vantic_gate::firmware";
constexpr std::string_view kOpsLog = "vantic_gate::ops";
constexpr std::string_view kControllerLog = "vantic_gate::controller";

constexpr std::string_view kSkipVpuVar = "VANTIC_GATE_SKIP_VPU_FW_BOOT";
constexpr std::string_view kUsbVar = "VANTIC_GATE_USB_CONNECTION";
constexpr std::string_view kLibraryPathVar = "LD_LIBRARY_PATH";
constexpr std::string_view kVpuTarget = "/var/lib/firmware/intel/vpux/corvane_vpu.bin";
constexpr std::string_view kVpuImage = "corvane_vpu.bin";
constexpr std::string_view kWatchdogName = "watchdog";
constexpr std::string_view kStdoutLogName = "stdout.log";
constexpr std::string_view kRunnerLogName = "runner.log";
constexpr std::size_t kReportPiece = 64;

Error failure(std::string text) { return make_error(ErrorCode::Io, std::move(text)); }

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "core." followed by one or more ASCII digits and nothing else: the kernel's
// core file name with the pid appended.
bool is_core_name(std::string_view name) {
  constexpr std::string_view kPrefix = "core.";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  for (char c : name.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Core dumps of an earlier run would be mistaken for this run's crash.
void remove_stale_cores(const std::string& entry_dir) {
  Result<std::vector<std::string>> names = store::list_names(entry_dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_core_name(name)) continue;
    const std::string path = store::join_path(entry_dir, name);
    if (::unlink(path.c_str()) == 0) {
      GATE_LOG(Warn, kControllerLog, "removed stale core dump {}", path);
    }
  }
}

// "{cmd} did not start: {e}" or "{cmd} exited with {code} (timed out: {flag})";
// nothing when the command exited by itself with 0.
std::optional<std::string> run_vpu_command(const ops::CommandContext& context,
                                           std::string_view program, std::vector<std::string> args,
                                           std::chrono::milliseconds limit) {
  ops::Command command = ops::board_command(context, std::string(program));
  command.args = std::move(args);
  command.stdout_to = ops::Stdio::Null;
  command.stderr_to = ops::Stdio::Inherit;
  Result<ops::Captured> ran = ops::capture(command, limit, 0);
  if (!ran) return fmt::format("{} did not start: {}", program, ran.error().message);
  const ops::RunOutcome& o = ran->outcome;
  if (o.code == 0 && !o.timed_out && !o.stopped) return std::nullopt;
  return fmt::format("{} exited with {} (timed out: {})", program, ops::debug_code(o.code),
                     o.timed_out);
}

// Copies the package's single resource into the firmware directory and starts
// the VPU loader. Nothing when the boot is done or skipped; the problem text
// otherwise.
std::optional<std::string> boot_vpu(const LaunchRequest& req) {
  const std::string resources = store::join_path(*req.entry_dir, "resources");
  Result<std::vector<std::string>> names = store::list_names(resources);
  if (!names || names->size() != 1) return std::nullopt;

  for (const auto& [name, value] : req.context->env) {
    if (name == kSkipVpuVar && value != "0") {
      GATE_LOG(Warn, kOpsLog, "skipping the VPU firmware boot: {} is set", kSkipVpuVar);
      return std::nullopt;
    }
  }

  const std::string image = store::join_path(resources, names->front());
  if (auto problem = run_vpu_command(*req.context, "cp", {image, std::string(kVpuTarget)},
                                     req.command_timeout)) {
    return problem;
  }
  return run_vpu_command(*req.context, "StartVpu", {std::string(kVpuImage)}, req.command_timeout);
}

// Starts `exe --session-runner dir` with this process's environment, standard
// output `out_fd` and standard error `err_fd`. The error is the system's text.
Result<pid_t> spawn_runner(const std::string& exe, const std::string& dir, int out_fd, int err_fd) {
  // The runner starts in its own process group, so that signals meant for the
  // daemon's group do not reach the firmware, with SIGPIPE (which the daemon
  // ignores) back at its default and no signal blocked.
  std::expected<SpawnedChild, int> runner = spawn_child(SpawnOptions{
      .program = exe,
      .args = {exe, "--session-runner", dir},
      .env = std::nullopt,  // the daemon's own
      .cwd = std::nullopt,
      .out = ChildOutput::to_fd(out_fd),
      .err = ChildOutput::to_fd(err_fd),
      .own_group = true,
      .signals = SignalDefaults::PipeOnly,
  });
  if (!runner) return std::unexpected(failure(os_error_text(runner.error())));
  return runner->pid;
}

// The runner's report: the text before the first line feed, one carriage
// return before it dropped, invalid UTF-8 replaced. Nothing on end of file, a
// read error or the deadline.
std::optional<std::string> read_report(const UniqueFd& pipe, std::chrono::milliseconds wait) {
  const SystemClock clock;
  const MonoTime deadline = clock.now() + wait;
  std::string bytes;
  for (;;) {
    const std::size_t lf = bytes.find('\n');
    if (lf != std::string::npos) {
      std::string line = bytes.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return utf8::replace_invalid(line);
    }
    const MonoTime now = clock.now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{.fd = pipe.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (ready == 0) continue;
    std::array<char, kReportPiece> piece{};
    const ssize_t n = ::read(pipe.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    bytes.append(piece.data(), static_cast<std::size_t>(n));
  }
}

// Reaps the runner when it has ended; true then.
bool try_reap(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    // An error means it is no longer ours to wait for.
    return r != 0;
  }
}

void kill_and_reap(pid_t pid) {
  (void)::kill(pid, SIGKILL);  // our own unreaped child: cannot be another process
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits on the runner's report and acts on it; the reason text on failure.
Result<Launched> await_runner(const LaunchRequest& req, pid_t runner, UniqueFd pipe) {
  std::optional<std::string> report = read_report(pipe, req.timing.report_wait);
  pipe.reset();
  const std::string run_path = store::join_path(req.session_dir, kRunFile);

  if (report == "ok") {
    Result<FwIdent> fw = read_fw_ident(run_path);
    if (!fw) {
      // The runner runs on with its firmware; nobody keeps its handle, so it
      // is reaped in the background when it ends.
      reap_in_background(RunnerChild(runner));
      return std::unexpected(failure(fw.error().message));
    }
    const ProcIdent ident{.pid = static_cast<std::uint32_t>(fw->firmware_pid),
                          .start_ticks = fw->start_ticks};
    std::optional<FirmwareHandle> handle = attach(ident, req.proc);
    if (!handle) handle.emplace(ident, UniqueFd());
    return Launched{.fw = *fw, .firmware = std::move(*handle), .runner = RunnerChild(runner)};
  }

  if (report == "err") {
    const SystemClock clock;
    const MonoTime until = clock.now() + req.timing.err_wait;
    bool reaped = try_reap(runner);
    while (!reaped && clock.now() < until) {
      std::this_thread::sleep_for(req.timing.err_poll);
      reaped = try_reap(runner);
    }
    // A runner still running after the wait ends by itself, and is reaped
    // then in the background.
    if (!reaped) reap_in_background(RunnerChild(runner));
    Result<ExitRecord> exit = read_exit_record(store::join_path(req.session_dir, kExitFile));
    if (exit && exit->spawn_error) return std::unexpected(failure(*exit->spawn_error));
    return std::unexpected(failure("the session runner failed without saying why"));
  }

  kill_and_reap(runner);
  if (Result<FwIdent> fw = read_fw_ident(run_path)) {
    const ProcIdent ident{.pid = static_cast<std::uint32_t>(fw->firmware_pid),
                          .start_ticks = fw->start_ticks};
    if (std::optional<FirmwareHandle> handle = attach(ident, req.proc)) {
      // attach confirmed the identity; a failed kill leaves nothing better to do.
      (void)signal(*handle, session::Sig::Kill, req.proc);
    }
  }
  return std::unexpected(failure("the session runner did not report"));
}

// Steps from launch.json on; the error is the reason of the failing step.
Result<Launched> describe_and_start(const LaunchRequest& req,
                                    std::map<std::string, std::string> env) {
  const std::string& entry_dir = *req.entry_dir;
  const std::string fifo = store::join_path(req.session_dir, kWatchdogName);
  const std::string stdout_log = store::join_path(req.session_dir, kStdoutLogName);
  const LaunchSpec spec{.entry = store::join_path(entry_dir, req.entry_binary),
                        .cwd = entry_dir,
                        .env = std::move(env),
                        .stdout_log = stdout_log,
                        .watchdog_fifo = fifo,
                        .oom_score_adj = 0};
  if (Status written = write_launch_spec(req.session_dir, spec); !written) {
    return std::unexpected(std::move(written.error()));
  }

  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) {
    return std::unexpected(failure("cannot create the watchdog FIFO: " + os_error_text(errno)));
  }

  {
    const UniqueFd log(::open(stdout_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!log) {
      return std::unexpected(failure(fmt::format("cannot open a file for the firmware log {}: {}",
                                                 stdout_log, os_error_text(errno))));
    }
  }

  const std::string runner_log_path = store::join_path(req.session_dir, kRunnerLogName);
  UniqueFd runner_log(
      ::open(runner_log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!runner_log) return std::unexpected(failure(os_error_text(errno)));

  std::array<int, 2> ends{-1, -1};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(failure(os_error_text(errno)));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  Result<pid_t> runner =
      spawn_runner(req.context->exe, req.session_dir, write_end.get(), runner_log.get());
  // Only the runner may hold the write end, or the end of file of a dying
  // runner never arrives.
  write_end.reset();
  runner_log.reset();
  if (!runner) return std::unexpected(std::move(runner.error()));

  const auto runner_pid = static_cast<std::uint32_t>(*runner);
  std::optional<ProcStat> st = read_proc_stat(runner_pid, req.proc);
  const RunnerRecord record{.runner_pid = *runner, .start_ticks = st ? st->start_ticks : 0};
  if (Status written = write_runner_record(req.session_dir, record); !written) {
    GATE_LOG(Warn, kLog, "{}: cannot record the session runner {}: {}", req.session_dir, *runner,
             written.error().message);
  }

  return await_runner(req, *runner, std::move(read_end));
}

}  // namespace

std::map<std::string, std::string> firmware_env(
    const std::vector<std::pair<std::string, std::string>>& base,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& hook_vars,
    store::Transport transport, std::span<const std::string_view> library_dirs,
    std::string_view root_dir) {
  std::map<std::string, std::string> env(base.begin(), base.end());
  if (hook_vars) {
    for (const auto& [name, value] : *hook_vars) env.insert_or_assign(name, value);
  }
  env.insert_or_assign(std::string(kUsbVar), std::string(store::usb_connection_value(transport)));

  if (library_dirs.empty() || !is_directory(board::under_root(root_dir, library_dirs.front()))) {
    return env;
  }
  std::string joined;
  auto append = [&joined](std::string_view part) {
    if (!joined.empty()) joined += ':';
    joined += part;
  };
  if (auto it = env.find(std::string(kLibraryPathVar)); it != env.end() && !it->second.empty()) {
    append(it->second);
  }
  for (std::string_view dir : library_dirs) {
    if (is_directory(board::under_root(root_dir, dir))) append(dir);
  }
  env.insert_or_assign(std::string(kLibraryPathVar), joined);
  return env;
}

Result<Launched> launch_firmware(const LaunchRequest& req) {
  GATE_CHECK(req.board != nullptr, "launch without a board profile");
  GATE_CHECK(req.context != nullptr, "launch without a command context");

  if (!req.entry_dir || !is_regular_file(store::join_path(*req.entry_dir, req.entry_binary))) {
    return std::unexpected(failure(session::errors::entry_point_missing()));
  }
  const std::string& entry_dir = *req.entry_dir;

  const std::vector<Stray> strays =
      find_strays(req.entry_binary, req.cache_dir, req.owned_pids, req.proc);
  if (!strays.empty()) {
    return std::unexpected(failure(session::errors::cannot_start(
        req.session_id, session::errors::unowned_firmware_running(strays.front().pid))));
  }

  // A failing hook has logged its reason; the firmware starts without its variables.
  std::optional<ops::EnvVars> hook_vars;
  const ops::HookRun hook{.hook = session::Hook::OnStart,
                          .entry_dir = entry_dir,
                          .session_dir = req.session_dir,
                          .transport = req.transport,
                          .limit = req.hook_timeout};
  if (Result<std::optional<ops::EnvVars>> ran = ops::run_hook(hook, *req.context)) {
    hook_vars = std::move(*ran);
  }

  if (req.board->platform_id == 3) {
    if (std::optional<std::string> problem = boot_vpu(req)) {
      GATE_LOG(Warn, kControllerLog, "session {}: VPU boot failed: {}", req.session_id, *problem);
      return std::unexpected(failure(session::errors::failed_booting_vpu(req.session_id)));
    }
  }

  remove_stale_cores(entry_dir);

  std::map<std::string, std::string> env = firmware_env(req.context->env, hook_vars, req.transport,
                                                        req.board->library_dirs, req.root_dir);

  Result<Launched> launched = describe_and_start(req, std::move(env));
  if (!launched) {
    return std::unexpected(failure(
        session::errors::failed_starting_firmware(req.session_id, launched.error().message)));
  }
  return launched;
}

}  // namespace gate::firmware
