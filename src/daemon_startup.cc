// The file-system pieces of daemon start-up: directory creation, the owner
// locks, the /tmp left-overs of the earlier implementation, and the facts read
// once (OS version, own executable).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/utf8.h"
#include "board.h"
#include "daemon.h"
#include "log.h"
#include "store.h"

namespace gate::daemon {
namespace {

constexpr std::string_view kLog = "vantic_gate::daemon";
constexpr std::string_view kStoreLog = "vantic_gate::store";
constexpr std::string_view kLeftoverPrefixes[] = {"gate_fw_", "gate_package_"};
constexpr std::string_view kVersionKey = "VERSION_ID";
constexpr std::string_view kUnknownVersion = "unknown";

// The path's components without empty and "." ones; a leading "/" is kept as
// a component of its own.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A left-over is still in use while some process holds the flock of its owner
// lock file. A missing lock file, or any other outcome of the attempt, means
// nobody will come back for it.
bool abandoned(const std::string& dir) {
  const std::string lock_path = store::join_path(dir, kOwnerLockFile);
  UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return true;
  // Closing the descriptor below releases a lock this attempt obtained.
  return !(::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
}

// Creates `dir` itself (never its parents) and locks it. Something other than
// a directory in its place is reported with mkdir's "File exists", not with
// the lock file's "Not a directory".
Result<UniqueFd> take_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err != EEXIST || !is_directory(dir)) return std::unexpected(os_error_reason(err));
  }
  return lock_dir(dir);
}

}  // namespace

std::expected<DataDir, ExitCode> take_data_dir(const config::Config& config) {
  const std::string& configured = config.data_dir;
  Result<UniqueFd> lock = take_dir(configured);
  if (lock) return DataDir{configured, std::move(*lock)};
  if (lock.error().code == ErrorCode::Busy) {
    GATE_LOG(Error, kLog, "another gate owns {} ({}); exiting", configured, lock.error().message);
    return std::unexpected(ExitCode::Locked);
  }
  // Sessions live in the runtime directory and are unaffected; only packages
  // and crash bundles lose their persistence until dataDir is usable again.
  const std::string fallback = store::join_path(config.temp_dir, store::kFallbackDataDir);
  GATE_LOG(Warn, kStoreLog,
           "cannot use {} ({}); packages and crash bundles go to {} until it can be", configured,
           lock.error().message, fallback);
  if (Status made = store::make_dirs(fallback); !made) {
    GATE_LOG(Error, kLog, "no data directory: {}", made.error().message);
    return std::unexpected(ExitCode::Failure);
  }
  lock = take_dir(fallback);
  if (lock) return DataDir{fallback, std::move(*lock)};
  if (lock.error().code == ErrorCode::Busy) {
    GATE_LOG(Error, kLog, "another gate owns {} ({}); exiting", configured, lock.error().message);
    return std::unexpected(ExitCode::Locked);
  }
  GATE_LOG(Error, kLog, "no data directory: {}", lock.error().message);
  return std::unexpected(ExitCode::Failure);
}

Result<UniqueFd> lock_dir(const std::string& dir) {
  const std::string path = store::join_path(dir, store::kLockFile);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(os_error_reason(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(os_error_reason(errno));
  return fd;
}

bool path_under(std::string_view path, std::string_view dir) {
  const std::vector<std::string_view> p = components(path);
  const std::vector<std::string_view> d = components(dir);
  if (d.empty() || p.size() < d.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (p[i] != d[i]) return false;
  }
  return true;
}

std::size_t remove_tmp_leftovers(std::string_view runtime_dir, const std::string& tmp_dir) {
  // A runtime directory under /tmp may hold the very directories this would
  // take for left-overs.
  if (path_under(runtime_dir, tmp_dir)) return 0;
  Result<std::vector<std::string>> names = store::list_names(tmp_dir);
  if (!names) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!utf8::is_valid(name)) continue;
    bool ours = false;
    for (std::string_view prefix : kLeftoverPrefixes) ours = ours || name.starts_with(prefix);
    if (!ours) continue;
    const std::string path = store::join_path(tmp_dir, name);
    if (!is_directory(path) || !abandoned(path)) continue;
    store::remove_quietly(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) ++removed;
  }
  return removed;
}

std::string os_version_from(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && line.substr(0, eq) == kVersionKey) {
      return std::string(line.substr(eq + 1));
    }
  }
  return std::string(kUnknownVersion);
}

std::string read_os_version(const std::string& path) {
  Result<std::string> text = board::read_text_file(path, store::kSystemFileCap);
  if (!text) return std::string(kUnknownVersion);
  return os_version_from(*text);
}

Result<std::string> own_executable() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(os_error_reason(errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace gate::daemon
