// SHA-256 through the digest's own functions, not the EVP layer: linked from
// libcrypto's static archive they bring in the SHA-256 code and the CPU
// feature probe, about 25 KiB, where EVP brings in the provider machinery and
// megabytes with it. They are the 1.1.1 interface, which 3.x still provides.
#define OPENSSL_API_COMPAT 10101

#include "fwcache.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <limits>
#include <span>
#include <thread>
#include <utility>

#include "base/check.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/saturating.h"
#include "config.h"
#include "fwcache_internal.h"
#include "json.h"
#include "log.h"

namespace gate::fwcache {

namespace {

constexpr std::string_view kLog = "vantic_gate::fwcache";

// Error text for an upload refused for lack of room, both up front and when a write hits ENOSPC.
std::string no_room_for_package() {
  return session::errors::gate_cannot_take("no room for the package in the data budget");
}

std::string cannot_store(std::string_view e) {
  return session::errors::gate_cannot_take(fmt::format("cannot store the package: {}", e));
}

// The stage writer used when the caller passes none: writes every byte of the chunk to fd.
const StageWrite kWriteAll = [](int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, bytes);
};

// Work on an upload's chunks, done on a thread of its own while the receiving
// thread reads the next chunk: hashing a package and storing it each cost
// about as much as receiving it, and the board has a core for each. Without a
// thread (it could not be started) the work is done on the caller's.
//
// Protocol: post() a chunk, which must stay valid and unchanged until the next
// wait(); wait() before reusing its memory, posting again, or looking at what
// the work produced.
class ChunkWorker {
 public:
  using Work = std::function<void(std::span<const std::uint8_t>)>;

  // If the thread cannot start, thread_ stays unjoinable, and post then runs the work inline on
  // the caller's thread.
  ChunkWorker(const char* name, Work work) : work_(std::move(work)) {
    Result<std::thread> thread = log::spawn_thread(name, [this] { run(); });
    if (thread) thread_ = std::move(*thread);
  }
  ChunkWorker(const ChunkWorker&) = delete;
  ChunkWorker& operator=(const ChunkWorker&) = delete;
  // stop_ is set under the lock and the worker woken. run returns only when nothing is pending, so
  // a posted chunk is finished before the join.
  ~ChunkWorker() {
    if (!thread_.joinable()) return;
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    posted_.notify_one();
    thread_.join();
  }

  // Inline mode: the work is done before post returns, so wait has nothing to wait for.
  void post(std::span<const std::uint8_t> chunk) {
    if (!thread_.joinable()) {
      work_(chunk);
      return;
    }
    {
      MutexLock lock(mu_);
      // A second post without a wait in between is a fatal check failure; only one chunk may be
      // outstanding.
      GATE_CHECK(pending_.empty(), "upload chunk posted before the last one was done");
      pending_ = chunk;
    }
    posted_.notify_one();
  }

  void wait() {
    MutexLock lock(mu_);
    // Returns at once in inline mode, where pending_ is never set.
    done_.wait(lock.native(), [this]() GATE_REQUIRES(mu_) { return pending_.empty(); });
  }

 private:
  void run() {
    for (;;) {
      std::span<const std::uint8_t> chunk;
      {
        MutexLock lock(mu_);
        posted_.wait(lock.native(),
                     [this]() GATE_REQUIRES(mu_) { return stop_ || !pending_.empty(); });
        // Stopped with a chunk still pending: the chunk is worked first, and the next turn returns
        // here.
        if (pending_.empty()) return;  // stopped with nothing left
        chunk = pending_;
      }
      // The work runs outside the lock, so the receiving thread can read the next chunk meanwhile.
      work_(chunk);
      MutexLock lock(mu_);
      // Cleared only after the work, so a returning wait means the chunk's buffer and the work's
      // results are free to use.
      pending_ = {};
      done_.notify_one();
    }
  }

