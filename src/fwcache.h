// The package cache: uploads staged into `incoming`, extracted packages kept
// under `fwcache` by checksum, the leases sessions hold on them, their eviction,
// and the extraction job that turns a staged upload into an entry. Logs under
// vantic_gate::fwcache.
//
// Threads: one PackageCache serves the whole daemon. Uploads run on the
// transport threads, lookups and leases on the controller and job threads,
// extraction on job threads; every function here may be called from any
// thread. The index lock guards the index alone and is held for map work, the
// stat of an entry binary and the marker touch, never across a tree removal, a
// rename, an upload's I/O or a log call. Lock order: the publication lock (one
// extraction's rename into place and indexing) outside the index lock, the
// index lock outside the budget lock (dropping an entry's reservation under
// it), never the other way round; `grow` calls `evict_for` with the budget
// lock released.
//
// Invariants:
//   - the budget holds exactly the sizes of the indexed entries, plus the
//     reservations of staged uploads and extractions in flight;
//   - an entry with live leases (users > 0) is never evicted;
//   - names built from the sequence counter never repeat within one run, and
//     the process id keeps staged names apart from an earlier run's.
//
// Use: `open_cache` once at start-up (after the sessions are loaded, so that
// their packages are claimed), then `receive_package` per upload (the upload
// module hands its result to the controller) and `run_extraction` per
// extraction job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "budget.h"
#include "ops.h"
#include "pkgscripts.h"
#include "session.h"
#include "store.h"

namespace gate::config {
struct Limits;
}

namespace gate::fwcache {

using session::Checksum;

// ---- Limits and names --------------------------------------------------------

inline constexpr std::size_t kChunkBytes = 1048576;
inline constexpr std::string_view kMarkerSuffix = ".complete";
inline constexpr std::string_view kPartialPrefix = ".partial-";
// How often a running `tar` is checked against the limits and the cancel flag.
inline constexpr std::chrono::milliseconds kExtractCheckInterval{500};

struct Limits {
  std::uint64_t max_package_bytes = 67108864;
  std::uint64_t cache_max_entries = 3;
  std::uint64_t cache_max_bytes = 134217728;
  std::uint64_t extract_max_bytes = 100663296;
  std::uint64_t extract_max_entries = 10000;
  std::chrono::milliseconds extract_timeout{60000};

  bool operator==(const Limits&) const = default;
};

[[nodiscard]] Limits limits_from(const config::Limits& limits);

// The completion marker's content: {"bytes":N}, compact, no newline.
[[nodiscard]] std::string encode_marker(std::uint64_t bytes);

// The "bytes" of a marker: one JSON object holding "bytes" exactly once as an
// unsigned 64-bit integer, other members ignored, only white space around it.
// Nothing for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_marker(std::string_view text);

// ---- Index -----------------------------------------------------------------

struct CacheEntry {
  MonoTime last_used{};             // the eviction order
  budget::Reservation reservation;  // its bytes are the entry's size
  std::uint64_t generation = 0;     // tells this entry from an earlier one of the checksum
  std::uint32_t users = 0;          // live leases
};

class PackageCache;

// Keeps one entry from eviction. Move-only; dropping it gives the use back
// exactly once (a lease whose entry was replaced or removed meanwhile changes
// nothing).
class CacheLease final : public session::PackageLease {
 public:
  CacheLease() = default;
  CacheLease(std::shared_ptr<PackageCache> cache, const Checksum& checksum,
             std::uint64_t generation)
      : cache_(std::move(cache)), checksum_(checksum), generation_(generation) {}
  CacheLease(const CacheLease&) = delete;
  CacheLease& operator=(const CacheLease&) = delete;
  CacheLease(CacheLease&& other) noexcept
      : cache_(std::move(other.cache_)),
        checksum_(other.checksum_),
        generation_(other.generation_) {}
  CacheLease& operator=(CacheLease&& other) noexcept;
  ~CacheLease() override { reset(); }

  [[nodiscard]] bool valid() const { return cache_ != nullptr; }
  [[nodiscard]] const Checksum& checksum() const { return checksum_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] std::string entry_dir() const override;

  // Gives the use back now; an empty lease does nothing.
  void reset();

 private:
  std::shared_ptr<PackageCache> cache_;  // empty once released or moved from
  Checksum checksum_{};
  std::uint64_t generation_ = 0;
};

// A received package file in `incoming` with the reservation covering it.
// Dropping it deletes the file and gives the bytes back.
class StagedFile final : public session::StagedPackage {
 public:
  StagedFile(std::string path, budget::Reservation reservation)
      : path_(std::move(path)), reservation_(std::move(reservation)) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() override;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const budget::Reservation& reservation() const { return reservation_; }

