#include "store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "base/fd.h"
#include "base/fs.h"
#include "log.h"

namespace gate::store {
namespace {

constexpr std::string_view kLog = "vantic_gate::store";

// The directory part of `path` without trailing slashes: "" when the path has
// no directory part, "/" for a name directly under the root.
std::string parent_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

// Closes and reports the error: a file system may report a failed write only
// at close, and a record that did not reach the file must not be renamed in.
Status close_checked(UniqueFd& fd) {
  if (::close(fd.release()) != 0) return std::unexpected(os_error_reason(errno));
  return {};
}

// Writes `bytes` to a fresh temporary file beside `path` and renames it over
// `path`. Any failure after the temporary file exists removes it again, so a
// failed write leaves nothing behind but the old content.
Status replace_file(std::string_view path, std::string_view bytes, bool durable) {
  const std::string target(path);
  const std::string tmp = temp_path_for(path);
  // A leftover temporary file goes first, so that the new one gets this
  // write's mode and cannot be a link that sends the bytes elsewhere.
  // Whatever cannot be removed makes the open below fail and report it.
  (void)::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_error_reason(errno));

  auto fail = [&](Error e) -> Status {
    fd.reset();
    // The error being returned is what counts; a temporary file that cannot be
    // removed now is overwritten by the next write of the same target.
    (void)::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };

  if (Status s = write_all(fd.get(), bytes); !s) return fail(std::move(s.error()));
  if (durable && ::fsync(fd.get()) != 0) return fail(os_error_reason(errno));
  if (Status s = close_checked(fd); !s) return fail(std::move(s.error()));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(os_error_reason(errno));
  }
  return {};
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

Status make_dirs(std::string_view path, mode_t mode) {
  const std::string dir(path);
  // Something else in the way is reported with mkdir's own error, "File
  // exists"; an ancestor in the way gets mkdir's "Not a directory".
  auto exists_as_dir = [&]() -> Status {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error_reason(EEXIST));
  };
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == EEXIST) return exists_as_dir();
  if (err != ENOENT) return std::unexpected(os_error_reason(err));
  std::string parent = parent_of(dir);
  if (parent.empty() || parent == dir) {
    return std::unexpected(os_error_reason(err));
  }
  if (Status s = make_dirs(parent, mode); !s) return s;
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  err = errno;
  if (err == EEXIST) return exists_as_dir();
  return std::unexpected(os_error_reason(err));
}

std::string temp_path_for(std::string_view path, pid_t pid) {
  std::size_t slash = path.rfind('/');
  std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  std::string out;
  if (dot != std::string_view::npos && dot > name_start) {
    out.assign(path.substr(0, dot));
  } else {
    out.assign(path);
  }
  out += ".tmp-";
  out += std::to_string(pid);
  return out;
}

std::string temp_path_for(std::string_view path) { return temp_path_for(path, ::getpid()); }

Status write_atomic(std::string_view path, std::string_view bytes) {
  std::string parent = parent_of(path);
  if (!parent.empty()) {
    if (Status s = make_dirs(parent); !s) return s;
  }
  return replace_file(path, bytes, /*durable=*/false);
}

Status write_durable(std::string_view path, std::string_view bytes) {
  if (Status s = replace_file(path, bytes, /*durable=*/true); !s) return s;
  // Sync the directory after the rename, or a power cut can bring back the old
  // entry. A bare name lives in the working directory.
  std::string dir = parent_of(path);
  if (dir.empty()) dir = ".";
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return std::unexpected(os_error_reason(errno));
  if (::fsync(dfd.get()) != 0) return std::unexpected(os_error_reason(errno));
  return close_checked(dfd);
}

void remove_quietly(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  int err = 0;
  if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // remove_all never follows a symbolic link inside the tree.
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    if (ec) err = ec.value();
  } else if (::unlink(p.c_str()) != 0) {
    err = errno;
  }
  if (err != 0 && err != ENOENT) {
    GATE_LOG(Warn, kLog, "cannot remove {}: {}", p, os_error_text(err));
  }
}