  const Work work_;  // what it touches is handed over under mu_
  Mutex mu_;         // leaf lock: guards pending_ and stop_
  std::condition_variable posted_;
  std::condition_variable done_;
  // Posted and not done yet; never an empty chunk.
  std::span<const std::uint8_t> pending_ GATE_GUARDED_BY(mu_);
  bool stop_ GATE_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace

// ---- Shared helpers ------------------------------------------------------------

bool is_regular_file(const std::string& path) {
  // stat follows symlinks, so a symlink to a regular file also counts.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- Limits and markers ----------------------------------------------------------

Limits limits_from(const config::Limits& limits) {
  return Limits{
      .max_package_bytes = limits.max_package_bytes,
      .cache_max_entries = limits.cache_max_entries,
      .cache_max_bytes = limits.cache_max_bytes,
      .extract_max_bytes = limits.extract_max_bytes,
      .extract_max_entries = limits.extract_max_entries,
      .extract_timeout = limits.extract_timeout,
  };
}

// Example: 1234 gives {"bytes":1234}; the doubled braces are fmt's escape for literal braces.
std::string encode_marker(std::uint64_t bytes) { return fmt::format("{{\"bytes\":{}}}", bytes); }

// A parse failure, or a missing or ill-typed "bytes" field, gives nullopt rather than an error.
std::optional<std::uint64_t> parse_marker(std::string_view text) {
  auto object = json::parse_object(text);
  if (!object) return std::nullopt;
  auto bytes = json::required_field<std::uint64_t>(*object, "bytes");
  if (!bytes) return std::nullopt;
  return *bytes;
}

// ---- Lease and staged file -------------------------------------------------------

CacheLease& CacheLease::operator=(CacheLease&& other) noexcept {
  // The self-assignment guard keeps reset from releasing the very lease being assigned; any lease
  // this object held is released first.
  if (this != &other) {
    reset();
    cache_ = std::move(other.cache_);
    // other is left without a cache, so its own reset or destructor releases nothing.
    checksum_ = other.checksum_;
    generation_ = other.generation_;
  }
  return *this;
}

std::string CacheLease::entry_dir() const {
  GATE_CHECK(cache_ != nullptr, "entry directory of an empty cache lease");
  return cache_->entry_dir(checksum_);
}

void CacheLease::reset() {
  if (cache_ == nullptr) return;
  // cache_ is emptied before unlease, so a second reset does nothing.
  std::shared_ptr<PackageCache> cache = std::move(cache_);
  cache_.reset();
  cache->unlease(checksum_, generation_);
}

// The staged upload file is removed when its StagedFile goes.
StagedFile::~StagedFile() { store::remove_quietly(path_); }

// ---- Cache -----------------------------------------------------------------------

PackageCache::PackageCache(std::string data_dir, std::string entry_binary, Limits limits,
                           std::shared_ptr<budget::Budget> budget,
                           std::shared_ptr<const Clock> clock)
    : data_dir_(std::move(data_dir)),
      entry_binary_(std::move(entry_binary)),
      limits_(limits),
      budget_(std::move(budget)),
      clock_(std::move(clock)) {}

std::string PackageCache::incoming_dir() const {
  return store::join_path(data_dir_, store::kIncomingDir);
}

std::string PackageCache::cache_dir() const {
  return store::join_path(data_dir_, store::kFwcacheDir);
}

std::string PackageCache::entry_dir(const Checksum& checksum) const {
  return store::join_path(cache_dir(), session::checksum_hex(checksum));
}

std::string PackageCache::marker_path(const Checksum& checksum) const {
  return store::join_path(cache_dir(),
                          session::checksum_hex(checksum) + std::string(kMarkerSuffix));
}

std::string PackageCache::entry_binary_path(const Checksum& checksum) const {
  return store::join_path(entry_dir(checksum), entry_binary_);
}

// The pid and the cache's sequence number make each name distinct across calls and processes.
std::string PackageCache::partial_dir(const Checksum& checksum) {
  return store::join_path(cache_dir(),
                          fmt::format("{}{}-{}-{}", kPartialPrefix, session::checksum_hex(checksum),
                                      ::getpid(), next_sequence()));
}

// A distinct staged name per upload under the incoming directory, made the same way as
// partial_dir.
std::string PackageCache::staged_path() {
  return store::join_path(incoming_dir(), fmt::format("{}-{}.part", ::getpid(), next_sequence()));
}

// An entry counts as present only when its entry binary is a regular file; a directory alone is
// not enough.
bool PackageCache::usable(const Checksum& checksum) const {
  return is_regular_file(entry_binary_path(checksum));
}

std::optional<CacheLease> PackageCache::lookup(const Checksum& checksum) {
  std::optional<budget::Reservation> dropped;  // given back after the index lock
  std::uint64_t generation = 0;
  std::optional<std::string> touch_error;
  {
    MutexLock lock(mu_);
    // An indexed entry whose binary is gone is dropped from the index. Its reservation goes back
    // when dropped leaves scope, after the lock.
    if (!usable(checksum)) {
      if (auto it = index_.find(checksum); it != index_.end()) {
        dropped.emplace(std::move(it->second.reservation));
        index_.erase(it);
      }
      return std::nullopt;
    }
    auto it = index_.find(checksum);
    // A usable directory that is not in the index gives no lease.
    if (it == index_.end()) return std::nullopt;
    // Counted as in use until the lease is released, which keeps evict_for from choosing it.
    it->second.users += 1;
    it->second.last_used = clock_->now();
    generation = it->second.generation;

    // The marker's modification time carries last_used across restarts; its
    // access time is left alone.
    const std::string marker = marker_path(checksum);
    UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      touch_error = os_error_text(errno);
    } else {
      const std::int64_t ms = clock_->wall_now_ms();
      // UTIME_OMIT leaves the access time alone. The modification time gets the wall clock split
      // into seconds and nanoseconds, e.g. 1500 ms gives {1, 500000000}.
      struct timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1000000}};
      // A negative wall clock would give a negative nanosecond part, so the time falls back to
      // zero.
      if (ms < 0) times[1] = {0, 0};
      if (::futimens(fd.get(), times) != 0) touch_error = os_error_text(errno);
    }
  }
  // Logged outside the lock and only at Debug: a failed touch loses last_used across restarts,
  // nothing more.
  if (touch_error) {
    GATE_LOG(Debug, kLog, "cache: cannot mark {} used: {}", session::checksum_hex(checksum),
             *touch_error);
  }
  return CacheLease(shared_from_this(), checksum, generation);
}