 private:
  std::string path_;
  budget::Reservation reservation_;
};

class PackageCache final : public session::PackageLookup,
                           public std::enable_shared_from_this<PackageCache> {
 public:
  // An empty cache; `open_cache` builds the daemon's one.
  PackageCache(std::string data_dir, std::string entry_binary, Limits limits,
               std::shared_ptr<budget::Budget> budget, std::shared_ptr<const Clock> clock);
  PackageCache(const PackageCache&) = delete;
  PackageCache& operator=(const PackageCache&) = delete;

  // ---- Paths (pure, apart from partial_dir's sequence number) ----
  [[nodiscard]] std::string incoming_dir() const;
  [[nodiscard]] std::string cache_dir() const;
  [[nodiscard]] std::string entry_dir(const Checksum& checksum) const override;
  [[nodiscard]] std::string marker_path(const Checksum& checksum) const;
  [[nodiscard]] std::string entry_binary_path(const Checksum& checksum) const;
  // A fresh ".partial-{hex}-{pid}-{n}" path in the cache directory.
  [[nodiscard]] std::string partial_dir(const Checksum& checksum);
  // A fresh "{pid}-{n}.part" path in `incoming`.
  [[nodiscard]] std::string staged_path();

  // A lease on the usable entry of `checksum`, touching its marker; nothing
  // when it is not indexed or its entry binary is no longer a regular file
  // (then the entry leaves the index).
  [[nodiscard]] std::optional<CacheLease> lookup(const Checksum& checksum);

  // The drop of a lease.
  void unlease(const Checksum& checksum, std::uint64_t generation);

  // Indexes a finished entry directory with one user and a fresh generation,
  // replacing (and releasing) an older entry of the same checksum. Returns the
  // lease of that user.
  [[nodiscard]] CacheLease insert_entry(const Checksum& checksum, budget::Reservation reservation);

  // Eviction callback of `grow`: prunes stale entries, else evicts the least
  // recently used idle entry when the idle entries together hold at least
  // `missing` bytes. True when something left the index.
  bool evict_for(std::uint64_t missing);

  // Evicts until cacheMaxEntries and cacheMaxBytes hold or only leased entries
  // are left.
  void enforce_bounds();

  // Held by an extraction (through a MutexLock) from its rename into place
  // until the entry is indexed. Lock order: outside the index lock.
  [[nodiscard]] Mutex& publication_mutex() GATE_RETURN_CAPABILITY(publish_mu_) {
    return publish_mu_;
  }

  // `evict_for` as a budget eviction callback; holds the cache weakly.
  [[nodiscard]] budget::EvictFn evictor();

  // session::PackageLookup: `lookup` as a session lease.
  [[nodiscard]] std::unique_ptr<session::PackageLease> lease(const Checksum& checksum) override;

  [[nodiscard]] const Limits& limits() const { return limits_; }
  [[nodiscard]] const std::string& data_dir() const { return data_dir_; }
  [[nodiscard]] const std::string& entry_binary() const { return entry_binary_; }
  [[nodiscard]] const std::shared_ptr<budget::Budget>& budget() const { return budget_; }
  [[nodiscard]] const Clock& clock() const { return *clock_; }
  [[nodiscard]] std::uint64_t next_sequence() { return sequence_.fetch_add(1); }

  // Snapshot of the index for tests and diagnostics: checksum -> (bytes, users).
  struct EntryView {
    std::uint64_t bytes = 0;
    std::uint32_t users = 0;
    std::uint64_t generation = 0;
    MonoTime last_used{};
  };
  [[nodiscard]] std::map<Checksum, EntryView> entries() const;

 private:
  friend Result<std::shared_ptr<PackageCache>> open_cache(std::string data_dir,
                                                          std::string entry_binary, Limits limits,
                                                          std::shared_ptr<budget::Budget> budget,
                                                          const std::set<Checksum>& claimed,
                                                          std::shared_ptr<const Clock> clock);

  // Whether the entry binary of `checksum` is a regular file (links followed).
  [[nodiscard]] bool usable(const Checksum& checksum) const;

  const std::string data_dir_;
  const std::string entry_binary_;
  const Limits limits_;
  const std::shared_ptr<budget::Budget> budget_;
  const std::shared_ptr<const Clock> clock_;
  std::atomic<std::uint64_t> sequence_{0};
  Mutex publish_mu_;  // outside the index lock; see publication_mutex
  // The index lock; inside the publication lock, outside the budget lock.
  mutable Mutex mu_ GATE_ACQUIRED_AFTER(publish_mu_);
  std::map<Checksum, CacheEntry> index_ GATE_GUARDED_BY(mu_);
};

// The checksums of recorded sessions without an exit record whose launch.json
// names a cache entry as its working directory: their firmware may still run
// from it.
[[nodiscard]] std::set<Checksum> claimed_checksums(
    const std::vector<store::LoadedSession>& sessions);

// The start-up load: empties `incoming`, removes everything in the cache
// directory but entries and their markers, drops incomplete entries nobody
// claims, and indexes the rest within the bounds and the budget (claimed ones
// always). Fails when a directory cannot be created or the cache directory
// cannot be listed.
[[nodiscard]] Result<std::shared_ptr<PackageCache>> open_cache(
    std::string data_dir, std::string entry_binary, Limits limits,
    std::shared_ptr<budget::Budget> budget, const std::set<Checksum>& claimed,
    std::shared_ptr<const Clock> clock);

// ---- Upload staging ----------------------------------------------------------

// Where an upload's bytes come from. `read` returns the next bytes: written into
// `buffer`, or a view of the source's own memory that stays valid until the next
// call (so a source in memory is never copied). Empty at the end. Interrupted
// reads are retried inside the source. Fails with the reason the source broke.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual Result<std::span<const std::uint8_t>> read(
      std::span<std::uint8_t> buffer) = 0;
};

