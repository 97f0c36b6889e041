/*
 * Runs external programs and the board services built on them. spawn resolves the program on the
 * command's own PATH, starts it in its own process group and keeps the read ends of its piped
 * outputs. run_command then loops: reap the child, call the check, test the deadline, poll, and
 * drain every pipe into the sink. It kills the group when stopped or timed out and waits for it
 * for a bounded time. capture, run_and_capture and run_bundle_command layer a Tail over that sink,
 * and camera_step and hailo_check use run_and_capture to query the board before acting.
 */
#include "ops.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "base/check.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/spawn.h"
#include "base/utf8.h"
#include "log.h"

// The process environment that current_context copies; it is read directly, not through getenv.
extern char** environ;

namespace gate::ops {
namespace {

constexpr std::string_view kLog = "vantic_gate::ops";
constexpr std::string_view kBundleLog = "vantic_gate::bundle";
// Used only when the command's environment has no PATH at all; an empty PATH value is still
// searched as the current directory.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The first pair whose name matches. The pointer aims into `env` and is valid only while `env` is
// unchanged.
const std::string* find_env(const EnvVars& env, std::string_view name) {
  for (const auto& [key, value] : env) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The program to execute, found on the command's own PATH.
Result<std::string> resolve_program(const Command& command) {
  std::expected<std::string, int> file = find_program(command.program, command.env);
  if (!file) return std::unexpected(os_error_reason(file.error()));
  return std::move(*file);
}

// `pipes` holds only the streams set to Stdio::Pipe, so it has zero, one or two entries, and index
// 0 is not always standard output.
struct Child {
  pid_t pid = -1;
  std::vector<UniqueFd> pipes;  // read ends: standard output first, then standard error
};

// File uses the matching `*_file` path; every other kind ignores it.
ChildOutput output_of(Stdio how, const std::string& file) {
  switch (how) {
    case Stdio::Pipe:
      return ChildOutput::pipe();
    case Stdio::Null:
      return ChildOutput::null();
    case Stdio::Inherit:
      return ChildOutput::inherit();
    case Stdio::File:
      return ChildOutput::append_to(file);
  }
  // Reached only for a value outside the four declared enumerators.
  GATE_CHECK(false, "unknown Stdio");
  return {};
}

// argv[0] is the name as written, not the resolved file. For example, program "tar" with args
// {"-x"} runs "/usr/bin/tar" with argv {"tar", "-x"}.
Result<Child> spawn(const Command& command) {
  auto program = resolve_program(command);
  if (!program) return std::unexpected(std::move(program.error()));

  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::expected<SpawnedChild, int> spawned = spawn_child(SpawnOptions{
      .program = std::move(*program),
      .args = std::move(args),
      .env = environment_entries(command.env),
      .cwd = command.cwd,
      .out = output_of(command.stdout_to, command.stdout_file),
      .err = output_of(command.stderr_to, command.stderr_file),
      .own_group = true,
      .signals = SignalDefaults::All,
  });
  // The errno from starting the child becomes the error text, so a bad cwd or an unopenable output
  // file fails here.
  if (!spawned) return std::unexpected(os_error_reason(spawned.error()));
  Child child;
  child.pid = spawned->pid;
  if (spawned->out) child.pipes.push_back(std::move(spawned->out));
  if (spawned->err) child.pipes.push_back(std::move(spawned->err));
  return child;
}

// Gives an empty descriptor when the system call is unknown or fails; callers then fall back to
// the polling path bounded by poll_cap.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // The child is not reaped yet, so its pid cannot have been reused.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    // A pidfd is close-on-exec from the start.
    return UniqueFd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return UniqueFd();
}

// The child's wait status once it has ended, nothing while it runs.
Result<std::optional<int>> try_reap(pid_t pid) {
  // EINTR is retried. Any other waitpid failure, for example a pid that is not our child, is an
  // error, not "still running".
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(status);
    if (r == 0) return std::optional<int>();
    if (errno == EINTR) continue;
    return std::unexpected(os_error_reason(errno));
  }
}

// Reads what one pipe has now: until it would block or fails (the pipe stays),
// its end (returns false: drop it), or kPassCap bytes so that a chatty command
// cannot starve the time checks.
bool read_pass(const UniqueFd& fd, const Sink& sink) {
  // With kPassCap at 1 MiB and kReadChunk at 8192, one pass makes at most 128 full reads before it
  // yields.
  std::array<char, kReadChunk> buf;
  std::size_t total = 0;
  while (total < kPassCap) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      total += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno == EINTR) {
      continue;
    } else {
      // EAGAIN from the non-blocking pipe lands here too: nothing more to read now, but the writer
      // may still send more.
      return true;
    }
  }
  return true;
}

