#include "bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <functional>
#include <thread>
#include <utility>

#include "base/check.h"
#include "base/saturating.h"
#include "board.h"
#include "log.h"
#include "store.h"

namespace gate::bundle {
namespace {

constexpr std::string_view kLog = "vantic_gate::bundle";
constexpr std::string_view kNoteFile = "NOTE.txt";
constexpr std::string_view kSkippedCore = "core.skipped.txt";
constexpr std::string_view kBundlePrefix = "core_dump_";
constexpr std::size_t kMaxFileName = 255;
constexpr std::array<std::string_view, 3> kCoreExtensions = {".zst", ".lz4", ".xz"};
// hooks.log is capped by its writer; this bound only guards against a file
// that someone else grew.
constexpr std::size_t kHooksLogRead = ops::kHooksLogCap + 65536;

bool cancelled(const BundleRequest& r) {
  return r.cancel != nullptr && r.cancel->load(std::memory_order_acquire);
}

std::int64_t mtime_ms(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

bool newer(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// The names in `dir`, sorted; empty when it cannot be listed.
std::vector<std::string> sorted_names(const std::string& dir) {
  std::vector<std::string> names = store::list_names(dir).value_or(std::vector<std::string>());
  std::sort(names.begin(), names.end());
  return names;
}

std::string_view compression_extension(std::string_view file_name) {
  for (std::string_view ext : kCoreExtensions) {
    if (file_name.size() > ext.size() && file_name.ends_with(ext)) return ext;
  }
  return {};
}

// A systemd-coredump file name "core.{comm}.{uid}.{boot}.{pid}.{time}" with an
// optional compression extension, whose pid field is `pid`.
bool coredump_store_name_matches(std::string_view name, std::uint32_t pid) {
  if (!name.starts_with("core.")) return false;
  name.remove_suffix(compression_extension(name).size());
  const std::size_t last = name.rfind('.');
  if (last == std::string_view::npos || last < 4) return false;
  const std::string_view time = name.substr(last + 1);
  if (time.empty() ||
      !std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const std::size_t before = name.rfind('.', last - 1);
  if (before == std::string_view::npos) return false;
  return name.substr(before + 1, last - before - 1) == std::to_string(pid);
}

// `text` against `pattern`, where "*" matches any run of characters and every
// other character only itself.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A core dump found and held open: the descriptor keeps its inode alive, so
// the device and inode still identify it when the path is looked at again.
struct FoundCore {
  CoreFile file;
  UniqueFd fd;
  struct stat st {};
};

// Keeps `path` in `best` when it is a regular file modified no earlier than
// `started` and newer than what `best` holds.
void consider(const std::string& path, std::string_view file_name, std::int64_t started,
              std::uint32_t pid, std::optional<FoundCore>& best) {
  // Not following links keeps a planted link from pulling another file into
  // the bundle; non-blocking keeps a FIFO from hanging the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (mtime_ms(st) < started) return;
  if (best && !newer(st, best->st)) return;
  std::string entry = "core." + std::to_string(pid) + std::string(compression_extension(file_name));
  best = FoundCore{CoreFile{path, static_cast<std::uint64_t>(st.st_size), std::move(entry)},
                   std::move(fd), st};
}

// Whether the pattern holds the specifier %p (not "%%p", which is the text
// "%p").
bool has_pid_specifier(std::string_view pattern) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (pattern[i + 1] == 'p') return true;
    ++i;  // the specifier's letter, "%" included, is consumed
  }
  return false;
}

// Whether the kernel appends ".{pid}" to a core file name whose pattern has
// no %p: /proc/sys/kernel/core_uses_pid reads 1.
bool uses_pid(const std::string& root) {
  auto text = store::read_capped(board::under_root(root, "/proc/sys/kernel/core_uses_pid"),
                                 store::kSystemFileCap);
  if (!text) return false;
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  return t == "1";
}

// The core dump of the request's firmware, or why none was found.
std::expected<FoundCore, std::string> locate_core(const BundleRequest& r) {
  const std::string pattern_path = board::under_root(r.root, "/proc/sys/kernel/core_pattern");
  auto pattern = store::read_capped(pattern_path, store::kSystemFileCap);
  if (!pattern) {
    return std::unexpected(
        fmt::format("the core pattern {} cannot be read ({}), so where cores go "
                    "is unknown",
                    pattern_path, pattern.error().message));
  }
  std::string_view p = *pattern;
  while (!p.empty() && (p.back() == ' ' || p.back() == '\n' || p.back() == '\t' ||
                        p.back() == '\r' || p.back() == '\v' || p.back() == '\f')) {
    p.remove_suffix(1);
  }
  std::optional<FoundCore> best;
  if (p.starts_with("|")) {
    const std::string dir = board::under_root(r.root, "/var/lib/systemd/coredump");
    for (const std::string& name : sorted_names(dir)) {
      if (coredump_store_name_matches(name, r.pid)) {
        consider(store::join_path(dir, name), name, r.started_unix_ms, r.pid, best);
      }
    }
    if (best) return std::move(*best);
    return std::unexpected(fmt::format(
        "the core pattern \"{}\" pipes cores to a program, and {} holds no core of pid {}", p, dir,
        r.pid));
  }
  if (p.empty()) return std::unexpected(fmt::format("the core pattern {} is empty", pattern_path));
  std::string names = core_name_pattern(p, r.pid);
  // Without %p in the pattern the kernel appends ".{pid}" when asked to.
  if (!has_pid_specifier(p) && uses_pid(r.root)) names += "." + std::to_string(r.pid);
  // An absolute pattern is a system path; a relative one follows the firmware.
  std::string full =
      names.starts_with('/') ? board::under_root(r.root, names) : store::join_path(r.cwd, names);
  const std::size_t slash = full.rfind('/');
  const std::string dir = slash == 0 ? "/" : full.substr(0, slash);
  const std::string file = full.substr(slash + 1);
  if (dir.find('*') != std::string::npos || file.empty()) {
    return std::unexpected(fmt::format(
        "the core pattern \"{}\" names no file the gate can look for (a specifier in its "
        "directory)",
        p));
  }
  if (file.find('*') == std::string::npos) {
    consider(full, file, r.started_unix_ms, r.pid, best);
  } else {
    for (const std::string& name : sorted_names(dir)) {
      if (wildcard_match(file, name)) {
        consider(store::join_path(dir, name), name, r.started_unix_ms, r.pid, best);
      }
    }
  }
  if (best) return std::move(*best);
  return std::unexpected(
      fmt::format("no core file {} written since the firmware started is there (none was "
                  "written, or it is gone)",
                  full));
}

// Whether the default action of `signo` dumps core.
bool dumps_core_by_default(std::int32_t signo) {
  switch (signo) {
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGSYS:
      return true;
    default:
      return false;
  }
}

// What goes into the archive, gathered once and reused by every attempt.
struct Parts {
  std::optional<FoundCore> core;            // streamed while `core_included`
  std::optional<std::string> core_note;     // content of core.skipped.txt
  std::optional<std::string> missing_core;  // content of kMissingCoreFile
  std::optional<std::string> firmware_log;
  std::vector<std::string> camera_dumps;  // paths, in name order
  std::vector<BundleEntry> system;        // kern.log .. hooks.log, in table order
  std::vector<std::string> notes;
  bool core_included = false;
};

std::vector<BundleEntry> assemble(const Parts& parts) {
  std::vector<BundleEntry> entries;
  if (parts.core_included) {
    entries.push_back(
        {parts.core->file.entry_name, OpenSource{&parts.core->fd, parts.core->file.bytes}});
  } else if (parts.core_note) {
    entries.push_back({std::string(kSkippedCore), *parts.core_note});
  } else if (parts.missing_core) {
    entries.push_back({std::string(kMissingCoreFile), *parts.missing_core});
  }
  if (parts.firmware_log) entries.push_back({"vantic-gate-stdout.log", *parts.firmware_log});
  for (const std::string& path : parts.camera_dumps) {
    entries.push_back({path.substr(path.rfind('/') + 1), PathSource{path}});
  }
  entries.insert(entries.end(), parts.system.begin(), parts.system.end());
  if (!parts.notes.empty()) {
    std::string text;
    for (const std::string& n : parts.notes) text += n;
    entries.push_back({std::string(kNoteFile), std::move(text)});
  }
  return entries;
}

// The output of the system log commands: "dmesg" and the board's own. They
// run side by side, since each may take up to its whole time limit.
std::pair<std::optional<std::string>, std::optional<std::string>> run_log_commands(
    const BundleRequest& r) {
  static const std::atomic<bool> kNever{false};
  const std::atomic<bool>& cancel = r.cancel ? *r.cancel : kNever;
  std::optional<std::string> dmesg;
  std::optional<std::string> board_log;
  auto run_dmesg = [&] {
    dmesg = ops::run_bundle_command(ops::board_command(*r.context, "dmesg"), "dmesg",
                                    r.command_timeout, cancel);
  };
  auto run_board = [&] {
    if (r.board == nullptr || r.board->log_command.empty()) return;
    const std::string program(r.board->log_command.front());
    ops::Command command = ops::board_command(*r.context, program);
    for (std::string_view arg : r.board->log_command.subspan(1)) command.args.emplace_back(arg);
    board_log = ops::run_bundle_command(std::move(command), program, r.command_timeout, cancel);
  };
  std::vector<std::thread> threads;
  for (auto [name, body] :
       {std::pair<const char*, std::function<void()>>{"bundle-dmesg", run_dmesg},
        {"bundle-syslog", run_board}}) {
    auto thread = log::spawn_thread(name, body);
    if (thread) {
      threads.push_back(std::move(*thread));
    } else {
      // Without a thread the command still runs, only not side by side.
      GATE_LOG(Debug, kLog, "bundle: {} runs inline: {}", name, thread.error().message);
      body();
    }
  }
  for (std::thread& t : threads) t.join();
  return {std::move(dmesg), std::move(board_log)};
}

Parts collect(const BundleRequest& r) {
  Parts parts;
  if (r.want_core) {
    auto located = locate_core(r);
    if (located) {
      parts.core = std::move(*located);
    } else if (std::optional<std::string> note = missing_core_note(r, located.error())) {
      parts.notes.push_back(*note);
      parts.missing_core = std::move(note);
    }
    if (parts.core && parts.core->file.bytes > r.core_max) {
      std::string note =
          fmt::format("core of {} bytes is over the {} byte limit and was left out\n",
                      parts.core->file.bytes, r.core_max);
      parts.notes.push_back(note);
      parts.core_note = std::move(note);
      parts.core.reset();
    }
    parts.core_included = parts.core.has_value();
  }

  const std::string stdout_log = store::join_path(r.session_dir, "stdout.log");
  if (auto log = store::read_capped(stdout_log, r.log_keep, store::Keep::Tail)) {
    parts.firmware_log = std::move(*log);
  } else {
    GATE_LOG(Warn, kLog, "bundle: no firmware log: {}", log.error().message);
  }

  const std::string camera_dir = board::under_root(r.root, "/data/vendor/camera/coredump");
  const std::string camera_prefix = "camera_core_dump_pid" + std::to_string(r.pid) + "_";
  for (const std::string& name : sorted_names(camera_dir)) {
    if (name.starts_with(camera_prefix)) {
      parts.camera_dumps.push_back(store::join_path(camera_dir, name));
    }
  }

  auto [dmesg, board_log] = run_log_commands(r);
  auto add_file = [&](std::string entry, std::string_view absolute, store::Keep keep) {
    // These files are optional: whatever cannot be read is simply not there.
    if (auto bytes =
            store::read_capped(board::under_root(r.root, absolute), store::kSystemFileCap, keep)) {
      parts.system.push_back({std::move(entry), std::move(*bytes)});
    }
  };
  // The end of the kernel log is what tells about the crash.
  add_file("kern.log", "/var/log/kern.log", store::Keep::Tail);
  if (dmesg) parts.system.push_back({"dmesg.log", std::move(*dmesg)});
  if (board_log) parts.system.push_back({std::string(r.board->log_file), std::move(*board_log)});
  add_file("os-release.txt", "/etc/os-release", store::Keep::Head);
  add_file("model", "/proc/device-tree/model", store::Keep::Head);
  if (auto hooks = store::read_capped(store::join_path(r.session_dir, ops::kHooksLogFile),
                                      kHooksLogRead, store::Keep::Tail)) {
    parts.system.push_back({"hooks.log", std::move(*hooks)});
  }
  return parts;
}

// Writes the archive, leaving out camera dumps and then the core while the
// budget has no room for them. Each attempt rewrites the file from its start.
Result<WrittenArchive> write_degrading(const std::string& path, Parts& parts,
                                       budget::Reservation& room, const ArchiveOptions& options) {
  for (;;) {
    auto written = write_archive(path, assemble(parts), room, options);
    if (written || written.error().code != ErrorCode::NoRoom) return written;
    const std::string& e = written.error().message;
    if (!parts.camera_dumps.empty()) {
      std::string names;
      for (const std::string& dump : parts.camera_dumps) {
        if (!names.empty()) names += ", ";
        names += dump.substr(dump.rfind('/') + 1);
      }
      parts.notes.push_back(fmt::format("camera dumps {} were left out: {}\n", names, e));
      GATE_LOG(Warn, kLog, "bundle: the camera dumps are left out: {}", e);
      parts.camera_dumps.clear();
    } else if (parts.core_included) {
      const std::uint64_t size = parts.core->file.bytes;
      std::string note = fmt::format("core of {} bytes was left out: {}\n", size, e);
      parts.notes.push_back(note);
      parts.core_note = std::move(note);
      parts.core_included = false;
      GATE_LOG(Warn, kLog, "bundle: the core of {} bytes is left out: {}", size, e);
    } else {
      return written;
    }
  }
}

// Deletes the bundled core when its path still names the file that went into
// the archive. The open descriptor pins that inode, so an equal device and
// inode cannot belong to a newer file.
void delete_core(const FoundCore& core) {
  const std::string& path = core.file.path;
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) {
    if (errno != ENOENT) {
      GATE_LOG(Warn, kLog, "cannot delete {} after bundling it: {}", path, os_error_text(errno));
    }
    return;
  }
  if (now.st_dev != core.st.st_dev || now.st_ino != core.st.st_ino) {
    GATE_LOG(Info, kLog, "{} now names another file, which stays", path);
    return;
  }
  if (::unlink(path.c_str()) != 0) {
    GATE_LOG(Warn, kLog, "cannot delete {} after bundling it: {}", path, os_error_text(errno));
    return;
  }
  GATE_LOG(Info, kLog, "deleted {} after bundling it", path);
}

}  // namespace

std::string bundle_file_name(const std::optional<std::string>& name, std::int64_t unix_seconds,
                             std::size_t reserve) {
  std::string label = name ? *name : "None";
  std::replace(label.begin(), label.end(), '/', '_');
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  const std::string suffix =
      fmt::format("_{:04}{:02}{:02}_{:02}{:02}{:02}.tar.gz", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The file system refuses names longer than 255 bytes, and a USB view adds
  // its prefix to this name. The label is cut before a UTF-8 continuation
  // byte, so that it stays whole characters.
  const std::size_t fixed = reserve + kBundlePrefix.size() + suffix.size();
  const std::size_t room = fixed < kMaxFileName ? kMaxFileName - fixed : 0;
  if (label.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
    label.resize(cut);
  }
  return std::string(kBundlePrefix) + label + suffix;
}

std::string core_name_pattern(std::string_view pattern, std::uint32_t pid) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    if (++i == pattern.size()) break;  // a lone "%" at the end names nothing, as in the kernel
    switch (pattern[i]) {
      case '%':
        out += '%';
        break;
      case 'p':
      case 'P':
        out += std::to_string(pid);
        break;
      default:
        out += '*';
        break;
    }
  }
  return out;
}

