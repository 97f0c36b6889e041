// The crash bundle store: published bundles under the data directory's
// `crashes`, at most `kept` of them, each holding its bytes in the data budget.
// A bundle is built in a ".partial-{pid}-{n}" staging directory and published
// by one rename, so a bundle directory shows up complete with its
// "bundle.json" or not at all. Logs under vantic_gate::crashes and
// vantic_gate::bundle.
//
// Builds run on controller job threads; publish and retention take the store's
// mutex only around the list operations (never across I/O). Readers take the
// BundleFile records from the controller and open the files themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "budget.h"

namespace gate::crashes {

inline constexpr std::string_view kIndexFile = "bundle.json";
inline constexpr std::string_view kSessionLinkFile = "crash_bundle";
inline constexpr std::string_view kStagingPrefix = ".partial-";

// One file of a bundle, as hosts download it.
struct BundleFile {
  std::string path;  // absolute
  std::string name;  // download name
  std::uint64_t bytes = 0;
  // Total count of decimal digits of all bytes of the file; with `bytes` it
  // gives the length of the file's digit view without reading the file.
  std::uint64_t digit_sum = 0;

  bool operator==(const BundleFile&) const = default;
};

// bundle.json: the complete archive and, when that does not fit the USB
// budget, its reduced view.
struct BundleSet {
  BundleFile full;
  std::optional<BundleFile> lite;

  bool operator==(const BundleSet&) const = default;
};

// A published bundle: its directory and its index.
struct BundleHandle {
  std::string dir;
  BundleSet set;
};

// The exact form of bundle.json (2-space indentation, no trailing line feed).
[[nodiscard]] std::string encode_bundle_set(const BundleSet& set);
[[nodiscard]] Result<BundleSet> decode_bundle_set(std::string_view text);

// The published directory name for a bundle of `session_id` published at
// `unix_ms`: "YYYYMMDDTHHMMSS-{id}" in UTC.
[[nodiscard]] std::string bundle_dir_name(std::int64_t unix_ms, std::string_view session_id);

// What a published directory name tells: the publication time (whole seconds,
// UTC) and the session id.
struct DirNameParts {
  std::int64_t unix_ms = 0;
  std::uint64_t session_id = 0;
  bool operator==(const DirNameParts&) const = default;
};

// The parts of a name bundle_dir_name makes; nothing for any other name.
[[nodiscard]] std::optional<DirNameParts> parse_bundle_dir_name(std::string_view name);

// A kept bundle as hosts see it in the listing.
struct KeptBundle {
  std::string dir;
  BundleFile full;  // the complete archive; its name is the bundle's name
  DirNameParts published;

  bool operator==(const KeptBundle&) const = default;
};

class CrashStore {
 public:
  // Opens the store on `dir` (created with parents, 0700): removes staging and
  // unsealed directories, then keeps the newest `kept` bundles that fit the
  // data budget (reserved without the free-space guard) and removes the rest.
  // Fails only when the directory cannot be created or listed.
  [[nodiscard]] static Result<std::unique_ptr<CrashStore>> open(
      std::string dir, std::uint64_t kept, std::shared_ptr<budget::Budget> data_budget);

  // A fresh staging path "{dir}/.partial-{pid}-{n}"; the builder creates it.
  [[nodiscard]] std::string staging_dir();

  // Seals the staging directory (bundle.json synced with the directory),
  // renames it to its published name, links it from the session directory
  // (a failed link is a WARN only) and lists it, deleting the oldest bundles
  // beyond `kept`. `set` holds paths inside `staging`; the published handle
  // and bundle.json hold them at the published place. On a failure before the
  // rename the staging directory is removed and the reservation released.
  [[nodiscard]] Result<BundleHandle> publish(const std::string& staging, BundleSet set,
                                             std::string_view session_id,
                                             std::string_view session_dir,
                                             budget::Reservation reservation,
                                             std::int64_t now_unix_ms);

  // Directories of the listed bundles, oldest first (for tests and views).
  [[nodiscard]] std::deque<std::string> published() const;

  // The kept bundles whose index and directory name read, newest first. Any
  // thread; the list is copied under the store's mutex, nothing is read from
  // disk.
  [[nodiscard]] std::vector<KeptBundle> kept() const;

  // The kept bundle whose complete archive has the download name `name`; the
  // newest when two share it. Nothing for any other name: the name is looked
  // up, never used as a path.
  [[nodiscard]] std::optional<KeptBundle> find(std::string_view name) const;

  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  struct Entry {
    std::string dir;
    budget::Reservation reservation;
    // The listing's view of the bundle; none when its index or directory
    // name does not read (it is still counted and retired).
    std::optional<KeptBundle> listed;
  };

  CrashStore(std::string dir, std::uint64_t kept) : dir_(std::move(dir)), kept_(kept) {}

  const std::string dir_;
  const std::uint64_t kept_;
  std::atomic<std::uint64_t> staging_counter_{0};
  mutable Mutex mu_;  // "crashes lock": guards bundles_ only; taken before the budget lock
  std::deque<Entry> bundles_ GATE_GUARDED_BY(mu_);  // oldest first
};

// The bundle a session directory links to: its "crash_bundle" name and that
// bundle's bundle.json under `crashes_dir`. Nothing when either is unreadable.
[[nodiscard]] std::optional<BundleHandle> read_session_bundle(std::string_view session_dir,
                                                              std::string_view crashes_dir);

}  // namespace gate::crashes
