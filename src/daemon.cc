#include "daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "board.h"
#include "firmware.h"
#include "log.h"
#include "session.h"
#include "store.h"

namespace gate::daemon {
namespace {

constexpr std::string_view kLog = "vantic_gate::daemon";

// How long killed firmware may take to disappear, and how often kill-sessions
// looks again meanwhile.
constexpr std::chrono::seconds kKillWait{5};
constexpr std::chrono::milliseconds kKillRecheck{20};

// One plain line (not a log line) on an operator's terminal. Nothing is left
// to report a failed write to.
void say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A zombie has died already; only its parent's wait is missing, and counting
// it would report firmware that SIGKILL did end as a survivor.
bool alive(const firmware::FirmwareHandle& h) {
  std::optional<firmware::ProcStat> st = firmware::same_process(h.ident());
  return st && !st->zombie;
}

}  // namespace

ExitCode run_daemon(std::shared_ptr<const config::Config> config) {
  log::set_max_level(config->logging_level);
  const board::BoardProfile& profile = board::detect_board(*config);
  board::ensure_agent_marker(profile, config->root_dir);
  std::string serial = board::device_serial(*config, profile);
  GATE_LOG(Info, kLog, "board {}, serial {}, runtime directory {}, data directory {}", profile.name,
           serial, config->temp_dir, config->data_dir);
  // The directories, the controller and the transports come next; until they
  // exist the daemon stops here.
  GATE_LOG(Error, kLog, "gate {} cannot serve yet: the daemon's threads are not built",
           kGateVersion);
  return ExitCode::Failure;
}

ExitCode run_kill_sessions(std::shared_ptr<const config::Config> config) {
  const std::string& runtime = config->temp_dir;

  // The daemon's owner lock, held until this command returns, so that a gate
  // starting meanwhile fails instead of adopting sessions being torn down.
  const std::string lock_path = store::join_path(runtime, store::kLockFile);
  UniqueFd lock(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  int lock_err = lock ? 0 : errno;
  if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) lock_err = errno;
  if (lock_err == EWOULDBLOCK) {
    say(STDERR_FILENO, fmt::format("a gate is running on {}; stop it first (systemctl stop "
                                   "vantic_gate), then run --kill-sessions",
                                   runtime));
    return ExitCode::Locked;
  }
  // A missing runtime directory means no gate ran since boot: nothing to
  // exclude, and /proc is still scanned.
  if (lock_err != 0 && !(lock_err == ENOENT && !lock)) {
    say(STDERR_FILENO, fmt::format("cannot lock {}: {}; nothing was killed or removed", lock_path,
                                   os_error_text(lock_err)));
    return ExitCode::Failure;
  }

  std::vector<firmware::FirmwareHandle> kill_list;
  std::vector<std::uint32_t> listed;
  auto add = [&](const firmware::ProcIdent& ident) {
    if (std::optional<firmware::FirmwareHandle> h = firmware::attach(ident)) {
      listed.push_back(ident.pid);
      kill_list.push_back(std::move(*h));
    }
  };

  for (const store::LoadedSession& s : store::load_sessions(runtime).sessions) {
    if (!s.run || s.exit) continue;
    add({static_cast<std::uint32_t>(s.run->firmware_pid), s.run->start_ticks});
  }

  const board::BoardProfile& profile = board::detect_board(*config);
  const std::string entry = config->entry_binary.value_or(std::string(profile.entry_binary));
  const std::string data_dirs[] = {config->data_dir,
                                   store::join_path(runtime, store::kFallbackDataDir)};
  for (const std::string& data : data_dirs) {
    const std::vector<firmware::Stray> strays =
        firmware::find_strays(entry, store::join_path(data, store::kFwcacheDir), listed);
    for (const firmware::Stray& stray : strays) add({stray.pid, stray.start_ticks});
  }

  for (const firmware::FirmwareHandle& h : kill_list) {
    if (Status sent = firmware::signal(h, session::Sig::Kill); !sent) {
      GATE_LOG(Error, kLog, "cannot kill firmware {}: {}", h.ident().pid, sent.error().message);
    }
  }

  const SystemClock clock;
  const MonoTime deadline = clock.now() + kKillWait;
  for (;;) {
    bool any_alive = false;
    for (const firmware::FirmwareHandle& h : kill_list) {
      if (alive(h)) {
        any_alive = true;
        break;
      }
    }
    if (!any_alive || clock.now() >= deadline) break;
    std::this_thread::sleep_for(kKillRecheck);
  }
  std::vector<std::uint32_t> survivors;
  for (const firmware::FirmwareHandle& h : kill_list) {
    if (alive(h)) survivors.push_back(h.ident().pid);
  }

  // Emptied whether or not something survived: the records of killed
  // firmware must not be adopted by the next gate.
  const std::string sessions = store::join_path(runtime, store::kSessionsDir);
  if (Result<std::vector<std::string>> names = store::list_names(sessions)) {
    for (const std::string& name : *names) store::remove_quietly(store::join_path(sessions, name));
  }

  if (!survivors.empty()) {
    say(STDERR_FILENO, fmt::format("firmware processes [{}] are still alive {} s after SIGKILL",
                                   fmt::join(survivors, ", "), kKillWait.count()));
    return ExitCode::Failure;
  }
  say(STDOUT_FILENO,
      fmt::format("killed {} firmware processes, cleared {}", kill_list.size(), sessions));
  return ExitCode::Success;
}

}  // namespace gate::daemon