void read_all_pipes(std::vector<UniqueFd>& pipes, const Sink& sink) {
  // Pipes at end of file leave the vector, so later polls no longer include them.
  std::erase_if(pipes, [&](const UniqueFd& fd) { return !read_pass(fd, sink); });
}

// Waits for the killed child for at most `timing.reap_wait`.
std::optional<int> reap_after_kill(pid_t pid, const UniqueFd& pidfd, const RunTiming& timing,
                                   const Clock& clock) {
  // The deadline is fixed once, before the first try. A failed waitpid counts as not reaped.
  const MonoTime until = clock.now() + timing.reap_wait;
  while (true) {
    auto status = try_reap(pid);
    if (!status) return std::nullopt;
    if (*status) return *status;
    const MonoTime now = clock.now();
    if (now >= until) return std::nullopt;
    // Each wait is the smaller of the time left and reap_poll. Without a pidfd, poll with zero
    // descriptors just sleeps that step; with the defaults (1000 ms, 10 ms) that is about 100
    // tries.
    const auto step = std::min<std::chrono::nanoseconds>(until - now, timing.reap_poll);
    pollfd pfd{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
    (void)::poll(&pfd, pidfd ? 1 : 0, poll_millis(step));
  }
}

enum class KillReason { None, Stop, TimeOut };

// Keeps the last `keep` bytes of a stream while holding at most twice that.
class Tail {
 public:
  // The buffer is cut only when it exceeds twice `keep`, so erasing is amortised. For example,
  // with keep 4, nine bytes shrink to the last four, while eight stay until take().
  explicit Tail(std::size_t keep) : keep_(keep) {}
  void append(std::string_view piece) {
    buf_.append(piece);
    if (buf_.size() > 2 * keep_) buf_.erase(0, buf_.size() - keep_);
  }
  std::string take() && {
    // Makes the final result exactly the last `keep` bytes, or all of them when fewer arrived.
    if (buf_.size() > keep_) buf_.erase(0, buf_.size() - keep_);
    return std::move(buf_);
  }

 private:
  std::size_t keep_;
  std::string buf_;
};

}  // namespace