// A different generation means the entry was replaced since this lease was taken, so the release
// is ignored. users never goes below zero.
void PackageCache::unlease(const Checksum& checksum, std::uint64_t generation) {
  MutexLock lock(mu_);
  auto it = index_.find(checksum);
  if (it == index_.end() || it->second.generation != generation) return;
  if (it->second.users > 0) it->second.users -= 1;
  it->second.last_used = clock_->now();
}

// The new generation differs from any earlier lease's, so leases on a replaced entry cannot
// decrement the new one. The entry starts with one user: the lease returned here.
CacheLease PackageCache::insert_entry(const Checksum& checksum, budget::Reservation reservation) {
  CacheEntry replaced;  // an older entry's reservation, given back after the lock
  const std::uint64_t generation = next_sequence();
  {
    MutexLock lock(mu_);
    CacheEntry entry{.last_used = clock_->now(),
                     .reservation = std::move(reservation),
                     .generation = generation,
                     .users = 1};
    auto [it, inserted] = index_.try_emplace(checksum);
    // The old entry's reservation is moved into replaced and given back when it leaves scope,
    // after the lock.
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(entry);
  }
  return CacheLease(shared_from_this(), checksum, generation);
}

// First drops every indexed entry whose binary is gone. Failing that, it picks the least recently
// used idle entry, but only if all idle entries together cover missing. The victim's marker goes
// first, then its directory is renamed away and removed.
bool PackageCache::evict_for(std::uint64_t missing) {
  Checksum victim{};
  {
    std::vector<CacheEntry> dropped;  // reservations go back once the lock is released
    MutexLock lock(mu_);
    const std::size_t before = index_.size();
    for (auto it = index_.begin(); it != index_.end();) {
      if (usable(it->first)) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second));
      it = index_.erase(it);
    }
    // Dropping stale entries counts as progress even when it frees less than missing.
    if (index_.size() < before) return true;

    std::uint64_t idle_bytes = 0;
    auto oldest = index_.end();
    for (auto it = index_.begin(); it != index_.end(); ++it) {
      if (it->second.users != 0) continue;
      idle_bytes = saturating_add(idle_bytes, it->second.reservation.bytes());
      // Strictly older only: on equal times the first checksum in order stays chosen.
      if (oldest == index_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
    }
    // Example: missing 100 with idle entries of 60 and 30 gives 90 < 100, so nothing is evicted,
    // though one eviction would free part of it.
    if (oldest == index_.end() || idle_bytes < missing) return false;
    victim = oldest->first;
    dropped.push_back(std::move(oldest->second));
    index_.erase(oldest);
  }

  const std::string hex = session::checksum_hex(victim);
  GATE_LOG(Info, kLog, "cache: evicting {}", hex);
  // Removing the marker first means a directory left behind mid-removal has no marker, and the
  // start-up scan removes it unless a session claims it.
  store::remove_quietly(marker_path(victim));
  // The rename takes the entry away under its checksum at once; the slower
  // tree removal follows.
  const std::string from = entry_dir(victim);
  const std::string away = partial_dir(victim);
  if (::rename(from.c_str(), away.c_str()) == 0) {
    store::remove_quietly(away);
  } else {
    // The rename failed, so the tree is removed in place under its checksum name.
    store::remove_quietly(from);
  }
  return true;
}

