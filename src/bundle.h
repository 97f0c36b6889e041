// The crash bundle builder: one gzip-compressed GNU tar archive with the core
// dump of a crashed firmware, the end of its log, camera dumps, kernel and
// system logs and a few system facts, written inside the data budget and
// published in the crash bundle store. Logs under vantic_gate::bundle.
//
// A build runs on a controller job thread (plus two short command threads for
// the system logs). Every byte of the archive is accounted on the data budget
// as it is written; the core and camera dumps are streamed, never held whole
// in memory. A build that fails or is cancelled leaves nothing behind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "board.h"
#include "budget.h"
#include "crashes.h"
#include "gzip_blocks.h"
#include "ops.h"
#include "session.h"

namespace gate::bundle {

inline constexpr std::string_view kCancelled = "bundle build cancelled";
inline constexpr std::string_view kNoRoom = "no room in the data budget for a crash bundle";
// Room reserved beyond the firmware log for everything else in a bundle.
inline constexpr std::uint64_t kExtraRoom = 17825792;
// The reservation of a note-only bundle.
inline constexpr std::uint64_t kNoteOnlyRoom = 65536;
// The gzip level of every archive: the only igzip level that keeps a core
// dump's archive within a few per cent of `tar czf`'s size, at about five
// times its speed (bench/bundle_bench.cc compares them).
inline constexpr int kGzipLevel = 3;

// Everything one build needs; filled by the bundle job from the session and
// the settings.
struct BundleRequest {
  bool want_core = false;  // a firmware was started at all
  std::uint32_t pid = 0;   // the crashed firmware's pid
  std::string session_id;
  std::string session_dir;           // holds stdout.log and hooks.log
  std::string cwd;                   // the firmware's working directory
  std::string root = "/";            // every system path is taken under it
  std::optional<std::string> name;   // the session name
  std::int64_t started_unix_ms = 0;  // when the firmware was started (wall clock)
  // How the firmware ended, when that is known. An end that dumps core (the
  // exit says so, or a signal whose default action dumps) without a core
  // found gets kMissingCoreFile with the reasons the gate knows.
  std::optional<session::ExitStatus> exit;
  // The soft core size limit the firmware started with: the gate's own, which
  // the session runner and the firmware inherit. None: unknown.
  std::optional<std::uint64_t> core_limit;
  std::uint64_t log_keep = 4194304;
  std::uint64_t core_max = 4294967296;
  std::uint64_t usb_budget = 15728640;
  bool delete_core = false;  // deleteCoreAfterBundle
  std::chrono::milliseconds command_timeout{10000};
  session::CancelFlag cancel;  // tested before the build and between entries
  std::shared_ptr<budget::Budget> budget;
  std::shared_ptr<crashes::CrashStore> store;
  const board::BoardProfile* board = nullptr;
  std::shared_ptr<const ops::CommandContext> context;
  // Makes room in the data budget when the archive outgrows its reservation;
  // none means the budget alone decides.
  budget::EvictFn evict;
  // The build time (file name and entry times) and the publication time come
  // from it; none means the system clock.
  std::shared_ptr<const Clock> clock;
  // How the compressing threads start; none means log::spawn_thread.
  gzip::StartThread start_thread;
};

// Builds and publishes the bundle. Fails with kCancelled, kNoRoom or the text
// of the failing step.
[[nodiscard]] std::expected<crashes::BundleHandle, std::string> build_bundle(
    const BundleRequest& request);

// ---- Pieces, exposed for tests ---------------------------------------------

// The entry of a bundle whose firmware should have left a core and did not:
// why no core is in the bundle.
inline constexpr std::string_view kMissingCoreFile = "core.missing.txt";

// The prefix of the USB view's name (the full archive's name follows it).
inline constexpr std::string_view kUsbViewPrefix = "lite-";

// "core_dump_{name}_{YYYYMMDD}_{hhmmss}.tar.gz" in local time; {name} is the
// session name with "/" as "_", or "None", cut at a UTF-8 character boundary
// so that the file name with `reserve` more bytes before it (the USB view's
// kUsbViewPrefix, when one is written) fits in 255 bytes.
[[nodiscard]] std::string bundle_file_name(const std::optional<std::string>& name,
                                           std::int64_t unix_seconds, std::size_t reserve = 0);

// A file core pattern as a name pattern: %% is "%", %p and %P are `pid`, any
// other specifier is "*".
[[nodiscard]] std::string core_name_pattern(std::string_view pattern, std::uint32_t pid);

// A found core dump: its path, size and the archive name "core.{pid}" plus the
// file's compression extension.
struct CoreFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string entry_name;
  bool operator==(const CoreFile&) const = default;
};

// The core dump of `request.pid` by the kernel's core pattern under
// `request.root`, or nothing.
[[nodiscard]] std::optional<CoreFile> find_core(const BundleRequest& request);

