/*
 * Keeps crash bundles on disk and lists them: each bundle is built in a staging directory, sealed
 * with a synced bundle.json index, renamed to a time-stamped name and tracked in an oldest-first
 * deque together with its data-budget reservation. open rebuilds that deque at start-up from the
 * sealed directories, and publish appends to it and retires the oldest entries. The index
 * round-trips through encode_bundle_set and decode_bundle_set, and directory names through
 * bundle_dir_name and parse_bundle_dir_name. kept, find and published copy from the deque under
 * mu_ without reading the disk, while read_session_bundle follows a session's link file back to a
 * bundle's index.
 */
#include "crashes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "log.h"
#include "store.h"

namespace gate::crashes {
namespace {

constexpr std::string_view kLog = "vantic_gate::crashes";
constexpr std::string_view kBundleLog = "vantic_gate::bundle";

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// ordered_json keeps insertion order, so every entry in bundle.json lists path, name, bytes and
// digit_sum in that order.
ordered_json file_json(const BundleFile& f) {
  ordered_json j;
  j["path"] = f.path;
  j["name"] = f.name;
  j["bytes"] = f.bytes;
  j["digit_sum"] = f.digit_sum;
  return j;
}

// All four keys must be present with the right JSON types; a negative or fractional bytes or
// digit_sum fails is_number_unsigned, so "bytes": -1 rejects the entry instead of wrapping to a
// huge value.
std::optional<BundleFile> file_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto path = j.find("path");
  auto name = j.find("name");
  auto bytes = j.find("bytes");
  auto digits = j.find("digit_sum");
  if (path == j.end() || !path->is_string() || name == j.end() || !name->is_string() ||
      bytes == j.end() || !bytes->is_number_unsigned() || digits == j.end() ||
      !digits->is_number_unsigned()) {
    return std::nullopt;
  }
  return BundleFile{path->get<std::string>(), name->get<std::string>(), bytes->get<std::uint64_t>(),
                    digits->get<std::uint64_t>()};
}

// Sum of the sizes of the regular files below `dir`.
std::uint64_t disk_usage(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  // A failure to open or advance the walk ends it with the total so far, and an entry whose type
  // or size cannot be read is skipped, so the sum can undercount but never fails.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      std::uintmax_t size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

// Writes bundle.json into `dir` and syncs it and the directory, so that the
// published directory never comes back without its index after a power cut.
Status seal(const std::string& dir, const std::string& text) {
  std::string path = dir + "/" + std::string(kIndexFile);
  // O_TRUNC replaces any bundle.json already in the staging directory rather than appending to it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(os_error_reason(errno));
  if (Status s = write_all(fd.get(), text); !s) return s;
  // The file is synced before the directory so that the directory entry never becomes durable
  // ahead of the file's contents; the close result is checked too, because close can report a
  // deferred write error.
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error_reason(errno));
  if (::close(fd.release()) != 0) return std::unexpected(os_error_reason(errno));
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(os_error_reason(errno));
  if (::fsync(dir_fd.get()) != 0) return std::unexpected(os_error_reason(errno));
  return {};
}

// The listing's view of a bundle directory `name` in `dir` with its index.
std::optional<KeptBundle> listing(const std::string& dir, std::string_view name,
                                  const BundleSet& set) {
  std::optional<DirNameParts> parts = parse_bundle_dir_name(name);
  // A name that does not parse gives no listing, but the caller still keeps and counts the
  // directory.
  if (!parts) return std::nullopt;
  return KeptBundle{dir, set.full, *parts};
}

// The listing's view of a kept directory found at start-up.
std::optional<KeptBundle> read_listing(const std::string& dir, std::string_view name) {
  // Any read or decode failure also gives no listing; open keeps such a directory and counts it
  // against the limit all the same.
  Result<std::string> index = store::read_file(dir + "/" + std::string(kIndexFile));
  if (!index) return std::nullopt;
  Result<BundleSet> set = decode_bundle_set(*index);
  if (!set) return std::nullopt;
  return listing(dir, name, *set);
}

void rebase(BundleFile& f, const std::string& from, const std::string& to) {
  // Only paths under from + "/" change, and the substring keeps the slash: with from
  // "/c/.partial-12-3" and to "/c/N", "/c/.partial-12-3/full.tar" becomes "/c/N/full.tar", while
  // "/c/.partial-12-30/a" stays as it is.
  if (f.path.starts_with(from + "/")) f.path = to + f.path.substr(from.size());
}

}  // namespace

