// The gate's on-disk store: the file primitives every record goes through, the
// session id counter, and the session record (`session.json`) with the load
// that reads all session directories back at start-up. Logs under
// vantic_gate::store.
//
// Single-writer rule: a temporary name depends only on the target path and the
// process id, so each target has exactly one writing thread per process
// (session.json and next_id: the controller thread).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "firmware_records.h"

namespace gate {
class UniqueFd;
}

namespace gate::store {

// ---- Layout ----------------------------------------------------------------

inline constexpr std::string_view kSessionsDir = "sessions";
inline constexpr std::string_view kNextIdFile = "next_id";
inline constexpr std::string_view kLockFile = "lock";
inline constexpr std::string_view kFallbackDataDir = "data";
inline constexpr std::string_view kIncomingDir = "incoming";
inline constexpr std::string_view kFwcacheDir = "fwcache";
inline constexpr std::string_view kCrashesDir = "crashes";
inline constexpr std::string_view kSessionFile = "session.json";

// ---- File primitives -------------------------------------------------------
//
// Their failures carry the system's reason alone, "No such file or directory
// (os error 2)", with the code errno maps to: each caller's own line or answer
// says which file it was about.

// The temporary name both writes use: the extension of the last component is
// replaced by "tmp-{pid}" ("session.json" -> "session.tmp-812"); a name without
// a dot after its first character gets ".tmp-{pid}" appended.
[[nodiscard]] std::string temp_path_for(std::string_view path, pid_t pid);
[[nodiscard]] std::string temp_path_for(std::string_view path);  // own process id

// Creates `dir` and every missing parent, each with `mode` before the umask;
// an existing directory is fine. Fails with the reason mkdir gives: EEXIST's
// when something else is in the way of `dir`, ENOTDIR's when it is in the way
// of a parent.
[[nodiscard]] Status make_dirs(std::string_view dir, mode_t mode = 0700);

// Replaces the content of `path` in one step: creates missing parents (0700),
// writes a 0600 temporary file beside it and renames it over `path`. No fsync.
// Fails with the failing step's OS error; the target keeps its old content.
[[nodiscard]] Status write_atomic(std::string_view path, std::string_view bytes);

// As write_atomic without creating parents, but the file and the rename reach
// the disk before it returns (file fsync, then parent directory fsync).
[[nodiscard]] Status write_durable(std::string_view path, std::string_view bytes);

// Removes a file, symbolic link (never its target) or whole directory tree. A
// missing path is fine; any other failure is logged at WARN, never returned.
void remove_quietly(std::string_view path);

// A temporary file or directory that is removed (remove_quietly) when the
// guard goes, unless commit() handed it on first: every early return of a
// staging step leaves nothing behind.
class TempPath {
 public:
  explicit TempPath(std::string path) : path_(std::move(path)) {}
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() {
    if (!path_.empty()) remove_quietly(path_);
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Gives up the removal and returns the path.
  std::string commit() { return std::exchange(path_, std::string()); }

 private:
  std::string path_;
};

// `dir` + "/" + `name`, without doubling a trailing slash of `dir`.
[[nodiscard]] std::string join_path(std::string_view dir, std::string_view name);

// The whole content of a file. Fails with the reason of open or read
// (NotFound when it does not exist).
[[nodiscard]] Result<std::string> read_file(std::string_view path);

// What the gate reads of a system file (procfs, sysfs, the device tree, /etc):
// none it reads holds more that matters.
inline constexpr std::size_t kSystemFileCap = 65536;

enum class Keep { Head, Tail };

// Reads a regular file to its end and keeps at most `cap` bytes: the first
// (Head) or the last (Tail). The file's reported size never sizes the read:
// procfs files report 0 and sysfs attributes 4096, whatever they hold. The
// open never blocks (a FIFO in a file's place reads as not a regular file).
// Fails with the reason alone ("No such file or directory (os error 2)"),
// NotFound when it does not exist, EISDIR's text for a directory and Invalid
// "not a regular file" for any other kind; callers name the file in their own
// lines.
[[nodiscard]] Result<std::string> read_capped(std::string_view path, std::size_t cap,
                                              Keep keep = Keep::Head);

// As read_capped, from an open descriptor's current offset to its end.
[[nodiscard]] Result<std::string> read_capped(const UniqueFd& fd, std::size_t cap,
                                              Keep keep = Keep::Head);

// The entry names of a directory, without "." and "..", in listing order.
// Fails with the reason when it cannot be listed.
[[nodiscard]] Result<std::vector<std::string>> list_names(std::string_view dir);

// As list_names, of a directory the caller opened (so that the names and the
// caller's later *at calls refer to the same directory). `dir` stays open.
[[nodiscard]] Result<std::vector<std::string>> list_names(const UniqueFd& dir);

// Hands each entry name of `dir` to `visit` as it is read, for directories
// too large to hold every name at once. Names already visited stay visited
// when a later read fails.
[[nodiscard]] Status for_each_name(const UniqueFd& dir,
                                   const std::function<void(std::string_view)>& visit);

// Hands out the next session id: the larger of the counter in `next_id` and one
// more than the largest numeric entry of `sessions`, then stores id + 1. Fails
// when the counter cannot be written, or with Invalid when no id is left below
// the largest 64-bit value (no id is handed out then).
[[nodiscard]] Result<std::uint64_t> allocate_session_id(std::string_view runtime_dir);

// Parses an unsigned 64-bit decimal number: digits with an optional leading
// '+', leading zeros allowed, nothing else. Used for directory names and ids.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);

// ---- Session record --------------------------------------------------------

enum class Transport { Http, Usb };
enum class Termination { Stop, Watchdog, Destroy };

// "http"/"usb" and "Stop"/"Watchdog"/"Destroy": the record and log forms.
[[nodiscard]] std::string_view transport_name(Transport t);
[[nodiscard]] std::string_view termination_name(Termination t);
// "1" over USB, "0" over HTTP: the value firmware and package hooks find in
// their VANTIC_GATE_USB_CONNECTION variable.
[[nodiscard]] std::string_view usb_connection_value(Transport t);

// What the host asked for at creation; flattened into session.json.
struct SessionSpec {
  std::optional<std::string> name;
  std::optional<std::string> claimed_checksum;
  std::optional<std::string> fwp_version;
  std::string library_version;
  std::optional<bool> is_protected;  // JSON key "protected"
  bool stop_qmmf_server = false;