// The content of kMissingCoreFile when `request.exit` says a core was due and
// none was found: what was looked for (`search`, the reason the core search
// gives) and the core size limit. Nothing when no core was due.
[[nodiscard]] std::optional<std::string> missing_core_note(const BundleRequest& request,
                                                           std::string_view search);

// ---- The archive writer ------------------------------------------------------
//
// Writes one gzip-compressed GNU tar archive. The compressed bytes go to disk
// through the writer's own sink, which grows the caller's reservation before
// every write, so the archive never holds more of the data budget than it has
// reserved. File sources are streamed in chunks; nothing is held whole.

// An open file of known length, borrowed from its owner for the write.
struct OpenSource {
  const UniqueFd* fd = nullptr;
  std::uint64_t bytes = 0;
};

// A file opened only when its entry is written.
struct PathSource {
  std::string path;
};

// One archive entry: its name and where its bytes come from (in memory, an
// open file, or a path).
struct BundleEntry {
  std::string name;
  std::variant<std::string, OpenSource, PathSource> source;
};

struct WrittenArchive {
  std::uint64_t bytes = 0;      // size of the archive file
  std::uint64_t digit_sum = 0;  // decimal digits of all its bytes (crashes::BundleFile)
};

struct ArchiveOptions {
  std::int64_t mtime = 0;                     // Unix seconds, the time of every entry
  int level = kGzipLevel;                     // 0 to 3
  const std::atomic<bool>* cancel = nullptr;  // tested before each entry, chunk and block
  unsigned threads = 0;                       // compressing threads; 0 is every core
  budget::EvictFn evict;
  gzip::StartThread start_thread;  // how compressing threads start; empty: log::spawn_thread
};

// Writes `entries` in order to `path` (created 0644, or truncated), each as a
// regular file of mode 0644 owned by 0:0, and syncs it. A file source that
// changes length while it is read is cut or padded with zeros to the length
// its header announced; a path source that cannot be opened is left out with a
// WARN line. Fails with NoRoom when `room` cannot grow (or the disk is full),
// Cancelled (kCancelled) when the flag is set, Io otherwise; the file is then
// left for the caller to remove or rewrite.
[[nodiscard]] Result<WrittenArchive> write_archive(const std::string& path,
                                                   const std::vector<BundleEntry>& entries,
                                                   budget::Reservation& room,
                                                   const ArchiveOptions& options);

// ---- Views for USB -----------------------------------------------------------
//
// Over USB a bundle travels either raw or as a JSON file view that must fit
// usbJsonBudgetBytes. A full archive whose view is longer gets a reduced
// "lite-" archive beside it, listed as `lite` in bundle.json.

// The length of a file's JSON view, from its record alone.
[[nodiscard]] std::uint64_t view_length(const crashes::BundleFile& file);

// What a USB GetFile sends: the full archive when its view fits `budget`, else
// the lite view when that fits, else nothing.
[[nodiscard]] std::optional<crashes::BundleFile> choose_view(const crashes::BundleSet& set,
                                                             std::uint64_t budget);

// The inputs of a lite view, from the full archive's build.
struct UsbViewRequest {
  std::string dir;        // where the full archive lies (the staging directory)
  std::string full_name;  // the full archive's name
  std::uint64_t full_bytes = 0;
  std::span<const BundleEntry> entries;     // the full archive's entries
  std::optional<std::string> firmware_log;  // the "vantic-gate-stdout.log" text
  std::uint64_t budget = 15728640;
};

// Writes the lite view of a full archive whose view does not fit the budget:
// the archive without its on-disk files (the core noted by size), else only a
// note and the firmware log's tail, halved until its view fits. The bytes are
// accounted on `room` (an attached reservation, grown as written). Nothing
// when no view fits or the data budget runs out; fails with Cancelled or Io
// on any other write failure. A view that does not fit is deleted.
[[nodiscard]] Result<std::optional<crashes::BundleFile>> build_usb_view(
    const UsbViewRequest& request, budget::Reservation& room, const ArchiveOptions& options);

// The JSON view of an open file, produced while the file is read in chunks of
// at most 64 KiB; it yields exactly view_length bytes when the file keeps the
// size and digit sum of its record.
class FileViewStream {
 public:
  FileViewStream(UniqueFd file, std::string_view name);

  // The next bytes of the view in `out`; 0 at the end. Fails with the file's
  // read error.
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  UniqueFd file_;
  std::vector<std::uint8_t> chunk_;  // the file's bytes being encoded
  std::string pending_;              // encoded text not yet handed out
  std::size_t offset_ = 0;           // into pending_
  std::uint64_t bytes_read_ = 0;
  bool file_done_ = false;
  bool closed_ = false;  // the closing text is in pending_
};

// The JSON view of `file` under the download name `name`.
[[nodiscard]] FileViewStream stream_file_view(UniqueFd file, std::string_view name);

}  // namespace gate::bundle
