// Extraction of a staged upload into a cache entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/fd.h"
#include "base/saturating.h"
#include "fwcache.h"
#include "fwcache_internal.h"
#include "log.h"
#include "store.h"

namespace gate::fwcache {

namespace {

constexpr std::string_view kLog = "vantic_gate::fwcache";

// host_text returns a BadPackage detail unchanged, so this fixed prefix is what the host sees in
// front of every package fault.
ExtractError bad_package(std::string text) {
  return ExtractError{ExtractFailure::BadPackage, "FWP could not be extracted: " + std::move(text)};
}

ExtractError disk(std::string e) { return ExtractError{ExtractFailure::Disk, std::move(e)}; }

// Moves the cache lease into a heap object that the caller owns through the session's lease
// interface.
std::unique_ptr<session::PackageLease> boxed(CacheLease lease) {
  return std::make_unique<CacheLease>(std::move(lease));
}

// The default TreeSync. syncfs flushes the whole file system that holds dir_fd, not just the tree
// under it.
Status sync_file_system(int dir_fd) {
  if (::syncfs(dir_fd) != 0) return std::unexpected(os_error_reason(errno));
  return {};
}

}  // namespace

// A missing path, or one that is neither a regular file nor a directory, measures zero. A regular
// file gives its size and no entries. In a directory every name below counts as an entry, and only
// regular files add bytes. Links are never followed. Example: a directory holding file a (10
// bytes) and subdirectory b with file c (5 bytes) gives 3 entries and 15 bytes.
Measure measure(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return Measure{static_cast<std::uint64_t>(st.st_size), 0};
  if (!S_ISDIR(st.st_mode)) return {};

  // Iterative, one open directory at a time, so a deep tree costs neither
  // stack nor descriptors.
  Measure total;
  std::vector<std::string> pending{path};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    // A directory that cannot be opened, for example because it was removed or is a link, is
    // skipped without error.
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd) continue;
    // A directory that cannot be read counts with what was read of it.
    (void)store::for_each_name(dfd, [&](std::string_view name) {
      total.entries += 1;
      const std::string child_name(name);
      struct stat child {};
      // A name that vanished between the listing and the stat stays counted as an entry but adds
      // no bytes.
      if (::fstatat(dfd.get(), child_name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) return;
      if (S_ISREG(child.st_mode)) {
        total.bytes = saturating_add(total.bytes, static_cast<std::uint64_t>(child.st_size));
      } else if (S_ISDIR(child.st_mode)) {
        pending.push_back(store::join_path(dir, name));
      }
    });
  }
  return total;
}

// Limits are exceeded only when strictly greater, so a tree exactly at the limit passes. Bytes are
// tested first, so when both limits are exceeded the message names bytes. "At least" fits because
// measure can undercount a tree that tar is still writing or that holds unreadable directories.
std::expected<Measure, std::string> check_limits(const std::string& dir, const Limits& limits) {
  const Measure m = measure(dir);
  if (m.bytes > limits.extract_max_bytes) {
    return std::unexpected(fmt::format("at least {} bytes unpacked, the limit is {}", m.bytes,
                                       limits.extract_max_bytes));
  }
  if (m.entries > limits.extract_max_entries) {
    return std::unexpected(fmt::format("at least {} files unpacked, the limit is {}", m.entries,
                                       limits.extract_max_entries));
  }
  return m;
}

std::string log_form(const ExtractError& error) {
  switch (error.kind) {
    case ExtractFailure::Cancelled:
      return "Cancelled";
    case ExtractFailure::EntryMissing:
      return "EntryMissing";
    case ExtractFailure::NoSpace:
      return "NoSpace";
    case ExtractFailure::Disk:
      return fmt::format("Disk({})", error.detail);
    case ExtractFailure::BadPackage:
      return fmt::format("BadPackage(\"{}\")", error.detail);
  }
  // Reached only for a kind value outside the enumerators.
  GATE_CHECK(false, "unknown extraction failure");
  return {};
}

