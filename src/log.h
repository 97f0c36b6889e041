// Diagnostics of every process mode: one line per call on standard error, in
// the form "<N>target: message", where N is the syslog priority the journal
// files the line under. A message never spans lines: its control characters
// are escaped, whoever supplied them. Any thread may log. A line is formatted into a private
// buffer first and then sent with one write under the standard-error lock, so
// lines of different threads never interleave.
//
// The maximum level is one process-wide byte, set once by the daemon before any
// other thread exists. GATE_LOG tests it before evaluating or formatting any
// argument, so a suppressed line costs one byte comparison.
//
// The thread guard enforces the gate's policy for a thread that fails: one
// ERROR line, then SIGABRT, so that the service manager restarts a gate that
// re-adopts its sessions from disk.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"

namespace gate::log {

enum class Level : std::uint8_t {
  Error = 3,
  Warn = 4,
  Info = 6,
  Debug = 7,
};

// The process-wide maximum level. Written before other threads exist, read
// afterwards; relaxed atomics keep the read a plain byte load.
inline std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Warn)};

[[nodiscard]] inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Used once by the daemon at start-up, and by tests.
void set_max_level(Level level);
[[nodiscard]] Level max_level_for_test();

// "ERROR", "WARN", "INFO", "DEBUG" (ASCII letters folded to capitals first;
// "CRITICAL" and "WARNING" are accepted too). Nothing else is trimmed.
[[nodiscard]] std::optional<Level> parse_level(std::string_view name);

// Writes one whole line; the caller has already tested the level. Controls in
// `message` (line feeds included) are escaped as escape_control does, so a
// message is always exactly one line.
void write_line(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  write_line(level, target, std::string_view(message.data(), message.size()));
}

// Runs `body` as the thread called `name`. A body that returns ends quietly. An
// exception or failed GATE_CHECK escaping it logs its cause at WARN, then at
// ERROR that the thread panicked, and aborts the process without further
// clean-up, so that a restarted gate re-adopts the sessions from disk.
void thread_guard(std::string_view name, const std::function<void()>& body);

// The policy for a thread the gate cannot go on without (a controller job or
// a session watcher) that could not be created: one ERROR line "{what}:
// {error}", then the process ends with status 101 at once, without unwinding
// under the other threads, so that the restarted gate re-adopts the sessions
// from disk. Any thread may call it, the main thread during adoption included.
[[noreturn]] void spawn_failed(std::string_view what, const Error& error);

// Starts a named thread (the name is cut to the 15 bytes the kernel keeps) that
// runs `body` under the thread guard. Fails with the system's reason alone
// ("Resource temporarily unavailable (os error 11)") when the thread cannot be
// created; the caller's line says which thread.
[[nodiscard]] Result<std::thread> spawn_thread(std::string name, std::function<void()> body);

}  // namespace gate::log

// GATE_LOG(Info, kLog, "session {}: firmware {} running", id, pid)
#define GATE_LOG(level, target, ...)                                     \
  do {                                                                   \
    if (::gate::log::enabled(::gate::log::Level::level))                 \
      ::gate::log::emit(::gate::log::Level::level, target, __VA_ARGS__); \
  } while (0)