std::string encode_bundle_set(const BundleSet& set) {
  ordered_json j;
  j["full"] = file_json(set.full);
  // A missing lite is written as null, and decode_bundle_set treats null and an absent key alike.
  j["lite"] = set.lite ? file_json(*set.lite) : ordered_json(nullptr);
  // Indent 2 with ensure_ascii off; invalid UTF-8 in a name is replaced instead of making dump
  // throw.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<BundleSet> decode_bundle_set(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which the next check turns into
  // an Invalid error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(make_error(ErrorCode::Invalid, "bundle.json is not a JSON object"));
  }
  auto full_it = j.find("full");
  if (full_it == j.end()) {
    return std::unexpected(make_error(ErrorCode::Invalid, "bundle.json has no full archive"));
  }
  std::optional<BundleFile> full = file_from_json(*full_it);
  if (!full) return std::unexpected(make_error(ErrorCode::Invalid, "bundle.json: bad full entry"));
  BundleSet set{*full, std::nullopt};
  auto lite_it = j.find("lite");
  // A lite entry that is present but malformed fails the whole decode; it is never silently
  // dropped.
  if (lite_it != j.end() && !lite_it->is_null()) {
    set.lite = file_from_json(*lite_it);
    if (!set.lite)
      return std::unexpected(make_error(ErrorCode::Invalid, "bundle.json: bad lite entry"));
  }
  return set;
}

std::string bundle_dir_name(std::int64_t unix_ms, std::string_view session_id) {
  // Negative times clamp to zero seconds, and milliseconds are cut off, so 1999 ms gives second 1.
  std::time_t seconds = static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : 0);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // The fixed 15-character stamp makes these names sort by time as plain strings, which open's
  // sort relies on; parse_bundle_dir_name accepts only an all-digit session_id.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}-{}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, session_id);
}

std::optional<DirNameParts> parse_bundle_dir_name(std::string_view name) {
  // "YYYYMMDDTHHMMSS-{id}"
  constexpr std::size_t kStamp = 15;
  // The minimum length covers the stamp, the dash and at least one id digit.
  if (name.size() < kStamp + 2 || name[8] != 'T' || name[kStamp] != '-') return std::nullopt;
  // The fields are not range-checked; timegm normalises out-of-range values, so month 13 rolls
  // over into the following year.
  auto field = [&](std::size_t at, std::size_t width) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      v = v * 10 + (name[i] - '0');
    }
    return v;
  };
  const std::optional<int> year = field(0, 4), month = field(4, 2), day = field(6, 2),
                           hour = field(9, 2), minute = field(11, 2), second = field(13, 2);
  const std::string_view id_text = name.substr(kStamp + 1);
  if (!year || !month || !day || !hour || !minute || !second || id_text.empty() ||
      !std::all_of(id_text.begin(), id_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> id = store::parse_u64(id_text);
  // The digit-only check above still leaves the conversion to parse_u64, and a failure there
  // rejects the name too.
  if (!id) return std::nullopt;
  std::tm utc{};
  utc.tm_year = *year - 1900;
  utc.tm_mon = *month - 1;
  utc.tm_mday = *day;
  utc.tm_hour = *hour;
  utc.tm_min = *minute;
  utc.tm_sec = *second;
  const std::time_t seconds = ::timegm(&utc);
  // Only whole seconds survive the round trip, so unix_ms is always a multiple of 1000.
  return DirNameParts{static_cast<std::int64_t>(seconds) * 1000, *id};
}

Result<std::unique_ptr<CrashStore>> CrashStore::open(std::string dir, std::uint64_t kept,
                                                     std::shared_ptr<budget::Budget> data_budget) {
  if (Status made = store::make_dirs(dir, 0777); !made)
    return std::unexpected(std::move(made.error()));
  (void)::chmod(dir.c_str(), 0700);  // best effort: the mode only narrows access

  std::error_code ec;
  std::vector<std::string> sealed;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(os_error_reason(ec.value()));
  for (const fs::directory_entry& entry : it) {
    std::string name = entry.path().filename().string();
    std::error_code type_ec;
    // Anything carrying the staging prefix, anything that is not a directory, and any directory
    // without a regular bundle.json is removed, including staging directories left by an earlier
    // process.
    bool is_sealed = !name.starts_with(kStagingPrefix) && entry.is_directory(type_ec) &&
                     fs::is_regular_file(entry.path() / kIndexFile, type_ec);
    if (is_sealed) {
      sealed.push_back(name);
    } else {
      GATE_LOG(Info, kLog, "crashes: removing {}, which was never sealed", entry.path().string());
      store::remove_quietly(entry.path().string());
    }
  }
  std::sort(sealed.begin(), sealed.end());  // time stamps first: oldest first

  std::unique_ptr<CrashStore> crash_store(new CrashStore(dir, kept));
  std::deque<Entry> kept_entries;
  // Walking newest first gives the newest bundles the budget first, while push_front keeps the
  // deque oldest-first; with kept 2 and sealed A<B<C, C and B stay and A is removed. A bundle that
  // misses the budget is removed, yet an older one that fits can still be kept.
  for (auto name = sealed.rbegin(); name != sealed.rend(); ++name) {
    std::string path = dir + "/" + *name;
    if (kept_entries.size() < kept) {
      // The reservation's size is the bundle's current disk usage.
      auto reservation = budget::reserve_unchecked(data_budget, disk_usage(path));
      if (reservation) {
        kept_entries.push_front(Entry{path, std::move(*reservation), read_listing(path, *name)});
        continue;
      }
    }
    GATE_LOG(Info, kLog, "crashes: removing {}, beyond the {} bundles kept or the data budget",
             path, kept);
    store::remove_quietly(path);
  }
  {
    MutexLock lock(crash_store->mu_);
    crash_store->bundles_ = std::move(kept_entries);
  }
  return crash_store;
}

std::string CrashStore::staging_dir() {
  // Relaxed ordering is enough because only the uniqueness of n matters; the pid keeps these names
  // apart from other processes' leftovers.
  std::uint64_t n = staging_counter_.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}/{}{}-{}", dir_, kStagingPrefix, ::getpid(), n);
}

