#include "log.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include "base/check.h"
#include "base/escape.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "exit_code.h"

namespace gate::log {
namespace {

constexpr std::string_view kLog = "vantic_gate::log";

// Guards no member but standard error itself, so that lines from different
// threads never interleave. A leaf lock: nothing is taken while it is held.
Mutex& stderr_mutex() {
  static Mutex m;
  return m;
}

// Name of the guarded thread running on this thread, empty outside a guard.
thread_local std::string t_guard_name;

// Ends a guarded thread that failed with `cause`. The cause goes out at WARN so
// that the guard's line is the one ERROR line of the failure.
[[noreturn]] void panic(std::string_view cause) {
  GATE_LOG(Warn, kLog, "thread {}: {}", t_guard_name, cause);
  GATE_LOG(Error, kLog,
           "thread {} panicked; aborting so that a restarted gate re-adopts the sessions from disk",
           t_guard_name);
  std::abort();
}

}  // namespace

void set_max_level(Level level) {
  g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level max_level_for_test() {
  return static_cast<Level>(g_max_level.load(std::memory_order_relaxed));
}

std::optional<Level> parse_level(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "ERROR" || upper == "CRITICAL") return Level::Error;
  if (upper == "WARN" || upper == "WARNING") return Level::Warn;
  if (upper == "INFO") return Level::Info;
  if (upper == "DEBUG") return Level::Debug;
  return std::nullopt;
}

void write_line(Level level, std::string_view target, std::string_view message) {
  // Messages carry peers' bytes (a host's path, a package's file names, a
  // tool's output): escaped, no line feed in them can forge a journal line and
  // no control reaches the terminal of someone reading standard error.
  std::string escaped;
  if (needs_escape(message)) {
    escaped = escape_control(message);
    message = escaped;
  }
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "<{}>{}: {}\n", static_cast<int>(level), target,
                 message);
  MutexLock lock(stderr_mutex());
  // Nowhere to report a failing standard error.
  (void)write_all(STDERR_FILENO, std::string_view(line.data(), line.size()));
}

void thread_guard(std::string_view name, const std::function<void()>& body) {
  t_guard_name.assign(name);
  try {
    body();
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown exception");
  }
  t_guard_name.clear();
}

void spawn_failed(std::string_view what, const Error& error) {
  write_line(Level::Error, kLog, fmt::format("{}: {}", what, error.message));
  std::_Exit(static_cast<int>(ExitCode::ThreadSpawn));
}

Result<std::thread> spawn_thread(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)] {
      // The kernel keeps 15 bytes of a thread's name.
      std::string short_name = name.substr(0, 15);
      (void)pthread_setname_np(pthread_self(), short_name.c_str());  // cosmetic only
      thread_guard(name, body);
    });
    return thread;
  } catch (const std::system_error& e) {
    return std::unexpected(os_error_reason(e.code().value()));
  }
}

}  // namespace gate::log

namespace gate {

void check_failed(const char* file, int line, const char* what) {
  std::string cause = fmt::format("check failed at {}:{}: {}", file, line, what);
  if (!log::t_guard_name.empty()) log::panic(cause);
  log::write_line(log::Level::Error, "vantic_gate::log", cause);
  std::abort();
}

}  // namespace gate
