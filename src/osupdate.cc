#include "osupdate.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "base/check.h"
#include "base/fd.h"
#include "base/spawn.h"
#include "log.h"

namespace gate::osupdate {
namespace {

constexpr std::string_view kLog = "vantic_gate::osupdate";
constexpr std::size_t kReadChunk = 1024;
// Only the tail of an over-long line is kept, so a tool that never ends its
// lines cannot grow the buffer without bound.
constexpr std::size_t kMaxLine = 4096;

// Starts `command` (program first) with standard input from /dev/null,
// standard error inherited, and standard output a pipe when `pipe_out` is set
// (inherited otherwise), in its own process group with every signal at its
// default and none blocked.
Result<SpawnedChild> start(const std::vector<std::string>& command, const ops::EnvVars& env,
                           bool pipe_out) {
  GATE_CHECK(!command.empty(), "start without a program");
  const std::string& program = command.front();
  auto fail = [](int err) { return std::unexpected(os_error_reason(err)); };
  auto file = ops::find_program(program, env);
  if (!file) return fail(file.error());

  std::expected<SpawnedChild, int> spawned = spawn_child(SpawnOptions{
      .program = std::move(*file),
      .args = command,
      .env = ops::environment_entries(env),
      .cwd = std::nullopt,
      .out = pipe_out ? ChildOutput::pipe() : ChildOutput::inherit(),
      .err = ChildOutput::inherit(),
      .own_group = true,
      .signals = SignalDefaults::All,
  });
  if (!spawned) return fail(spawned.error());
  return std::move(*spawned);
}

// "exit status: 1", "signal: 9 (SIGKILL)", with " (core dumped)" when a core
// was written.
std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signo = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(signo);
    std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", signo, abbrev)
                                         : fmt::format("signal: {}", signo);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

// The child's termination status; fails with the error of waitpid.
Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error_reason(errno));
  }
  return status;
}

// Cuts the tool's output into lines at CR or LF. The tool redraws its
// progress with carriage returns, so either byte ends a line.
class LineSplitter {
 public:
  // Appends the lines `bytes` completes to `lines`.
  void feed(std::string_view bytes, std::vector<std::string>& lines) {
    for (char c : bytes) {
      if (c == '\r' || c == '\n') {
        if (!current_.empty()) lines.push_back(std::exchange(current_, std::string()));
        continue;
      }
      if (current_.size() >= kMaxLine) current_.clear();
      current_.push_back(c);
    }
  }
  // The unterminated rest, if any.
  [[nodiscard]] std::string take_rest() { return std::exchange(current_, std::string()); }

 private:
  std::string current_;
};

void record_progress(const std::vector<std::string>& lines, SharedUpdateState& shared) {
  // Every byte that parse_progress looks at is ASCII, so an invalid UTF-8
  // sequence in a line can neither make nor hide a percentage; the line is
  // read as it came.
  for (const std::string& line : lines) {
    std::optional<double> value = parse_progress(line);
    if (!value) continue;
    MutexLock lock(shared.mutex);
    shared.state.progress = *value;
  }
}

// Runs the install command over the image, reporting progress as it goes.
Status run_install(const UpdateSettings& settings, SharedUpdateState& shared) {
  if (settings.install_command.empty()) {
    return std::unexpected(make_error(ErrorCode::Invalid, "empty command"));
  }
  std::vector<std::string> command = settings.install_command;
  command.push_back(settings.image_path);
  const std::string& program = command.front();
  auto child = start(command, settings.env, /*pipe_out=*/true);
  if (!child) return std::unexpected(std::move(child.error()));

  LineSplitter splitter;
  std::vector<std::string> lines;
  std::array<char, kReadChunk> buf{};
  while (true) {
    const ssize_t n = ::read(child->out.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = os_error_reason(errno);
      // The read error is what gets reported; kill and reap only keep the
      // child from outliving the attempt.
      (void)::kill(child->pid, SIGKILL);
      (void)wait_for(child->pid);
      return std::unexpected(std::move(e));
    }
    if (n == 0) break;
    lines.clear();
    splitter.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), lines);
    record_progress(lines, shared);
  }
  if (std::string rest = splitter.take_rest(); !rest.empty()) record_progress({rest}, shared);
  child->out.reset();

  auto status = wait_for(child->pid);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected(
        make_error(ErrorCode::Io, fmt::format("{} exited with {}", program, status_text(*status))));
  }
  return {};
}

Status run_reboot(const UpdateSettings& settings) {
  if (settings.reboot_command.empty()) {
    return std::unexpected(make_error(ErrorCode::Invalid, "empty command"));
  }
  auto child = start(settings.reboot_command, settings.env, /*pipe_out=*/false);
  if (!child) return std::unexpected(std::move(child.error()));
  // The board goes down while the command runs; how it ends tells nothing more.
  auto status = wait_for(child->pid);
  if (!status) return std::unexpected(std::move(status.error()));
  return {};
}

}  // namespace

UpdateState read_state(SharedUpdateState& shared) {
  MutexLock lock(shared.mutex);
  return shared.state;
}

UpdateSettings default_settings(std::string_view root_dir, ops::EnvVars env) {
  UpdateSettings settings;
  const std::filesystem::path staging = std::filesystem::path(root_dir) / kStagingSubdir;
  settings.staging_dir = staging.string();
  settings.image_path = (staging / kImageName).string();
  settings.env = std::move(env);
  return settings;
}

void install_update(const UpdateSettings& settings, SharedUpdateState& state) {
  Status installed = run_install(settings, state);

  std::error_code ignored;
  // Removal is best effort: a left-over image is overwritten by the next upload.
  (void)std::filesystem::remove(settings.image_path, ignored);

  if (!installed) {
    const std::string& e = installed.error().message;
    GATE_LOG(Error, kLog, "OS update failed: {}", e);
    MutexLock lock(state.mutex);
    state.state.phase = Phase::Idle;
    state.state.last_message = "Error updating: " + e;
    return;
  }

  {
    MutexLock lock(state.mutex);
    state.state.phase = Phase::Rebooting;
    state.state.last_message = "Done! Rebooting...";
  }
  GATE_LOG(Info, kLog, "OS update installed; rebooting in {} ms", settings.reboot_delay.count());
  // A progress page polls once a second; the delay lets it show the final message.
  std::this_thread::sleep_for(settings.reboot_delay);
  if (Status rebooted = run_reboot(settings); !rebooted) {
    GATE_LOG(Error, kLog, "reboot after the OS update failed: {}", rebooted.error().message);
  }
}

std::optional<double> parse_progress(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0) {
    const std::size_t percent = line.rfind('%', end - 1);
    if (percent == std::string_view::npos) return std::nullopt;
    std::size_t first = percent;
    while (first > 0 && line[first - 1] >= '0' && line[first - 1] <= '9') --first;
    std::uint32_t value = 0;
    if (first < percent) {
      auto [ptr, ec] = std::from_chars(line.data() + first, line.data() + percent, value);
      if (ec == std::errc() && ptr == line.data() + percent) {
        return static_cast<double>(std::min<std::uint32_t>(value, 100)) / 100.0;
      }
    }
    end = percent;
  }
  return std::nullopt;
}

}  // namespace gate::osupdate