Result<BundleHandle> CrashStore::publish(const std::string& staging, BundleSet set,
                                         std::string_view session_id, std::string_view session_dir,
                                         budget::Reservation reservation,
                                         std::int64_t now_unix_ms) {
  std::string name = bundle_dir_name(now_unix_ms, session_id);
  std::string final_dir = dir_ + "/" + name;
  // The index names the files at their published place, so that a restarted
  // gate serves them from where they end up.
  rebase(set.full, staging, final_dir);
  if (set.lite) rebase(*set.lite, staging, final_dir);

  Status sealed = seal(staging, encode_bundle_set(set));
  // rename is attempted only after seal succeeded, so a published directory always carries its
  // synced index.
  if (sealed && ::rename(staging.c_str(), final_dir.c_str()) != 0) {
    sealed = std::unexpected(os_error_reason(errno));
  }
  if (!sealed) {
    store::remove_quietly(staging);
    return std::unexpected(std::move(sealed.error()));  // the reservation is released here
  }

  std::string link = std::string(session_dir) + "/" + std::string(kSessionLinkFile);
  // A failed link does not undo publication: the bundle stays listed, and only the session's
  // pointer to it is missing.
  if (Status linked = store::write_atomic(link, name); !linked) {
    GATE_LOG(Warn, kBundleLog, "bundle: {} is published, but {} cannot record it: {}", name, link,
             linked.error().message);
  }

  std::vector<Entry> dropped;
  {
    MutexLock lock(mu_);
    // The listing is built from the already rebased set, with no disk read.
    bundles_.push_back(Entry{final_dir, std::move(reservation), listing(final_dir, name, set)});
    // With kept_ 3 and a fourth entry pushed, the oldest entry is dropped; if kept_ is 0, the new
    // bundle itself is dropped at once.
    while (bundles_.size() > kept_) {
      dropped.push_back(std::move(bundles_.front()));
      bundles_.pop_front();
    }
  }
  // Removal is I/O, so it happens outside the lock; the reservation goes back
  // once the directory is gone.
  for (Entry& old : dropped) {
    GATE_LOG(Info, kLog, "crashes: deleting {}, beyond the {} bundles kept", old.dir, kept_);
    store::remove_quietly(old.dir);
    // Releasing the reservation only after removal keeps the budget from counting bytes as free
    // while they are still on disk.
    old.reservation.reset();
  }
  return BundleHandle{final_dir, std::move(set)};
}

std::deque<std::string> CrashStore::published() const {
  MutexLock lock(mu_);
  std::deque<std::string> dirs;
  for (const Entry& e : bundles_) dirs.push_back(e.dir);
  return dirs;
}

std::vector<KeptBundle> CrashStore::kept() const {
  std::vector<KeptBundle> out;
  MutexLock lock(mu_);
  // Iterating in reverse yields newest first; entries without a listing are skipped.
  for (auto e = bundles_.rbegin(); e != bundles_.rend(); ++e) {
    if (e->listed) out.push_back(*e->listed);
  }
  return out;
}

std::optional<KeptBundle> CrashStore::find(std::string_view name) const {
  MutexLock lock(mu_);
  for (auto e = bundles_.rbegin(); e != bundles_.rend(); ++e) {
    if (e->listed && e->listed->full.name == name) return e->listed;
  }
  return std::nullopt;
}

std::optional<BundleHandle> read_session_bundle(std::string_view session_dir,
                                                std::string_view crashes_dir) {
  auto read_all = [](const std::string& path) -> std::optional<std::string> {
    Result<std::string> text = store::read_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  // The link content is used exactly as read, so it must match the name that publish wrote.
  std::optional<std::string> name =
      read_all(std::string(session_dir) + "/" + std::string(kSessionLinkFile));
  // A link must name a directory inside crashes, never a path elsewhere.
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." ||
      *name == ".." || name->starts_with(kStagingPrefix)) {
    return std::nullopt;
  }
  std::string dir = std::string(crashes_dir) + "/" + *name;
  // This reads the disk on each call rather than the store's list, so a bundle already retired and
  // removed gives nothing.
  std::optional<std::string> index = read_all(dir + "/" + std::string(kIndexFile));
  if (!index) return std::nullopt;
  auto set = decode_bundle_set(*index);
  if (!set) return std::nullopt;
  return BundleHandle{dir, std::move(*set)};
}

}  // namespace gate::crashes
