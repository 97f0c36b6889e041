// Package hooks: the isolated python3 driver, the capped hooks.log writer and
// the reading of the on_start result.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "base/fs.h"
#include "json.h"
#include "log.h"
#include "ops.h"
#include "session.h"
#include "store.h"

namespace gate::ops {
namespace {

constexpr std::string_view kLog = "vantic_gate::ops";
constexpr std::string_view kScript = "scripts/custom_scripts.py";
constexpr std::string_view kFullNotice = "\n--- hooks.log is full; later hook output is dropped\n";
static_assert(kFullNotice.size() == 53);

// Loads the package module under a fixed name (registered before its code
// runs, so that the module can find itself), calls the hook when it exists and
// hands an on_start dictionary back through a file written beside the result
// and renamed onto it, so the gate never reads half a result. Arguments: script
// path, hook name, result path, result limit in characters.
constexpr std::string_view kDriver = R"(import importlib.util, json, os, sys
path, name, result, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
spec = importlib.util.spec_from_file_location("module.name", path)
module = importlib.util.module_from_spec(spec)
sys.modules["module.name"] = module
spec.loader.exec_module(module)
hook = getattr(module, name, None)
outcome = hook() if callable(hook) else None
if name == "on_start" and isinstance(outcome, dict):
    text = json.dumps({str(k): str(v) for k, v in outcome.items()})
    if len(text) > limit:
        text = json.dumps({"oversized": len(text)})
    with open(result + ".tmp", "w") as f:
        f.write(text)
    os.replace(result + ".tmp", result)
)";

// Appends to hooks.log up to the cap. The log is diagnostics only, so a failed
// write is dropped rather than failing the hook.
class HooksLog {
 public:
  [[nodiscard]] static Result<HooksLog> open(const std::string& session_dir) {
    if (Status s = store::make_dirs(session_dir); !s) return std::unexpected(std::move(s.error()));
    const std::string path = store::join_path(session_dir, kHooksLogFile);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(os_error_reason(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_reason(errno));
    return HooksLog(std::move(fd), static_cast<std::uint64_t>(st.st_size));
  }

  void append(std::string_view piece) {
    if (piece.empty() || written_ > kHooksLogCap) return;
    const std::uint64_t room = kHooksLogCap - written_;
    if (piece.size() <= room) {
      if (write_all(piece)) written_ += piece.size();
      return;
    }
    // The notice goes out in the same write as the last bytes, so a reader
    // never sees a full log without it.
    std::string last(piece.substr(0, room));
    last.append(kFullNotice);
    if (write_all(last)) written_ += last.size();
  }

 private:
  HooksLog(UniqueFd fd, std::uint64_t written) : fd_(std::move(fd)), written_(written) {}

  bool write_all(std::string_view bytes) { return gate::write_all(fd_.get(), bytes).has_value(); }

  UniqueFd fd_;
  std::uint64_t written_ = 0;
};

// The limit as the shortest decimal number of seconds: 20000 ms gives "20",
// 2500 ms gives "2.5".
std::string seconds_text(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  long long frac = ms % 1000;
  if (frac == 0) return text;
  std::string digits = std::to_string(frac);
  digits.insert(0, 3 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

Error too_large() {
  return make_error(ErrorCode::Invalid, "the on_start result is larger than " +
                                            std::to_string(kHookResultLimit) + " bytes");
}

Error unreadable(std::string_view why) {
  return make_error(ErrorCode::Invalid, "unreadable on_start result: " + std::string(why));
}

// The dictionary on_start left at `result_path`; nothing when it left none.
Result<std::optional<EnvVars>> read_on_start_result(const std::string& result_path) {
  UniqueFd fd(::open(result_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::optional<EnvVars>();
  // One byte past the limit tells a result that is too large.
  Result<std::string> bytes = store::read_capped(fd, kHookResultLimit + 1);
  if (!bytes) return std::unexpected(unreadable(bytes.error().message));
  if (bytes->size() > kHookResultLimit) return std::unexpected(too_large());

  auto parsed = json::parse_object(*bytes);
  std::optional<std::string> first_error;
  if (parsed) {
    EnvVars vars;
    for (const auto& item : parsed->items()) {
      if (!item.value().is_string()) {
        first_error = json::invalid_type(item.key(), "a string").message;
        break;
      }
      set_env(vars, item.key(), item.value().get<std::string>());
    }
    if (!first_error) return std::optional<EnvVars>(std::move(vars));
  } else {
    first_error = parsed.error().message;
  }

  if (parsed && parsed->size() == 1) {
    const json::Value* n = json::find(*parsed, "oversized");
    if (n != nullptr && n->is_number_unsigned()) {
      GATE_LOG(Debug, kLog, "the on_start dict is {} bytes of JSON", n->get<std::uint64_t>());
      return std::unexpected(too_large());
    }
  }
  return std::unexpected(unreadable(*first_error));
}

Result<std::optional<EnvVars>> run_hook_steps(const HookRun& run, std::string_view name,
                                              const CommandContext& context,
                                              const RunTiming& timing) {
  const std::string script = store::join_path(run.entry_dir, kScript);
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(
        make_error(ErrorCode::NotFound, "no scripts/custom_scripts.py in the package"));
  }

  // An earlier run's result must never be taken for this run's.
  const std::string result =
      store::join_path(run.session_dir, "hook-" + std::string(name) + ".json");
  const std::string result_tmp = result + ".tmp";
  (void)::unlink(result.c_str());  // absent is the usual case; any other failure shows below
  (void)::unlink(result_tmp.c_str());

  auto log = HooksLog::open(run.session_dir);
  if (!log) {
    return std::unexpected(
        make_error(log.error().code, "cannot open hooks.log: " + log.error().message));
  }
  log->append("--- " + std::string(name) + "\n");

  Command command = board_command(context, "python3");
  command.args = {"-I",
                  "-c",
                  std::string(kDriver),
                  script,
                  std::string(name),
                  result,
                  std::to_string(kHookResultLimit)};
  command.cwd = run.entry_dir;
  set_env(command.env, "VANTIC_GATE_USB_CONNECTION",
          std::string(store::usb_connection_value(run.transport)));
  command.stdout_to = Stdio::Pipe;
  command.stderr_to = Stdio::Pipe;
  const Sink sink = [&log](std::string_view piece) { log->append(piece); };
  const Check never = [] { return false; };
  auto outcome = run_command(command, run.limit, sink, never, timing);
  if (!outcome) {
    return std::unexpected(
        make_error(outcome.error().code, "python3 did not start: " + outcome.error().message));
  }
  if (outcome->timed_out) {
    return std::unexpected(
        make_error(ErrorCode::Timeout, "killed after " + seconds_text(run.limit) + " s"));
  }
  if (outcome->code != 0) {
    return std::unexpected(make_error(ErrorCode::Io, "exited with " + debug_code(outcome->code)));
  }
  if (run.hook != session::Hook::OnStart) return std::optional<EnvVars>();
  return read_on_start_result(result);
}

}  // namespace

Result<std::optional<EnvVars>> run_hook(const HookRun& run, const CommandContext& context,
                                        const RunTiming& timing) {
  const std::string_view name = session::hook_name(run.hook);
  auto done = run_hook_steps(run, name, context, timing);
  if (done) {
    GATE_LOG(Debug, kLog, "hook {} done", name);
  } else {
    GATE_LOG(Warn, kLog, "hook {} in {}: {}", name, run.entry_dir, done.error().message);
  }
  return done;
}

}  // namespace gate::ops