// Only Disk carries its detail into the session's text. BadPackage already holds the full host
// message built by bad_package.
std::string host_text(const ExtractError& error) {
  switch (error.kind) {
    case ExtractFailure::Cancelled:
      return session::errors::extraction_cancelled();
    case ExtractFailure::EntryMissing:
      return session::errors::entry_point_missing();
    case ExtractFailure::NoSpace:
      return session::errors::extraction_no_space();
    case ExtractFailure::Disk:
      return session::errors::extraction_disk_error(error.detail);
    case ExtractFailure::BadPackage:
      return error.detail;
  }
  GATE_CHECK(false, "unknown extraction failure");
  return {};
}

// The steps, in order: an existing lease, a cache hit, a budget reservation, the staging
// directory, tar under periodic checks, the result checks, the entry binary, the optional rewrite,
// a sync, publication by rename, and the marker. Any early return before staging.commit leaves the
// partial directory to the TempPath.
std::expected<std::unique_ptr<session::PackageLease>, ExtractError> run_extraction(
    PackageCache& cache, Extraction job) {
  if (job.lease != nullptr) return std::move(job.lease);
  if (job.staged == nullptr) {
    return std::unexpected(
        ExtractError{ExtractFailure::BadPackage, "no staged package to extract"});
  }
  const auto* staged = dynamic_cast<const StagedFile*>(job.staged.get());
  GATE_CHECK(staged != nullptr, "extraction of a staged package the cache did not stage");
  GATE_CHECK(job.commands != nullptr, "extraction without a command context");

  // A hit is served before reserving, so an entry that is already present costs no budget and
  // evicts nothing.
  if (auto lease = cache.lookup(job.checksum)) return boxed(std::move(*lease));

  // The unpacked size is unknown until tar ends, so the full extract_max_bytes is reserved now,
  // evicting entries if needed. The reservation is shrunk to the measured size before publication.
  auto reserved = budget::reserve_with_eviction(cache.budget(), cache.limits().extract_max_bytes,
                                                cache.evictor());
  if (!reserved) return std::unexpected(ExtractError{ExtractFailure::NoSpace, {}});
  budget::Reservation reservation = std::move(*reserved);

  if (Status s = store::make_dirs(cache.cache_dir()); !s)
    return std::unexpected(disk(s.error().message));
  store::TempPath staging(cache.partial_dir(job.checksum));
  // EEXIST here means another extraction of the same checksum owns that partial directory.
  // Committing stops this TempPath from removing it.
  if (::mkdir(staging.path().c_str(), 0700) != 0) {
    const int err = errno;
    staging.commit();  // not ours to remove
    return std::unexpected(disk(os_error_text(err)));
  }

  // The check runs on this thread every kExtractCheckInterval while tar runs.
  const Limits& limits = cache.limits();
  std::optional<std::string> limit_text;
  // Returning true stops tar. Cancellation is tested first, so a cancelled job is not measured. A
  // limit breach is recorded so it can later be told apart from cancellation.
  const ops::Check check = [&] {
    if (job.cancel && job.cancel->load()) return true;
    auto within = check_limits(staging.path(), limits);
    if (within) return false;
    limit_text = std::move(within.error());
    return true;
  };
  ops::Command tar = ops::board_command(*job.commands, "tar");
  tar.args = {"xf", staged->path(), "-C", staging.path()};
  tar.stdout_to = ops::Stdio::Inherit;
  tar.stderr_to = ops::Stdio::Inherit;
  const ops::Sink discard = [](std::string_view) {};
  // The run is an error only when tar could not be started. A run that started reports stopped,
  // timed_out and its exit code instead.
  auto run = ops::run_command(tar, limits.extract_timeout, discard, check, job.timing);
  // tar has ended and nothing reads the staged file again. Dropping it now,
  // before the syncfs below, discards its pages instead of writing them out
  // only to delete them; a failed extraction drops it all the same.
  staged = nullptr;
  job.staged.reset();

  if (!run) return std::unexpected(bad_package("tar did not start: " + run.error().message));
  // tar can pass a limit between two checks, so the finished tree is measured again. A breach
  // found during the run keeps its own text.
  auto final_check = check_limits(staging.path(), limits);
  if (!limit_text && !final_check) limit_text = std::move(final_check.error());
  // Tested before run->stopped, so a run that the check ended for a limit reports BadPackage
  // rather than Cancelled.
  if (limit_text) return std::unexpected(bad_package(std::move(*limit_text)));
  if (run->stopped) return std::unexpected(ExtractError{ExtractFailure::Cancelled, {}});
  if (run->timed_out) {
    return std::unexpected(bad_package(fmt::format(
        "tar did not finish within {} s",
        std::chrono::duration_cast<std::chrono::seconds>(limits.extract_timeout).count())));
  }
  if (run->code != 0) {
    return std::unexpected(bad_package("tar exited with " + ops::debug_code(run->code)));
  }
  // final_check holds a value here, because a failed final check would have set limit_text and
  // returned above.
  const Measure unpacked = *final_check;

  if (!is_regular_file(store::join_path(staging.path(), cache.entry_binary()))) {
    return std::unexpected(ExtractError{ExtractFailure::EntryMissing, {}});
  }
  // Rewriting happens before the sync, so the rewritten scripts reach storage along with the rest
  // of the tree.
  if (job.rewrite) {
    auto rewritten = pkgscripts::rewrite_scripts(staging.path(), *job.rewrite);
    if (!rewritten) return std::unexpected(disk(rewritten.error().message));
  }
  {
    // One syncfs for the whole tree, so the entry is on storage before it
    // becomes visible under its checksum.
    UniqueFd dfd(::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return std::unexpected(disk(os_error_text(errno)));
    // job.sync, when set, replaces syncfs for the tree.
    const TreeSync& sync = job.sync ? job.sync : sync_file_system;
    if (Status s = sync(dfd.get()); !s) return std::unexpected(disk(std::move(s.error().message)));
  }

  const std::string hex = session::checksum_hex(job.checksum);
  const std::string target = cache.entry_dir(job.checksum);
  // Only the measured bytes stay reserved, and the index takes the reservation with the entry.
  reservation.shrink(unpacked.bytes);
  std::optional<CacheLease> lease;
  bool published = false;
  {
    // The rename and the indexing happen as one step among extractions, so
    // one that loses the rename always finds the winner's entry indexed.
    MutexLock publishing(cache.publication_mutex());
    // The rename is atomic. When another extraction has already published this checksum, the
    // target exists and is not empty, and the rename fails with EEXIST or ENOTEMPTY.
    if (::rename(staging.path().c_str(), target.c_str()) == 0) {
      staging.commit();
      lease.emplace(cache.insert_entry(job.checksum, std::move(reservation)));
      published = true;
    } else {
      const int err = errno;
      if (err != EEXIST && err != ENOTEMPTY) return std::unexpected(disk(os_error_text(err)));
      GATE_LOG(Debug, kLog, "cache: {} was extracted concurrently; using that entry", hex);
      lease = cache.lookup(job.checksum);
      // The rename found a target, yet the index has no entry for it, so this is reported as a
      // missing entry.
      if (!lease) return std::unexpected(ExtractError{ExtractFailure::EntryMissing, {}});
      // The loser frees its reservation, and its staging directory is left to the TempPath to
      // remove.
      reservation.reset();
    }
  }
  // The lease keeps the entry from eviction while its marker is written.
  if (published) {
    // Written outside the publication lock. A failure only logs, because the entry is already
    // indexed and leased.
    if (Status s =
            store::write_durable(cache.marker_path(job.checksum), encode_marker(unpacked.bytes));
        !s) {
      GATE_LOG(Warn, kLog,
               "cache: {} is cached until the gate restarts, its marker cannot be written: {}", hex,
               s.error().message);
    }
  }
  // Runs after the insert because the new entry can push the cache past its bounds. The lease
  // still held keeps this entry from being evicted.
  cache.enforce_bounds();
  return boxed(std::move(*lease));
}

}  // namespace gate::fwcache
