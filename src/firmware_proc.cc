#include "firmware_proc.h"

#include <errno.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "session.h"
#include "store.h"

namespace gate::firmware {
namespace {

constexpr auto kMaxPid = static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string pid_path(const ProcFs& fs, std::uint32_t pid, std::string_view name) {
  return store::join_path(store::join_path(fs.root, std::to_string(pid)), name);
}

// The target of a symbolic link, or nothing when it cannot be read.
std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // A target that fills the buffer may have been cut; read it again larger.
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// `path` is `dir` itself or lies below it, comparing whole components.
bool inside(std::string_view path, std::string_view dir) {
  dir = strip_trailing_slashes(dir);
  path = strip_trailing_slashes(path);
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

// The program test of the stray scan: the executable's name, or the name of
// the first or second argument (an interpreter started with the entry binary).
// The kernel keeps this many bytes of a process's name.
constexpr std::size_t kCommBytes = 15;

bool runs_entry(const ProcFs& fs, std::uint32_t pid, std::string_view entry_name) {
  if (std::optional<std::string> exe = read_link(pid_path(fs, pid, "exe"))) {
    if (last_component(*exe) == entry_name) return true;
  }
  Result<std::string> cmdline =
      store::read_capped(pid_path(fs, pid, "cmdline"), store::kSystemFileCap);
  if (!cmdline) return false;
  std::string_view rest = *cmdline;
  for (int arg = 0; arg < 2 && !rest.empty(); ++arg) {
    const std::size_t nul = rest.find('\0');
    const std::string_view a = rest.substr(0, nul);
    if (last_component(a) == entry_name) return true;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  // A process in the middle of exec already carries its new name (the file
  // name, cut to 15 bytes by the kernel) but may not show its command line yet.
  if (Result<std::string> stat =
          store::read_capped(pid_path(fs, pid, "stat"), store::kSystemFileCap)) {
    const std::size_t open = stat->find('(');
    const std::size_t close = stat->rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      const std::string_view comm = std::string_view(*stat).substr(open + 1, close - open - 1);
      if (!comm.empty() && comm == entry_name.substr(0, kCommBytes)) return true;
    }
  }
  return false;
}

int signal_number(session::Sig sig) { return sig == session::Sig::Kill ? SIGKILL : SIGTERM; }

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);

  // Fields from the state (field 3) on; only the first 20 matter.
  std::string_view f[20];
  std::size_t count = 0;
  std::size_t i = 0;
  while (count < 20) {
    while (i < rest.size() && is_space(rest[i])) ++i;
    if (i == rest.size()) break;
    const std::size_t start = i;
    while (i < rest.size() && !is_space(rest[i])) ++i;
    f[count++] = rest.substr(start, i - start);
  }
  if (count < 20) return std::nullopt;

  std::optional<std::uint64_t> flags = store::parse_u64(f[6]);
  std::optional<std::uint64_t> start = store::parse_u64(f[19]);
  if (!flags || !start) return std::nullopt;
  return ProcStat{.flags = *flags, .start_ticks = *start, .zombie = f[0] == "Z"};
}

std::optional<ProcStat> read_proc_stat(std::uint32_t pid, const ProcFs& fs) {
  if (pid == 0) return std::nullopt;
  Result<std::string> text = store::read_capped(pid_path(fs, pid, "stat"), store::kSystemFileCap);
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

std::optional<ProcStat> same_process(const ProcIdent& ident, const ProcFs& fs) {
  if (ident.start_ticks == 0) return std::nullopt;
  std::optional<ProcStat> st = read_proc_stat(ident.pid, fs);
  if (!st || st->start_ticks != ident.start_ticks) return std::nullopt;
  return st;
}

std::optional<FirmwareHandle> attach(const ProcIdent& ident, const ProcFs& fs) {
  if (ident.pid < 1 || ident.pid > kMaxPid) return std::nullopt;
  UniqueFd pidfd;
  if (fs.pidfd) {
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(ident.pid), 0U);
    if (fd >= 0) {
      pidfd.reset(static_cast<int>(fd));
    } else if (errno != ENOSYS) {
      return std::nullopt;
    }
  }
  // The pidfd is opened first so that, once the start time matches, it is
  // known to refer to this very process and not to a later one with its pid.
  if (!same_process(ident, fs)) return std::nullopt;
  return FirmwareHandle(ident, std::move(pidfd));
}

Status signal(const FirmwareHandle& handle, session::Sig sig, const ProcFs& fs) {
  const int signo = signal_number(sig);
  if (handle.has_pidfd()) {
    if (::syscall(SYS_pidfd_send_signal, handle.pidfd(), signo, nullptr, 0U) == 0) return {};
    const int err = errno;
    if (err == ESRCH) return {};
    return std::unexpected(os_error_reason(err));
  }
  const ProcIdent& ident = handle.ident();
  if (ident.pid == 0) return std::unexpected(make_error(ErrorCode::Invalid, "pid 0"));
  // A pid beyond pid_t would turn negative in kill() and hit a process group
  // (or, as -1, every process); no live process has one.
  if (ident.pid > kMaxPid) return {};
  std::optional<ProcStat> st = same_process(ident, fs);
  if (!st || st->zombie) return {};
  if (::kill(static_cast<pid_t>(ident.pid), signo) == 0) return {};
  const int err = errno;
  if (err == ESRCH) return {};
  return std::unexpected(os_error_reason(err));
}

bool is_dumping_core(const ProcIdent& ident, const ProcFs& fs) {
  if (!same_process(ident, fs)) return false;
  const std::string task_dir = pid_path(fs, ident.pid, "task");
  Result<std::vector<std::string>> tasks = store::list_names(task_dir);
  if (!tasks) return false;
  for (const std::string& tid : *tasks) {
    Result<std::string> text = store::read_capped(
        store::join_path(store::join_path(task_dir, tid), "stat"), store::kSystemFileCap);
    if (!text) continue;
    std::optional<ProcStat> st = parse_proc_stat(*text);
    if (st && (st->flags & kFlagDumpingCore) != 0) return true;
  }
  return false;
}

std::vector<Stray> find_strays(std::string_view entry_name, std::string_view cache_dir,
                               std::span<const std::uint32_t> excluded, const ProcFs& fs) {
  std::vector<Stray> strays;
  Result<std::vector<std::string>> names = store::list_names(fs.root);
  if (!names) return strays;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const std::string& name : *names) {
    std::optional<std::uint64_t> n = store::parse_u64(name);
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) continue;
    const auto pid = static_cast<std::uint32_t>(*n);
    if (pid == self || std::find(excluded.begin(), excluded.end(), pid) != excluded.end()) {
      continue;
    }
    std::optional<std::string> cwd = read_link(pid_path(fs, pid, "cwd"));
    if (!cwd || !inside(*cwd, cache_dir)) continue;
    std::optional<ProcStat> first = read_proc_stat(pid, fs);
    if (!first) continue;
    if (!runs_entry(fs, pid, entry_name)) continue;
    // A process that exited during the scan and whose pid went to another one
    // must not be reported under the new process's name.
    std::optional<ProcStat> again = read_proc_stat(pid, fs);
    if (!again || again->start_ticks != first->start_ticks) continue;
    strays.push_back(Stray{.start_ticks = first->start_ticks, .pid = pid});
  }
  return strays;
}

}  // namespace gate::firmware