// Evicts one entry per turn until the entry count and the byte total are within limits, or
// evict_for makes no progress. With missing 0, evict_for refuses only when no entry is idle and
// none is stale.
void PackageCache::enforce_bounds() {
  for (;;) {
    bool over = false;
    {
      MutexLock lock(mu_);
      if (index_.size() > limits_.cache_max_entries) {
        over = true;
      } else {
        std::uint64_t total = 0;
        for (const auto& [checksum, entry] : index_) {
          // Saturating, so a huge sum still compares as over the limit instead of wrapping round.
          total = saturating_add(total, entry.reservation.bytes());
        }
        over = total > limits_.cache_max_bytes;
      }
    }
    if (!over || !evict_for(0)) return;
  }
}

// Holds only a weak reference, so the callback does not keep the cache alive, and a destroyed
// cache evicts nothing.
budget::EvictFn PackageCache::evictor() {
  return [weak = weak_from_this()](std::uint64_t missing) {
    auto self = weak.lock();
    return self != nullptr && self->evict_for(missing);
  };
}

std::unique_ptr<session::PackageLease> PackageCache::lease(const Checksum& checksum) {
  auto found = lookup(checksum);
  if (!found) return nullptr;
  return std::make_unique<CacheLease>(std::move(*found));
}

// A snapshot copied under the lock; later changes to the index do not show in it.
std::map<Checksum, PackageCache::EntryView> PackageCache::entries() const {
  MutexLock lock(mu_);
  std::map<Checksum, EntryView> out;
  for (const auto& [checksum, entry] : index_) {
    out.emplace(checksum, EntryView{entry.reservation.bytes(), entry.users, entry.generation,
                                    entry.last_used});
  }
  return out;
}

// ---- Start-up load -----------------------------------------------------------------

std::set<Checksum> claimed_checksums(const std::vector<store::LoadedSession>& sessions) {
  std::set<Checksum> claimed;
  for (const auto& s : sessions) {
    // Only sessions without an exit record claim a package.
    if (s.exit) continue;
    auto spec = firmware::read_launch_spec(store::join_path(s.dir, firmware::kLaunchFile));
    if (!spec) continue;
    std::string_view cwd = spec->cwd;
    const auto slash = cwd.find_last_of('/');
    // The last path component of the launch spec's cwd is taken as the checksum, e.g. "a/b/<hex>"
    // gives "<hex>"; a cwd that does not parse claims nothing.
    if (slash != std::string_view::npos) cwd.remove_prefix(slash + 1);
    if (auto checksum = session::parse_checksum(cwd)) claimed.insert(*checksum);
  }
  return claimed;
}