Result<std::string> read_file(std::string_view path) {
  const std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_reason(errno));
  return read_capped(fd, std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_capped(const UniqueFd& fd, std::size_t cap, Keep keep) {
  std::string content;
  char buf[16384];
  for (;;) {
    std::size_t want = sizeof buf;
    if (keep == Keep::Head) want = std::min(want, cap - content.size());
    if (want == 0) return content;
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_reason(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Trimmed in large steps, so that a long tail read moves each byte a
    // bounded number of times.
    if (keep == Keep::Tail && content.size() / 2 > cap) {
      content.erase(0, content.size() - cap);
    }
  }
  if (content.size() > cap) content.erase(0, content.size() - cap);
  return content;
}

Result<std::string> read_capped(std::string_view path, std::size_t cap, Keep keep) {
  const std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(os_error_reason(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_reason(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_reason(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(make_error(ErrorCode::Invalid, "not a regular file"));
  }
  if (keep == Keep::Tail) {
    // The end offset only chooses where a long file's tail starts; the read
    // still runs to the end. A file that reports more than it holds (a
    // sysfs attribute, a log truncated meanwhile) yields nothing from there
    // and is read again from its start.
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end > 0 && static_cast<std::uint64_t>(end) > cap) {
      if (::lseek(fd.get(), end - static_cast<off_t>(cap), SEEK_SET) >= 0) {
        Result<std::string> tail = read_capped(fd, cap, keep);
        if (!tail || !tail->empty()) return tail;
      }
    }
    if (::lseek(fd.get(), 0, SEEK_SET) < 0 && errno != ESPIPE) {
      return std::unexpected(os_error_reason(errno));
    }
  }
  return read_capped(fd, cap, keep);
}

namespace {

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

// Reads an open listing to its end.
Status visit_names(const DirHandle& handle, const std::function<void(std::string_view)>& visit) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os_error_reason(errno));
      return {};
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    visit(name);
  }
}

}  // namespace

Status for_each_name(const UniqueFd& dir, const std::function<void(std::string_view)>& visit) {
  // The listing reads through a descriptor of its own (closedir closes it),
  // so that `dir` stays open for the caller.
  UniqueFd own(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!own) return std::unexpected(os_error_reason(errno));
  DirHandle handle(::fdopendir(own.get()), &::closedir);
  if (!handle) return std::unexpected(os_error_reason(errno));
  (void)own.release();  // owned by `handle` now
  return visit_names(handle, visit);
}

Result<std::vector<std::string>> list_names(std::string_view dir) {
  const std::string d(dir);
  // opendir opens its descriptor close-on-exec.
  DirHandle handle(::opendir(d.c_str()), &::closedir);
  if (!handle) return std::unexpected(os_error_reason(errno));
  std::vector<std::string> names;
  Status read = visit_names(handle, [&](std::string_view name) { names.emplace_back(name); });
  if (!read) return std::unexpected(std::move(read.error()));
  return names;
}

Result<std::vector<std::string>> list_names(const UniqueFd& dir) {
  std::vector<std::string> names;
  Status read = for_each_name(dir, [&](std::string_view name) { names.emplace_back(name); });
  if (!read) return std::unexpected(std::move(read.error()));
  return names;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // from_chars accepts no sign, so "+-1" and "++1" fail here.
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<std::uint64_t> allocate_session_id(std::string_view runtime_dir) {
  const std::string counter_path = join_path(runtime_dir, kNextIdFile);

  std::uint64_t stored = 1;
  if (Result<std::string> text = read_file(counter_path)) {
    std::string_view t = *text;
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    std::size_t first = t.find_first_not_of(kSpace);
    t = first == std::string_view::npos ? std::string_view() : t.substr(first);
    t = t.substr(0, t.find_last_not_of(kSpace) + 1);
    if (std::optional<std::uint64_t> v = parse_u64(t)) stored = *v;
  }

  // The scan keeps ids from colliding with session directories even when the
  // counter is lost or stale. Its value is at least 1, so 0 is never an id.
  std::uint64_t id = std::max<std::uint64_t>(stored, 1);
  if (Result<std::vector<std::string>> names = list_names(join_path(runtime_dir, kSessionsDir))) {
    for (const std::string& name : *names) {
      std::optional<std::uint64_t> n = parse_u64(name);
      if (!n) continue;
      // A directory at the top of the range leaves no id above it.
      if (*n == std::numeric_limits<std::uint64_t>::max()) {
        id = *n;
        break;
      }
      id = std::max(id, *n + 1);
    }
  }

  // The counter stores id + 1, so the largest value can never be handed out;
  // wrapping to 0 would reuse ids.
  if (id == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(make_error(ErrorCode::Invalid, "session id space exhausted"));
  }
  if (Status s = write_atomic(counter_path, std::to_string(id + 1)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return id;
}

}  // namespace gate::store