  bool operator==(const SessionSpec&) const = default;
};

struct SessionRecord {
  std::uint32_t v = 1;
  std::string id;
  SessionSpec spec;
  Transport transport = Transport::Http;
  std::uint64_t created_unix_ms = 0;
  std::optional<std::string> checksum;
  std::optional<std::uint64_t> started_unix_ms;
  std::optional<std::uint64_t> stopped_unix_ms;
  std::optional<std::uint64_t> destroyed_unix_ms;
  std::optional<Termination> termination;
  bool detached = false;

  bool operator==(const SessionRecord&) const = default;
};

// The exact pretty-printed form of session.json (16 keys, fixed order, nulls
// written, no newline after the closing brace).
[[nodiscard]] std::string encode_session_record(const SessionRecord& record);

// Strict reader: one JSON object, any key order, unknown keys ignored; a repeated
// key, a missing required key, a wrong type or enum value, or v != 1 is an
// Invalid error naming the problem.
[[nodiscard]] Result<SessionRecord> decode_session_record(std::string_view text);

// Writes session.json into `session_dir` with write_atomic (controller thread only).
[[nodiscard]] Status write_session_record(std::string_view session_dir,
                                          const SessionRecord& record);

struct LoadedSession {
  std::uint64_t id = 0;
  std::string dir;
  std::optional<SessionRecord> record;
  std::optional<firmware::FwIdent> run;
  std::optional<firmware::ExitRecord> exit;
};

struct LoadResult {
  std::vector<LoadedSession> sessions;  // ascending id
  std::vector<std::string> remove;      // session directories nothing can be adopted from
};

// Reads every session directory under `runtime_dir`/sessions. Deletes and logs
// nothing; an unlistable directory gives two empty lists.
[[nodiscard]] LoadResult load_sessions(std::string_view runtime_dir);

}  // namespace gate::store