// For example, {"PATH", "/bin"} becomes "PATH=/bin".
std::vector<std::string> environment_entries(const EnvVars& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

// posix_spawnp would search the gate's own PATH, not the command's, so the
// lookup happens here against the command's environment.
std::expected<std::string, int> find_program(const std::string& program, const EnvVars& env) {
  if (program.empty()) return std::unexpected(ENOENT);
  // A name with a '/' is returned unchecked; a missing file then shows up as a spawn error.
  if (program.find('/') != std::string::npos) return program;
  const std::string* path_var = find_env(env, "PATH");
  std::string_view path = path_var != nullptr ? std::string_view(*path_var) : kDefaultPath;
  int err = ENOENT;
  while (true) {
    const std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty element, as in "/bin::/usr/bin" or a trailing colon, means the current directory.
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += program;
    struct stat st {};
    // stat follows symlinks, so a link to an executable qualifies. A regular file without execute
    // permission records EACCES and the search goes on, so a later executable still wins; EACCES
    // is reported only when none is found.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::unexpected(err);
}

CommandContext make_context(const std::vector<std::string>& environ_entries, std::string exe) {
  CommandContext context;
  context.exe = std::move(exe);
  for (const std::string& entry : environ_entries) {
    const std::size_t eq = entry.find('=');
    // eq == 0 skips an entry with an empty name such as "=x". Validity is checked on the whole
    // entry, name and value together.
    if (eq == std::string::npos || eq == 0) continue;
    if (!utf8::is_valid(entry)) continue;
    context.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // Stable, so that of repeated names the first (the one getenv sees) is kept.
  std::stable_sort(context.env.begin(), context.env.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // After the stable sort, equal names sit in environ order, and unique keeps the first of each
  // run. For example, {"B=1", "A=2", "B=3"} becomes A=2, B=1.
  auto last = std::unique(context.env.begin(), context.env.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; });
  context.env.erase(last, context.env.end());
  return context;
}

CommandContext current_context() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  std::string exe(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  // A failed readlink (n = -1) or an empty result leaves exe empty. readlink adds no NUL, so the
  // length comes from n.
  exe.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return make_context(entries, std::move(exe));
}

Command board_command(const CommandContext& context, std::string program) {
  Command command;
  command.program = std::move(program);
  command.env = context.env;
  return command;
}

// Precondition: `env` is sorted by name, as CommandContext keeps it. lower_bound finds the first
// pair not less than `name`, then either overwrites it or inserts before it.
void set_env(EnvVars& env, std::string name, std::string value) {
  auto it = std::lower_bound(env.begin(), env.end(), name,
                             [](const auto& pair, const std::string& n) { return pair.first < n; });
  if (it != env.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    env.emplace(it, std::move(name), std::move(value));
  }
}

std::string debug_code(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

// Starts the command, sets its pipes non-blocking, then loops until the child is reaped, the check
// asks to stop, or the deadline passes. A kill is followed by a bounded reap and a final drain.
Result<RunOutcome> run_command(const Command& command, std::chrono::milliseconds limit,
                               const Sink& sink, const Check& check, const RunTiming& timing) {
  auto spawned = spawn(command);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  Child child = std::move(*spawned);
  UniqueFd pidfd = timing.use_pidfd ? open_pidfd(child.pid) : UniqueFd();
  for (const UniqueFd& fd : child.pipes) {
    // Reads must never wait: the loop has a deadline and a check to keep.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    // The existing status flags are kept and only O_NONBLOCK is added, so read_pass cannot block
    // the loop.
    GATE_CHECK(fl >= 0 && ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) == 0,
               "a fresh pipe refuses O_NONBLOCK");
  }

  const SystemClock clock;
  const MonoTime start = clock.now();
  const MonoTime deadline = start + limit;
  MonoTime next_check = start + timing.check_every;
  std::optional<int> status;
  KillReason reason = KillReason::None;
  std::vector<pollfd> fds;

  // Reaping comes first, so a child that has ended is never counted as killed. The check runs
  // before the deadline test, so when both are due the outcome is stopped, not timed out.
  while (true) {
    auto ended = try_reap(child.pid);
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (*ended) {
      status = *ended;
      break;
    }
    MonoTime now = clock.now();
    if (now >= next_check) {
      // The next check is scheduled from now, not from the previous slot, so a slow check never
      // causes catch-up calls.
      next_check = now + timing.check_every;
      if (check && check()) {
        reason = KillReason::Stop;
        break;
      }
    }
    if (now >= deadline) {
      reason = KillReason::TimeOut;
      break;
    }

    // The wait runs until whichever comes first, the next check or the deadline. For example, with
    // check_every 500 ms and limit 200 ms, the first wait is about 200 ms.
    std::chrono::nanoseconds wait = std::min(next_check, deadline) - now;
    // Without a pidfd, only the 20 ms cap bounds how late the child's exit is noticed by try_reap.
    if (!pidfd) wait = std::min<std::chrono::nanoseconds>(wait, timing.poll_cap);
    fds.clear();
    if (pidfd) fds.push_back(pollfd{.fd = pidfd.get(), .events = POLLIN, .revents = 0});
    for (const UniqueFd& fd : child.pipes) {
      fds.push_back(pollfd{.fd = fd.get(), .events = POLLIN, .revents = 0});
    }
    // EINTR only shortens the wait; the loop looks at everything again.
    (void)::poll(fds.data(), fds.size(), poll_millis(wait));
    // Every pipe is drained after every poll whatever the revents say; non-blocking reads make
    // that cheap.
    read_all_pipes(child.pipes, sink);
  }

  RunOutcome outcome;
  if (reason != KillReason::None) {
    // The whole group: a shell's background children die with it. Failure
    // means the group is already gone.
    (void)::kill(-child.pid, SIGKILL);
    // Reaping after the kill keeps the rule that a run returns only once its child is gone, unless
    // it outlives reap_wait.
    status = reap_after_kill(child.pid, pidfd, timing, clock);
    if (!status) {
      GATE_LOG(Warn, kLog, "{} (pid {}) has not ended 1 s after SIGKILL; leaving it behind",
               command.program, child.pid);
    }
    outcome.timed_out = reason == KillReason::TimeOut;
    outcome.stopped = reason == KillReason::Stop;
  }
  // A last drain after the child has ended picks up output still buffered in the pipes.
  read_all_pipes(child.pipes, sink);
  // A child killed by any signal, or killed by us even after exiting, has no code.
  if (status && WIFEXITED(*status) && reason == KillReason::None) {
    outcome.code = WEXITSTATUS(*status);
  }
  return outcome;
}

// An empty Check never stops the run, and timing is the production default.
Result<Captured> capture(const Command& command, std::chrono::milliseconds limit,
                         std::size_t keep) {
  Tail tail(keep);
  auto outcome = run_command(
      command, limit, [&](std::string_view piece) { tail.append(piece); }, Check());
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return Captured{.outcome = *outcome, .output = std::move(tail).take()};
}

// A command that starts but fails or times out is still returned; callers inspect outcome.code.
std::optional<Captured> run_and_capture(const CommandContext& context, std::string_view program,
                                        std::vector<std::string> args,
                                        std::chrono::milliseconds limit) {
  Command command = board_command(context, std::string(program));
  command.args = std::move(args);
  command.stdout_to = Stdio::Pipe;
  command.stderr_to = Stdio::Null;
  auto captured = capture(command, limit, kKeepDefault);
  if (!captured) {
    GATE_LOG(Debug, kLog, "{} did not start: {}", program, captured.error().message);
    return std::nullopt;
  }
  return std::move(*captured);
}

std::optional<std::string> run_bundle_command(Command command, std::string_view display_name,
                                              std::chrono::milliseconds limit,
                                              const std::atomic<bool>& cancel,
                                              const RunTiming& timing) {
  // A cancel set before the call starts nothing, so no process is spawned for an already abandoned
  // bundle.
  if (cancel.load(std::memory_order_acquire)) return std::nullopt;
  command.stdout_to = Stdio::Pipe;
  command.stderr_to = Stdio::Null;
  Tail tail(kKeepBundle);
  auto outcome = run_command(
      command, limit, [&](std::string_view piece) { tail.append(piece); },
      [&] { return cancel.load(std::memory_order_acquire); }, timing);
  if (!outcome) {
    GATE_LOG(Debug, kBundleLog, "bundle: {} command did not start: {}", display_name,
             outcome.error().message);
    return std::nullopt;
  }
  // An empty code compares unequal to 0, so timed-out, stopped and signal-killed runs also end
  // here and log "None".
  if (outcome->code != 0) {
    GATE_LOG(Debug, kBundleLog, "bundle: {} command exited with {}", display_name,
             debug_code(outcome->code));
    return std::nullopt;
  }
  return std::move(tail).take();
}

// ---- Board services ------------------------------------------------------------

namespace {

// The length in bytes of the Unicode white space character at the start of
// `s`, 0 when there is none.
std::size_t white_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // ASCII space and the control characters 0x09 to 0x0D.
  if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0D)) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  // Fewer than three bytes cannot hold any of the three-byte sequences below.
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Like white_prefix, at the end of `s`.
std::size_t white_suffix(std::string_view s) {
  // A length matches only when white_prefix consumes exactly that suffix. For example, in "ok\n"
  // length 1 gives "\n", so it returns 1.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (white_prefix(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// `bytes` without white space at either end. Invalid UTF-8 is never white
// space, so trimming the bytes gives what trimming the decoded text would.
std::string_view trim_white(std::string_view bytes) {
  while (std::size_t n = white_prefix(bytes)) bytes.remove_prefix(n);
  while (std::size_t n = white_suffix(bytes)) bytes.remove_suffix(n);
  return bytes;
}

}  // namespace

void camera_step(bool stop, const CommandContext& context, std::chrono::milliseconds limit) {
  auto status =
      run_and_capture(context, kSystemctl, {"is-active", std::string(kCameraUnit)}, limit);
  // A failed query or a killed run counts as not active.
  const bool active = status && trim_white(status->output) == "active";
  // Nothing is done when stop is set and the unit is inactive, or stop is clear and it is active.
  // Otherwise the action runs.
  if (stop != active) {
    GATE_LOG(Debug, kLog, "{}: stop requested {}, active {}, nothing to do", kCameraUnit, stop,
             active);
    return;
  }
  const std::string_view action = stop ? "stop" : "start";
  auto done =
      run_and_capture(context, kSystemctl, {std::string(action), std::string(kCameraUnit)}, limit);
  // Only a failure to start is a WARN; a non-zero exit or a time-out is reported at INFO with its
  // code.
  if (!done) {
    GATE_LOG(Warn, kLog, "systemctl {} {} did not start", action, kCameraUnit);
    return;
  }
  GATE_LOG(Info, kLog, "systemctl {} {}: exit {}, timed out {}", action, kCameraUnit,
           debug_code(done->outcome.code), done->outcome.timed_out);
}

namespace {

constexpr std::string_view kRuntimeLib = "libhailort.so";
constexpr std::string_view kCurrentRuntime = "libhailort.so.4.17.0";
constexpr std::string_view kOldRuntime = "libhailort.so.4.10.0";
// Longer than every searched name, so a name cut by a window's end is whole in
// the next window.
constexpr std::size_t kCarry = 64;
// kRuntimeLib is shorter than both names, so it is covered as well.
static_assert(kCarry > kCurrentRuntime.size() && kCarry > kOldRuntime.size());

// The flags are sticky across windows, except cut_at_end, which describes only the latest window.
struct HailoFindings {
  bool current = false;
  bool old = false;
  bool unversioned = false;
  bool cut_at_end = false;  // a library name ends exactly at the window's end
};

// A name followed by text (".4.20.1", "_x") is a different library or a
// versioned one; a NUL or other binary byte ends an unversioned reference.
bool is_text_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

// Finding the current runtime settles the verdict, so the rest is skipped. For example,
// "libhailort.so.4.10.0" also matches kRuntimeLib, but it is followed by '.', a text byte, so only
// `old` is set.
void search_window(std::string_view w, HailoFindings& f) {
  if (w.find(kCurrentRuntime) != std::string_view::npos) {
    f.current = true;
    return;
  }
  if (w.find(kOldRuntime) != std::string_view::npos) f.old = true;
  // Reset for each window: a name cut at one window's end reappears in the carried bytes of the
  // next, along with the byte after it.
  f.cut_at_end = false;
  for (std::size_t pos = w.find(kRuntimeLib); pos != std::string_view::npos;
       pos = w.find(kRuntimeLib, pos + 1)) {
    const std::size_t end = pos + kRuntimeLib.size();
    if (end == w.size()) {
      f.cut_at_end = true;
    } else if (!is_text_byte(static_cast<unsigned char>(w[end]))) {
      f.unversioned = true;
    }
  }
}

// The current runtime wins even if the old or an unversioned name also appears.
HailoVerdict verdict(const HailoFindings& f) {
  if (f.current) return HailoVerdict::Compatible;
  // A name at the very end of the file has no version after it.
  return f.old || f.unversioned || f.cut_at_end ? HailoVerdict::Incompatible
                                                : HailoVerdict::Compatible;
}

}  // namespace

HailoVerdict hailo_scan_whole(std::string_view bytes) {
  HailoFindings f;
  search_window(bytes, f);
  return verdict(f);
}

Result<HailoVerdict> hailo_scan(const ReadFn& read, std::size_t window) {
  // This keeps every read after the carry at least one byte long. With kHailoWindow, each read
  // after the first asks for 65,536 bytes.
  GATE_CHECK(window > kCarry, "hailo window must exceed the carried bytes");
  std::vector<char> buf(window);
  std::size_t filled = 0;
  HailoFindings f;
  while (true) {
    auto n = read(buf.data() + filled, window - filled);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    GATE_CHECK(*n <= window - filled, "read returned more than asked");
    filled += *n;
    // Each search covers the carried bytes again. That is harmless because every flag except
    // cut_at_end only ever turns on.
    search_window(std::string_view(buf.data(), filled), f);
    if (f.current) return HailoVerdict::Compatible;
    // Only the last kCarry bytes survive. While fewer are held, the next read appends to them
    // without shifting.
    if (filled > kCarry) {
      std::memmove(buf.data(), buf.data() + filled - kCarry, kCarry);
      filled = kCarry;
    }
  }
  return verdict(f);
}

HailoVerdict hailo_check(const CommandContext& context, std::chrono::milliseconds limit,
                         const std::string& path) {
  // Any failure of the scanner, including not starting, a non-zero exit or a time-out, is taken as
  // no accelerator.
  auto scan = run_and_capture(context, kHailoScanner, {"scan"}, limit);
  // "Device:" is ASCII, and replacing invalid UTF-8 never creates or removes
  // ASCII bytes, so the raw output can be searched.
  if (!scan || scan->outcome.code != 0 || scan->output.find("Device:") == std::string::npos) {
    return HailoVerdict::Compatible;
  }

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    GATE_LOG(Warn, kLog, "hailo check cannot read {}: {}", path, os_error_text(errno));
    return HailoVerdict::Compatible;
  }
  // The read retries EINTR and turns other failures into Io errors, which hailo_scan passes
  // through unchanged.
  auto result = hailo_scan([&](char* buf, std::size_t len) -> Result<std::size_t> {
    while (true) {
      ssize_t n = ::read(fd.get(), buf, len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(make_error(ErrorCode::Io, os_error_text(errno)));
    }
  });
  // An unreadable file is logged and judged Compatible, as an unopenable one is above.
  if (!result) {
    GATE_LOG(Warn, kLog, "hailo check cannot read {}: {}", path, result.error().message);
    return HailoVerdict::Compatible;
  }
  return *result;
}

}  // namespace gate::ops