Result<std::shared_ptr<PackageCache>> open_cache(std::string data_dir, std::string entry_binary,
                                                 Limits limits,
                                                 std::shared_ptr<budget::Budget> budget,
                                                 const std::set<Checksum>& claimed,
                                                 std::shared_ptr<const Clock> clock) {
  auto cache = std::make_shared<PackageCache>(std::move(data_dir), std::move(entry_binary), limits,
                                              std::move(budget), std::move(clock));

  // Staged uploads never survive a restart.
  const std::string incoming = cache->incoming_dir();
  if (Status s = store::make_dirs(incoming); !s) return std::unexpected(std::move(s.error()));
  // A listing failure is ignored here; only the make_dirs failure above fails the open.
  if (auto names = store::list_names(incoming)) {
    for (const auto& name : *names) store::remove_quietly(store::join_path(incoming, name));
  }

  // Both clocks are read once, so every marker's age maps onto the same monotonic base.
  const MonoTime mono_now = cache->clock().now();
  const std::int64_t wall_now_ms = cache->clock().wall_now_ms();

  // The cache directory is created on first start, so listing it only fails
  // on a real fault.
  const std::string dir = cache->cache_dir();
  if (Status s = store::make_dirs(dir); !s) return std::unexpected(std::move(s.error()));
  auto names = store::list_names(dir);
  if (!names) return std::unexpected(std::move(names.error()));

  struct Candidate {
    Checksum checksum{};
    bool claimed = false;
    std::uint64_t bytes = 0;
    MonoTime last_used{};
  };
  std::vector<Candidate> candidates;
  // Keeps checksum-named directories (lstat, so a symlink is not followed) and markers whose
  // directory exists. Everything else in the cache directory is removed.
  for (const auto& name : *names) {
    const std::string path = store::join_path(dir, name);
    if (auto checksum = session::parse_checksum(name)) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        candidates.push_back(Candidate{.checksum = *checksum});
        continue;
      }
    } else if (name.size() == 64 + kMarkerSuffix.size() && name.ends_with(kMarkerSuffix) &&
               session::parse_checksum(std::string_view(name).substr(0, 64))) {
      struct stat st {};
      const std::string entry = store::join_path(dir, name.substr(0, 64));
      // A marker whose directory exists is kept but is not a candidate; its directory's own entry
      // reads it below.
      if (::stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    store::remove_quietly(path);
  }

  for (auto it = candidates.begin(); it != candidates.end();) {
    Candidate& c = *it;
    c.claimed = claimed.contains(c.checksum);
    const std::string marker = cache->marker_path(c.checksum);
    std::optional<std::uint64_t> marked;
    if (auto text = store::read_file(marker)) marked = parse_marker(*text);
    // A valid marker on a usable entry gives the size without walking the tree.
    if (marked && cache->usable(c.checksum)) {
      c.bytes = *marked;
    } else if (c.claimed) {
      c.bytes = measure(cache->entry_dir(c.checksum)).bytes;
    } else {
      GATE_LOG(Info, kLog, "cache: removing {}, whose extraction never completed",
               session::checksum_hex(c.checksum));
      store::remove_quietly(marker);
      store::remove_quietly(cache->entry_dir(c.checksum));
      it = candidates.erase(it);
      continue;
    }
    c.last_used = mono_now;
    struct stat st {};
    // The marker's modification time becomes last_used. Example: wall now 100000 ms and marker
    // 40000 ms give 60 s before mono_now. A marker from the future keeps mono_now.
    if (::stat(marker.c_str(), &st) == 0) {
      const std::int64_t marked_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                     static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
      if (marked_ms <= wall_now_ms) c.last_used = mono_now - Millis(wall_now_ms - marked_ms);
    }
    ++it;
  }

  // Claimed entries first, then the most recently used; the stable sort keeps listing order for
  // ties.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.claimed != b.claimed) return a.claimed;
                     return a.last_used > b.last_used;
                   });

  std::map<Checksum, CacheEntry> index;  // the cache's index once complete
  std::uint64_t total = 0;
  bool full = false;
  std::uint64_t kept = 0;
  const auto& budget_ptr = cache->budget();
  // Candidates are admitted in sorted order while within cache_max_entries and cache_max_bytes.
  // The first that would not fit marks the cache full, and every unclaimed one from then on is
  // removed. Claimed entries always stay, forced past the data budget if need be.
  for (auto& c : candidates) {
    const std::string hex = session::checksum_hex(c.checksum);
    const std::uint64_t s = c.bytes;
    std::optional<budget::Reservation> reservation;
    bool keep = false;
    if (!full && index.size() < limits.cache_max_entries) {
      const bool fits = saturating_add(total, s) <= limits.cache_max_bytes;
      full = !fits;
      if (auto r = budget::reserve_unchecked(budget_ptr, s)) reservation.emplace(std::move(*r));
      // An unclaimed entry needs both a budget reservation and room in the cache bounds.
      keep = c.claimed || (reservation && fits);
    } else {
      if (auto r = budget::reserve_unchecked(budget_ptr, s)) reservation.emplace(std::move(*r));
      full = true;
      keep = c.claimed;
    }
    if (!keep) {
      reservation.reset();
      GATE_LOG(Info, kLog, "cache: removing {}, beyond the cache bounds or the data budget", hex);
      store::remove_quietly(cache->marker_path(c.checksum));
      store::remove_quietly(cache->entry_dir(c.checksum));
      continue;
    }
    if (!reservation) {
      GATE_LOG(Warn, kLog,
               "cache: {} holds {} bytes past the data budget; firmware still runs from it", hex,
               s);
      reservation.emplace(budget::force_reserve(budget_ptr, s));
    }
    // Generations 0 to kept-1 are given in admission order.
    index.emplace(c.checksum, CacheEntry{.last_used = c.last_used,
                                         .reservation = std::move(*reservation),
                                         .generation = kept,
                                         .users = 0});
    total = saturating_add(total, s);
    ++kept;
  }
  {
    MutexLock lock(cache->mu_);
    cache->index_ = std::move(index);
  }
  // Later generations from next_sequence then start at kept, after those given here.
  cache->sequence_.store(kept);
  return cache;
}

