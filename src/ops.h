// External programs and the board services built on them. Every program the
// gate starts (tar, cp, StartVpu, systemctl, hailortcli, python3, dmesg, the
// board's log command) goes through `run_command`, which gives each the same
// treatment: the environment of the command description and nothing else,
// standard input from /dev/null, its own process group, an empty signal mask
// with SIGPIPE at its default, output streamed to a sink while it runs, a time
// limit and an optional stop check, and SIGKILL to the whole group when it has
// to be stopped. Logs under vantic_gate::ops (and vantic_gate::bundle for the
// crash bundle commands).
//
// Threads: everything here runs on the calling thread and starts no thread; a
// run blocks its caller until the command has ended or has been killed. Several
// threads may run commands at the same time; they share only a read-only
// CommandContext. The sink and the check are called on the calling thread.
//
// Invariants: every descriptor the runner opens is close-on-exec, so a command
// never inherits another command's pipes or the gate's locks; a run never
// returns while the child it started is still running, except when the child
// survives SIGKILL for the whole reap wait (then it is left behind, reported
// without a code).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store.h"

namespace gate::ops {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Built once at start-up and shared read-only by every job.
struct CommandContext {
  EnvVars env;      // variables whose name and value are valid UTF-8, ordered by name
  std::string exe;  // the gate's own executable
};

// Where a command's standard output or standard error goes.
enum class Stdio {
  Pipe,     // read by the runner and handed to the sink
  Null,     // /dev/null
  Inherit,  // the gate's own descriptor
  File,     // the file named by `*_file`, created 0644 if missing, appended to
};

struct Command {
  std::string program;  // a name looked up on the PATH of `env`, or a path with a '/'
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  EnvVars env;  // the whole environment of the command
  Stdio stdout_to = Stdio::Null;
  Stdio stderr_to = Stdio::Null;
  std::string stdout_file;
  std::string stderr_file;
};

// How a run ended, when it started at all.
struct RunOutcome {
  std::optional<int> code;  // exit code, only when it exited by itself and was not killed by us
  bool timed_out = false;   // killed because the time limit was reached
  bool stopped = false;     // killed because the check asked for it
};

struct Captured {
  RunOutcome outcome;
  std::string output;  // the last `keep` bytes of standard output
};

using Sink = std::function<void(std::string_view)>;
using Check = std::function<bool()>;

// Timing of a run. The defaults are the production values; tests shrink them.
struct RunTiming {
  std::chrono::milliseconds check_every{500};  // how often the check is called
  std::chrono::milliseconds reap_wait{1000};   // how long to wait for the child after SIGKILL
  std::chrono::milliseconds reap_poll{10};     // polling step of that wait
  std::chrono::milliseconds poll_cap{20};      // longest wait without a process descriptor
  bool use_pidfd = true;                       // false forces the polling path
};

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kPassCap = 1 << 20;  // bytes read from one pipe per pass
inline constexpr std::size_t kKeepDefault = 65536;
inline constexpr std::size_t kKeepBundle = 4 * 1024 * 1024;

// The environment of this process, filtered and sorted as CommandContext keeps
// it, and the path of this executable (empty when /proc/self/exe is unreadable).
[[nodiscard]] CommandContext current_context();

// The context for an explicit environment block ("NAME=value" entries; entries
// without '=' or not valid UTF-8 are left out; of repeated names the first
// counts) and executable path.
[[nodiscard]] CommandContext make_context(const std::vector<std::string>& environ_entries,
                                          std::string exe);

// A command for `program` whose environment is exactly the context's.
[[nodiscard]] Command board_command(const CommandContext& context, std::string program);

// Sets `name` in `env` to `value`, replacing an earlier value and keeping the
// order by name.
void set_env(EnvVars& env, std::string name, std::string value);

// Runs `command` to its end, or until `limit` has passed (timed_out) or `check`
// returns true (stopped); both kill the whole process group. `sink` receives
// every piece read from the command's pipes as it arrives. Fails with the OS
// error when the command cannot be started (missing program, cwd, output file),
// or when asking for the child's status fails.
[[nodiscard]] Result<RunOutcome> run_command(const Command& command,
                                             std::chrono::milliseconds limit, const Sink& sink,
                                             const Check& check, const RunTiming& timing = {});

// run_command keeping the last `keep` bytes of the output, with a check that
// never stops. Fails as run_command does.
[[nodiscard]] Result<Captured> capture(const Command& command, std::chrono::milliseconds limit,
                                       std::size_t keep);

// board_command(program) with `args`, standard output a pipe and standard
// error /dev/null, then capture with 65,536 bytes kept. A start failure is
// logged at DEBUG and gives nothing.
[[nodiscard]] std::optional<Captured> run_and_capture(const CommandContext& context,
                                                      std::string_view program,
                                                      std::vector<std::string> args,
                                                      std::chrono::milliseconds limit);

// For crash bundles: runs `command` (standard output a pipe, standard error
// /dev/null) keeping the last 4 MiB and stopping when `cancel` becomes true.
// Nothing is started when `cancel` is already set. The output only when the
// command exited with 0; every other outcome is logged at DEBUG under
// vantic_gate::bundle with `display_name` and gives nothing.
[[nodiscard]] std::optional<std::string> run_bundle_command(Command command,
                                                            std::string_view display_name,
                                                            std::chrono::milliseconds limit,
                                                            const std::atomic<bool>& cancel,
                                                            const RunTiming& timing = {});

// "Some(3)" or "None": how an optional exit code appears in messages.
[[nodiscard]] std::string debug_code(std::optional<int> code);

// ---- Board services ------------------------------------------------------------

inline constexpr std::string_view kSystemctl = "systemctl";
inline constexpr std::string_view kCameraUnit = "qmmf-server";
inline constexpr std::string_view kHailoScanner = "hailortcli";

// Brings the camera service into the wanted state: stopped when `stop` is set,
// running otherwise. Best effort: every failure is logged, nothing is returned.
void camera_step(bool stop, const CommandContext& context, std::chrono::milliseconds limit);

enum class HailoVerdict { Compatible, Incompatible };

// The file to execute for `program`: itself when it holds a "/", else the
// first executable regular file of that name on the PATH of `env` (a default
// PATH when `env` has none). The errno of the lookup otherwise.
[[nodiscard]] std::expected<std::string, int> find_program(const std::string& program,
                                                           const EnvVars& env);

// The "NAME=value" entries of `env`, in its order: a child's environment.
[[nodiscard]] std::vector<std::string> environment_entries(const EnvVars& env);

// Whether the executable at `path` suits the board's accelerator runtime.
// Compatible when no accelerator is present (scanner missing, failing or
// reporting no "Device:"), when the file cannot be read (WARN line), or when
// the file names the current runtime; Incompatible when it names the old
// runtime or the runtime library without a version.
[[nodiscard]] HailoVerdict hailo_check(const CommandContext& context,
                                       std::chrono::milliseconds limit, const std::string& path);

// The executable search on its own. `read` fills the span it is given and
// returns the byte count (0 at the end) or an error; the search reads through a
// window of `window` bytes (the last 64 carried over between reads) and stops
// at the first name of the current runtime. The result equals
// hailo_scan_whole on the concatenation of all reads. Fails with the first
// error of `read`.
inline constexpr std::size_t kHailoWindow = 65536 + 64;
using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t len)>;
[[nodiscard]] Result<HailoVerdict> hailo_scan(const ReadFn& read,
                                              std::size_t window = kHailoWindow);