std::optional<CoreFile> find_core(const BundleRequest& request) {
  auto found = locate_core(request);
  if (!found) return std::nullopt;
  return std::move(found->file);
}

std::optional<std::string> missing_core_note(const BundleRequest& request,
                                             std::string_view search) {
  if (!request.exit) return std::nullopt;
  const auto* signal = std::get_if<session::ExitStatus::Signal>(&request.exit->kind);
  if (signal == nullptr || (!signal->core_dumped && !dumps_core_by_default(signal->signo))) {
    return std::nullopt;
  }
  std::string text =
      signal->core_dumped
          ? fmt::format(
                "no core of pid {} is in this bundle, although the firmware's exit says "
                "{} dumped one:\n",
                request.pid, session::signal_name(signal->signo))
          : fmt::format(
                "no core of pid {} is in this bundle: the firmware ended by {}, which "
                "dumps core, but its exit says none was dumped:\n",
                request.pid, session::signal_name(signal->signo));
  if (request.core_limit && *request.core_limit == 0) {
    text +=
        "- the core size limit is 0; the firmware inherits the gate's, so start the gate with "
        "`ulimit -c unlimited` (LimitCORE=infinity in its unit)\n";
  }
  text += fmt::format("- {}\n", search);
  return text;
}

std::expected<crashes::BundleHandle, std::string> build_bundle(const BundleRequest& r) {
  GATE_CHECK(r.budget != nullptr && r.store != nullptr && r.context != nullptr,
             "a bundle request without its budget, store or command context");
  if (cancelled(r)) return std::unexpected(std::string(kCancelled));

  static const SystemClock kSystemClock;
  const Clock& clock = r.clock ? *r.clock : kSystemClock;
  const std::int64_t build_ms = clock.wall_now_ms();
  const std::int64_t build_s = build_ms >= 0 ? build_ms / 1000 : (build_ms - 999) / 1000;
  const std::string file_name = bundle_file_name(r.name, build_s);

  Parts parts;
  const std::uint64_t want = saturating_add(r.log_keep, kExtraRoom);
  auto room = budget::reserve(r.budget, want);
  if (room) {
    parts = collect(r);
  } else {
    room = budget::reserve(r.budget, kNoteOnlyRoom);
    if (!room) return std::unexpected(std::string(kNoRoom));
    parts.notes.push_back(fmt::format(
        "the data budget had no room for a crash bundle of up to {} bytes; only this note was "
        "kept\n",
        want));
  }
  if (cancelled(r)) return std::unexpected(std::string(kCancelled));

  const std::string staging = r.store->staging_dir();
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return std::unexpected(os_error_reason(errno).message);
  }
  const std::string archive_path = store::join_path(staging, file_name);
  ArchiveOptions options{.mtime = build_s,
                         .level = kGzipLevel,
                         .cancel = r.cancel ? r.cancel.get() : nullptr,
                         .evict = r.evict,
                         .start_thread = r.start_thread};
  auto written = write_degrading(archive_path, parts, *room, options);
  if (!written) {
    store::remove_quietly(staging);
    if (written.error().code == ErrorCode::Cancelled)
      return std::unexpected(std::string(kCancelled));
    return std::unexpected(std::move(written.error().message));
  }
  room->shrink(written->bytes);

  crashes::BundleSet set{
      crashes::BundleFile{archive_path, file_name, written->bytes, written->digit_sum},
      std::nullopt};
  if (view_length(set.full) > r.usb_budget) {
    // The view is named by its prefix and the full archive's name. A name
    // part too long for both is shortened for the view, and the full archive
    // renamed to match once a view is written; a bundle without a view keeps
    // its whole name.
    const std::string view_full_name = bundle_file_name(r.name, build_s, kUsbViewPrefix.size());
    // The lite view is accounted on a reservation of its own while it is
    // written and tried again, then joins the bundle's.
    budget::Reservation view_room = budget::force_reserve(r.budget, 0);
    const std::vector<BundleEntry> entries = assemble(parts);
    const UsbViewRequest view_request{.dir = staging,
                                      .full_name = view_full_name,
                                      .full_bytes = written->bytes,
                                      .entries = entries,
                                      .firmware_log = parts.firmware_log,
                                      .budget = r.usb_budget};
    auto view = build_usb_view(view_request, view_room, options);
    if (!view) {
      store::remove_quietly(staging);
      if (view.error().code == ErrorCode::Cancelled)
        return std::unexpected(std::string(kCancelled));
      return std::unexpected(std::move(view.error().message));
    }
    if (*view && view_full_name != set.full.name) {
      const std::string renamed = store::join_path(staging, view_full_name);
      if (::rename(set.full.path.c_str(), renamed.c_str()) != 0) {
        const int err = errno;
        store::remove_quietly(staging);
        return std::unexpected(os_error_text(err));
      }
      set.full.path = renamed;
      set.full.name = view_full_name;
    }
    set.lite = std::move(*view);
    room->absorb(std::move(view_room));
  }
  auto handle = r.store->publish(staging, std::move(set), r.session_id, r.session_dir,
                                 std::move(*room), clock.wall_now_ms());
  if (!handle) return std::unexpected(std::move(handle.error().message));

  if (r.delete_core && parts.core_included) delete_core(*parts.core);
  return std::move(*handle);
}

}  // namespace gate::bundle