// ---- Upload staging ---------------------------------------------------------------

Result<std::span<const std::uint8_t>> MemorySource::read(std::span<std::uint8_t> buffer) {
  // Returns views into its own memory and never fills buffer; an empty view marks the end.
  const std::size_t n = std::min(buffer.size(), rest_.size());
  auto out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}

Result<std::span<const std::uint8_t>> FdSource::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    // A read of 0 gives an empty span, which receive_package takes as the end of the upload.
    if (n >= 0) return std::span<const std::uint8_t>(buffer.first(static_cast<std::size_t>(n)));
    if (errno != EINTR) return std::unexpected(Error{ErrorCode::Io, os_error_text(errno)});
  }
}

std::expected<session::StagedUpload, std::string> receive_package(
    PackageCache& cache, const std::string& id, ByteSource& source,
    std::optional<std::uint64_t> declared, const std::function<bool()>& abandoned,
    const StageWrite& stage_write) {
  const StageWrite& write = stage_write ? stage_write : kWriteAll;
  const std::uint64_t limit = cache.limits().max_package_bytes;
  // A declared size over the limit is refused before anything is reserved.
  if (declared && *declared > limit)
    return std::unexpected(session::errors::fwp_too_large(*declared, limit));

  // Reserves the declared size, or the whole max_package_bytes when none is declared, evicting
  // idle cache entries if needed; the reservation shrinks to the real total at the end.
  auto reserved =
      budget::reserve_with_eviction(cache.budget(), declared.value_or(limit), cache.evictor());
  if (!reserved) return std::unexpected(no_room_for_package());
  budget::Reservation reservation = std::move(*reserved);

  if (Status s = store::make_dirs(cache.incoming_dir()); !s) {
    return std::unexpected(cannot_store(s.error().message));
  }
  store::TempPath staged(cache.staged_path());
  UniqueFd fd(::open(staged.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(cannot_store(os_error_text(errno)));

  // Two buffers: one is hashed and stored while the next chunk is read into
  // the other. A source in memory hands out views and never fills them.
  auto buffers = std::make_unique_for_overwrite<std::uint8_t[]>(2 * kChunkBytes);
  // Growing the reservation mid-upload never evicts.
  const budget::EvictFn no_eviction = [](std::uint64_t) { return false; };
  SHA256_CTX sha{};
  GATE_CHECK(SHA256_Init(&sha) == 1, "SHA-256 init");
  Status stored;  // the staged file's first write failure; later chunks are not written
  // Declared after everything their work touches, so that they are joined
  // before it goes, on every return.
  ChunkWorker hasher("upload-hash", [&sha](std::span<const std::uint8_t> chunk) {
    GATE_CHECK(SHA256_Update(&sha, chunk.data(), chunk.size()) == 1, "SHA-256 update");
  });
  ChunkWorker storer("upload-store", [&](std::span<const std::uint8_t> chunk) {
    if (stored) stored = write(fd.get(), chunk);
  });
  // Both workers done with the chunk before: its buffer is free, and a write
  // failure is known.
  auto settle = [&]() -> std::expected<void, std::string> {
    hasher.wait();
    storer.wait();
    if (stored) return {};
    // Only a full device gets the no-room answer; a quota (EDQUOT), which
    // the error code files under NoRoom too, is a store failure like any
    // other. The write fails with the reason alone, so the text tells.
    if (stored.error().message == os_error_text(ENOSPC)) {
      return std::unexpected(no_room_for_package());
    }
    return std::unexpected(cannot_store(stored.error().message));
  };
  std::uint64_t total = 0;
  // turn alternates 0, 1, 0, … between the two buffer halves, so each read goes into the half that
  // the previous chunk's work does not use.
  for (std::size_t turn = 0;; turn ^= 1) {
    const std::span<std::uint8_t> chunk_buffer(buffers.get() + turn * kChunkBytes, kChunkBytes);
    auto chunk = source.read(chunk_buffer);
    if (!chunk) return std::unexpected(session::errors::fwp_upload_failed(chunk.error().message));
    // Checked after every read, so an abandoned session ends the upload with does_not_exist.
    if (abandoned && abandoned()) return std::unexpected(session::errors::does_not_exist(id));
    if (chunk->empty()) break;
    total = saturating_add(total, chunk->size());
    // Checked on the running total, so an undeclared or under-declared upload stops at the first
    // chunk that passes the limit.
    if (total > limit) return std::unexpected(session::errors::fwp_too_large(total, limit));
    // The reservation is grown only once the total passes it, as when the declared size was too
    // small.
    if (total > reservation.bytes() && !reservation.grow(total, no_eviction)) {
      return std::unexpected(no_room_for_package());
    }
    // Waits for the previous chunk before posting this one: each worker takes one pending chunk,
    // and a store failure shows up at most one chunk late.
    if (auto s = settle(); !s) return std::unexpected(std::move(s.error()));
    hasher.post(*chunk);
    storer.post(*chunk);
    // A view of the source's own memory lasts only until its next read.
    const bool own_buffer = chunk->data() >= chunk_buffer.data() &&
                            chunk->data() < chunk_buffer.data() + chunk_buffer.size();
    // For a source that hands out its own memory, reading and the work on each chunk are done one
    // after the other.
    if (!own_buffer) {
      if (auto s = settle(); !s) return std::unexpected(std::move(s.error()));
    }
  }
  // The last chunk's hash and write finish before the digest and the close.
  if (auto s = settle(); !s) return std::unexpected(std::move(s.error()));

  // Gives back what was reserved above the received size.
  reservation.shrink(total);
  Checksum checksum{};
  static_assert(std::tuple_size_v<Checksum> == SHA256_DIGEST_LENGTH);
  GATE_CHECK(SHA256_Final(checksum.data(), &sha) == 1, "SHA-256 final");
  // close can report a write failure that showed up late, so its error fails the upload too.
  if (::close(fd.release()) != 0) return std::unexpected(cannot_store(os_error_text(errno)));

  session::StagedUpload upload;
  upload.checksum = checksum;
  upload.bytes = total;
  // The package is already cached and usable, so the upload takes a lease on that entry instead of
  // the staged file.
  if (auto lease = cache.lookup(checksum)) {
    upload.lease = std::make_unique<CacheLease>(std::move(*lease));
    return upload;  // the staged file and the reservation go here
  }
  // The staged file leaves the temporary guard, and it keeps the upload's reservation until it is
  // stored or dropped.
  upload.file = std::make_unique<StagedFile>(staged.commit(), std::move(reservation));
  return upload;
}

}  // namespace gate::fwcache