// The same search over a whole buffer at once.
[[nodiscard]] HailoVerdict hailo_scan_whole(std::string_view bytes);

// ---- Package hooks ---------------------------------------------------------
//
// A package's scripts/custom_scripts.py may define on_start, on_stop and
// on_destroy; each runs in its own isolated `python3` in the package directory
// under a time limit. Everything a hook prints is appended to the session's
// hooks.log, capped at kHooksLogCap bytes plus one notice. on_start may hand
// back a string dictionary for the firmware's environment through
// hook-on_start.json in the session directory. Runs on the calling job thread;
// the controller runs at most one hook per session at a time, so hooks.log has
// one writer.

}  // namespace gate::ops

namespace gate::session {
enum class Hook;  // defined in session.h
}  // namespace gate::session

namespace gate::ops {

inline constexpr std::size_t kHooksLogCap = 1 << 20;
inline constexpr std::size_t kHookResultLimit = 1 << 20;
inline constexpr std::string_view kHooksLogFile = "hooks.log";

struct HookRun {
  session::Hook hook{};                    // which function of the package to call
  std::string entry_dir;                   // the unpacked package; the hook's working directory
  std::string session_dir;                 // receives hooks.log and hook-{name}.json
  store::Transport transport{};            // told to the hook through its environment
  std::chrono::milliseconds limit{10000};  // hookOnStartTimeoutMs or hookTimeoutMs
};

// Runs one hook to its end. Success carries, for on_start only, the string
// dictionary the hook returned (ordered by name; nothing when it returned no
// dictionary). Fails, logged at WARN, with the text for the caller's log line:
// no scripts/custom_scripts.py, hooks.log unusable, python3 not started, killed
// after the limit, a non-zero exit, or an unreadable or oversized on_start result.
[[nodiscard]] Result<std::optional<EnvVars>> run_hook(const HookRun& run,
                                                      const CommandContext& context,
                                                      const RunTiming& timing = {});

}  // namespace gate::ops