// Bytes already in memory, handed out at most one buffer's length at a time.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  [[nodiscard]] Result<std::span<const std::uint8_t>> read(std::span<std::uint8_t> buffer) override;

 private:
  std::span<const std::uint8_t> rest_;
};

// Reads a descriptor to its end; does not own it.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  [[nodiscard]] Result<std::span<const std::uint8_t>> read(std::span<std::uint8_t> buffer) override;

 private:
  int fd_;
};

// Stages and hashes one package for session `id` within maxPackageBytes and the
// data budget: the StagedUpload (lease when cached, else the staged file with
// its reservation), or the host's error text. `declared` is the package's size
// when known; it is reserved up front, and a larger one is refused at once.
// `abandoned` is polled once per chunk. Nothing of a failed upload remains.
// `write` stores each chunk in the staged file (empty: write_all of
// base/fs.h, whose failure carries the reason alone); a full device (ENOSPC)
// gets the no-room answer, every other failure "cannot store the package".
using StageWrite = std::function<Status(int fd, std::span<const std::uint8_t> bytes)>;
[[nodiscard]] std::expected<session::StagedUpload, std::string> receive_package(
    PackageCache& cache, const std::string& id, ByteSource& source,
    std::optional<std::uint64_t> declared, const std::function<bool()>& abandoned,
    const StageWrite& write = {});

// ---- Extraction --------------------------------------------------------------

struct Measure {
  std::uint64_t bytes = 0;    // sizes of the regular files
  std::uint64_t entries = 0;  // directory entries of any kind, at any depth

  bool operator==(const Measure&) const = default;
};

// A directory walked without following links, or one regular file as (size, 0);
// anything else or unreadable is (0, 0). Unreadable parts are skipped.
[[nodiscard]] Measure measure(const std::string& path);

// The measure of a staging directory, or the text naming the exceeded limit
// (bytes tested first).
[[nodiscard]] std::expected<Measure, std::string> check_limits(const std::string& dir,
                                                               const Limits& limits);

enum class ExtractFailure { Cancelled, EntryMissing, NoSpace, Disk, BadPackage };

struct ExtractError {
  ExtractFailure kind = ExtractFailure::BadPackage;
  std::string detail;  // the OS error of Disk, the whole message of BadPackage

  bool operator==(const ExtractError&) const = default;
};

// The log form: "Cancelled", "Disk(...)", "BadPackage(\"...\")" and so on.
[[nodiscard]] std::string log_form(const ExtractError& error);
// The text a waiting start or upload gets.
[[nodiscard]] std::string host_text(const ExtractError& error);

// Makes everything on the file system of `dir_fd` durable (syncfs); fails with
// the system's reason.
using TreeSync = std::function<Status(int dir_fd)>;

struct Extraction {
  std::unique_ptr<session::StagedPackage> staged;  // a StagedFile, or nothing
  std::unique_ptr<session::PackageLease> lease;    // already held, or nothing
  Checksum checksum{};
  session::CancelFlag cancel;
  const ops::CommandContext* commands = nullptr;  // for tar; must outlive the job
  std::optional<pkgscripts::ScriptRule> rewrite;  // the board's script rule, if any
  ops::RunTiming timing{};
  TreeSync sync;  // empty: syncfs; tests wrap it
};

// Turns the staged upload into an entry and returns a lease on it (at once when
// the job carries one or the checksum is cached). Job thread; blocks up to
// extractTimeoutMs plus the kill and the move into place. The staging
// directory never outlives a failed or cancelled job. The staged upload is
// dropped (its file deleted, its bytes given back) as soon as tar has ended,
// before the unpacked tree is synced, or when the job ends without running tar.
[[nodiscard]] std::expected<std::unique_ptr<session::PackageLease>, ExtractError> run_extraction(
    PackageCache& cache, Extraction job);

}  // namespace gate::fwcache
