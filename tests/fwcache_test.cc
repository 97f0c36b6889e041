/*
 * Unit tests for the package cache: the marker format, lookup and leases, eviction and the count
 * and byte bounds, staging an upload through receive_package, and rebuilding the index from disk
 * with open_cache. CacheFixture puts a live cache over a small budget and indexes entries directly
 * with insert_entry. Disk writes a data directory as an earlier run would leave it, then opens a
 * second cache over it, keeping its first cache only to compute paths. A FakeClock drives
 * last-used times and marker mtimes, so the eviction order follows from when each test advances
 * the clock.
 */
#include "fwcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "base/fd.h"
#include "firmware_records.h"
#include "test_util.h"

namespace gate::fwcache {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kEntry = "fw_main";

// Builds distinct checksums that differ only in their first byte, so their checksum order is the
// order of that byte.
Checksum checksum_of(std::uint8_t first) {
  Checksum c{};
  c[0] = first;
  return c;
}

// One-shot SHA-256 through OpenSSL; EVP_Digest returns 1 on success, and len receives the digest
// length.
Checksum sha256(std::string_view bytes) {
  Checksum c{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), c.data(), &len, EVP_sha256(), nullptr), 1);
  return c;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sets both the access time and the modification time; for example 1'000'000 ms becomes 1000 s and
// 0 ns. A flags value of 0 follows links.
void set_mtime(const std::string& path, std::int64_t unix_ms) {
  struct timespec times[2] = {{unix_ms / 1000, (unix_ms % 1000) * 1000000},
                              {unix_ms / 1000, (unix_ms % 1000) * 1000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// stat follows links; a failure is recorded as a test failure and a zeroed struct is returned.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// lstat, so a link counts as existing even when its target does not.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::size_t count_in(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  // A path that is missing or is not a directory counts as zero, which lets checks on a
  // never-created incoming directory pass.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir, ec), {}));
}

std::string upper_hex(std::string hex) {
  // The cast to unsigned char keeps toupper defined for bytes above 0x7F.
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return hex;
}

// A data directory with a cache over a small injected budget.
struct CacheFixture {
  // cache's initializer reads tmp, budget and clock, all declared before cache and so built first.
  explicit CacheFixture(std::uint64_t budget_max = 1000, Limits limits = small_limits())
      : budget(std::make_shared<budget::Budget>(budget_max)),
        cache(std::make_shared<PackageCache>(tmp.path().string(), std::string(kEntry), limits,
                                             budget, clock)) {}

  // 100-byte packages, at most 3 entries and 200 bytes, with a 1000-byte budget by default, so the
  // cache bounds bind before the budget.
  static Limits small_limits() {
    Limits l;
    l.max_package_bytes = 100;
    l.cache_max_entries = 3;
    l.cache_max_bytes = 200;
    return l;
  }

  // An extracted entry on disk with its marker.
  void put_on_disk(const Checksum& c, std::uint64_t bytes) {
    testing::write_file(cache->entry_binary_path(c), "bin");
    testing::write_file(cache->marker_path(c), encode_marker(bytes));
  }

  // An idle indexed entry of `bytes`, last used at the current clock.
  void add_idle(const Checksum& c, std::uint64_t bytes) {
    put_on_disk(c, bytes);
    auto r = budget::reserve_unchecked(budget, bytes);
    ASSERT_TRUE(r.has_value());
    CacheLease lease = cache->insert_entry(c, std::move(*r));
    lease.reset();
  }

  TempDir tmp;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<budget::Budget> budget;
  std::shared_ptr<PackageCache> cache;
};

// ---- Markers -------------------------------------------------------------------

TEST(FwcacheMarker, ParsesOnlyAnObjectWithOneUnsignedBytes) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // A marker must be one JSON object whose "bytes" key appears once, holding an unsigned integer
  // that fits in 64 bits. Other keys are ignored. Overflow, sign, fraction, string, a duplicate
  // key, trailing text, a second object, an array or empty input all give nothing.
  const Case cases[] = {
      {"compact", R"({"bytes":42})", 42},
      {"white space around", " \n{ \"bytes\" : 0 }\t\n", 0},
      {"other keys ignored", R"({"x":[1,2],"bytes":7,"y":null})", 7},
      {"largest value", R"({"bytes":18446744073709551615})", 18446744073709551615ull},
      {"past 64 bits", R"({"bytes":18446744073709551616})", std::nullopt},
      {"negative", R"({"bytes":-1})", std::nullopt},
      {"fraction", R"({"bytes":1.5})", std::nullopt},
      {"string", R"({"bytes":"1"})", std::nullopt},
      {"missing", R"({"size":1})", std::nullopt},
      {"repeated", R"({"bytes":1,"bytes":1})", std::nullopt},
      {"trailing bytes", R"({"bytes":1}x)", std::nullopt},
      {"two objects", R"({"bytes":1}{})", std::nullopt},
      {"array", R"([{"bytes":1}])", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_marker(c.text), c.want);
  }
  EXPECT_EQ(encode_marker(123), R"({"bytes":123})");
  EXPECT_EQ(parse_marker(encode_marker(18446744073709551615ull)), 18446744073709551615ull);
}

// ---- Lookup and leases ---------------------------------------------------------

TEST(FwcacheLookup, LeasesUsableEntryAndMovesMarkerTimeOnly) {
  CacheFixture f;
  const Checksum c = checksum_of(1);
  f.add_idle(c, 10);
  const std::string marker = f.cache->marker_path(c);
  // 1'000'000 ms is 1000 s, far before the fake wall clock, so the touch below is visible.
  set_mtime(marker, 1'000'000);  // atime and mtime far in the past
  f.clock->advance(std::chrono::seconds(5));

  // A lookup leases the entry, counts the user, sets last_used to the clock and moves only the
  // marker's mtime to the wall time.
  auto lease = f.cache->lookup(c);
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->entry_dir(), f.cache->entry_dir(c));
  auto view = f.cache->entries().at(c);
  EXPECT_EQ(view.users, 1u);
  EXPECT_EQ(view.last_used, f.clock->now());
  const struct stat st = stat_of(marker);
  EXPECT_EQ(st.st_mtim.tv_sec, f.clock->wall_now_ms() / 1000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000) << "the access time stays";

  // A missing marker only costs the touch; the lease is still granted.
  fs::remove(marker);
  auto second = f.cache->lookup(c);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(f.cache->entries().at(c).users, 2u);
  lease->reset();
  second.reset();
  EXPECT_EQ(f.cache->entries().at(c).users, 0u);
}

TEST(FwcacheLookup, DropsEntryWhoseBinaryIsGoneAndLeavesTheDirectory) {
  CacheFixture f;
  const Checksum c = checksum_of(1);
  f.add_idle(c, 10);
  EXPECT_EQ(f.budget->used(), 10u);
  // Without its binary the entry is stale: the lookup unindexes it and returns its reservation,
  // but the directory stays on disk.
  fs::remove(f.cache->entry_binary_path(c));

  EXPECT_FALSE(f.cache->lookup(c).has_value());
  EXPECT_TRUE(f.cache->entries().empty());
  EXPECT_EQ(f.budget->used(), 0u) << "the entry's reservation is given back";
  EXPECT_TRUE(exists(f.cache->entry_dir(c)));
  EXPECT_FALSE(f.cache->lookup(checksum_of(2)).has_value()) << "never indexed";

  // A binary that is a directory does not count either.
  f.add_idle(c, 10);
  fs::remove(f.cache->entry_binary_path(c));
  // A directory at the binary's path fails the lookup just as a missing binary does.
  fs::create_directory(f.cache->entry_binary_path(c));
  EXPECT_FALSE(f.cache->lookup(c).has_value());
}

TEST(FwcacheLookup, LeaseOfAReplacedEntryReleasesNothing) {
  CacheFixture f;
  const Checksum c = checksum_of(1);
  f.put_on_disk(c, 10);
  CacheLease old_lease = f.cache->insert_entry(c, budget::force_reserve(f.budget, 10));
  // Moving a lease leaves the source invalid, so resetting it later gives nothing back.
  CacheLease moved = std::move(old_lease);
  EXPECT_FALSE(old_lease.valid());

  // Inserting the same checksum again replaces the entry and releases the old 10 bytes, so only
  // the new 30 are held; the new entry gets a different generation.
  CacheLease fresh = f.cache->insert_entry(c, budget::force_reserve(f.budget, 30));
  EXPECT_EQ(f.budget->used(), 30u) << "the replaced entry gave its bytes back";
  EXPECT_NE(fresh.generation(), moved.generation());

  // moved carries the old generation, so releasing it must not lower the replacement's user count.
  moved.reset();
  old_lease.reset();  // moved from: nothing to give back
  EXPECT_EQ(f.cache->entries().at(c).users, 1u) << "only the fresh lease counts";
  fresh.reset();
  // A second reset of the same lease is a no-op.
  fresh.reset();
  EXPECT_EQ(f.cache->entries().at(c).users, 0u);
}

// ---- Eviction and bounds -----------------------------------------------------------

TEST(FwcacheEvict, EvictsTheOldestIdleEntryOnlyWhenIdleEntriesCanMakeTheRoom) {
  CacheFixture f;
  const Checksum a = checksum_of(1), b = checksum_of(2), c = checksum_of(3);
  f.add_idle(b, 20);  // oldest, though not first in checksum order
  f.clock->advance(std::chrono::seconds(1));
  f.add_idle(a, 10);
  f.clock->advance(std::chrono::seconds(1));
  f.add_idle(c, 30);

  // The three idle entries hold 60 bytes, which cannot make 70, so nothing is evicted. A request
  // for 50 removes only b, the oldest idle entry, leaving 10 + 30 = 40 bytes.
  EXPECT_FALSE(f.cache->evict_for(70));
  EXPECT_EQ(f.cache->entries().size(), 3u);

  EXPECT_TRUE(f.cache->evict_for(50));
  auto left = f.cache->entries();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_FALSE(left.contains(b));
  EXPECT_EQ(f.budget->used(), 40u);
  EXPECT_FALSE(exists(f.cache->entry_dir(b)));
  EXPECT_FALSE(exists(f.cache->marker_path(b)));
  // Two entry directories plus their two marker files.
  EXPECT_EQ(count_in(f.cache->cache_dir()), 4u) << "two entries and their markers, no .partial-";
}

TEST(FwcacheEvict, EqualTimesEvictTheFirstChecksum) {
  CacheFixture f;
  // The clock never advances, so all three share one last-used time; checksum 4 goes first
  // although it was inserted second.
  f.add_idle(checksum_of(9), 10);
  f.add_idle(checksum_of(4), 10);
  f.add_idle(checksum_of(7), 10);
  EXPECT_TRUE(f.cache->evict_for(0));
  EXPECT_FALSE(f.cache->entries().contains(checksum_of(4)));
}

TEST(FwcacheEvict, PrunesStaleEntriesBeforeEvictingAndNeverTakesLeasedOnes) {
  CacheFixture f;
  const Checksum stale = checksum_of(5), old = checksum_of(1), busy = checksum_of(2);
  f.add_idle(old, 10);
  f.add_idle(busy, 10);
  f.add_idle(stale, 10);
  auto lease = f.cache->lookup(busy);
  ASSERT_TRUE(lease.has_value());
  // stale loses its binary; busy holds a lease.
  fs::remove(f.cache->entry_binary_path(stale));

  // Unindexing the stale entry alone reports success, and nothing else is evicted in that call.
  EXPECT_TRUE(f.cache->evict_for(1000)) << "the prune alone counts as freeing";
  EXPECT_FALSE(f.cache->entries().contains(stale));
  EXPECT_TRUE(f.cache->entries().contains(old)) << "nothing evicted after a prune";
  EXPECT_TRUE(exists(f.cache->entry_dir(stale))) << "a prune deletes nothing on disk";

  // old is the only idle entry, and its 10 bytes cannot make 20; after old is evicted, only the
  // leased busy entry remains, so the next call frees nothing.
  EXPECT_FALSE(f.cache->evict_for(20)) << "10 idle bytes cannot make 20";
  EXPECT_TRUE(f.cache->evict_for(0));
  EXPECT_FALSE(f.cache->evict_for(0)) << "only the leased entry is left";
  EXPECT_EQ(f.cache->entries().size(), 1u);
  EXPECT_TRUE(exists(f.cache->entry_binary_path(busy)));
}

TEST(FwcacheEvict, BoundsEvictByCountAndBytesButLeasedEntriesStay) {
  CacheFixture f;  // at most 3 entries and 200 bytes
  std::vector<CacheLease> held;
  // Five leased 10-byte entries at one-second steps exceed the 3-entry bound, but leased entries
  // are never evicted.
  for (std::uint8_t i = 1; i <= 5; ++i) {
    f.put_on_disk(checksum_of(i), 10);
    held.push_back(f.cache->insert_entry(checksum_of(i), budget::force_reserve(f.budget, 10)));
    f.clock->advance(std::chrono::seconds(1));
  }
  f.cache->enforce_bounds();
  EXPECT_EQ(f.cache->entries().size(), 5u) << "every entry is leased";

  // Releasing sets last_used, so the release order is the eviction order.
  held[3].reset();
  f.clock->advance(std::chrono::seconds(1));
  held[0].reset();
  f.clock->advance(std::chrono::seconds(1));
  held[1].reset();
  // Entries 3 and 5 are still leased; of the idle 4, 1 and 2, the two released earliest go, which
  // brings the count to 3.
  f.cache->enforce_bounds();
  auto left = f.cache->entries();
  EXPECT_EQ(left.size(), 3u);
  EXPECT_TRUE(left.contains(checksum_of(3)));
  EXPECT_TRUE(left.contains(checksum_of(5)));
  EXPECT_TRUE(left.contains(checksum_of(2))) << "4 and 1 were released first";

  // The byte bound alone.
  const Checksum big = checksum_of(0x20);
  f.put_on_disk(big, 190);
  CacheLease big_lease = f.cache->insert_entry(big, budget::force_reserve(f.budget, 190));
  big_lease.reset();
  held.clear();
  // With every lease dropped, four idle entries hold 10 + 10 + 10 + 190 = 220 bytes, over both the
  // 3-entry and the 200-byte bound.
  f.cache->enforce_bounds();
  left = f.cache->entries();
  std::uint64_t total = 0;
  for (const auto& [c, v] : left) total += v.bytes;
  EXPECT_LE(total, 200u);
  EXPECT_LE(left.size(), 3u);
  EXPECT_TRUE(left.contains(big)) << "the most recent entry stays";
}

// ---- Receiving an upload -------------------------------------------------------

// A source that fails after handing out its bytes.
class FailingSource final : public ByteSource {
 public:
  explicit FailingSource(std::string first) : first_(std::move(first)) {}
  Result<std::span<const std::uint8_t>> read(std::span<std::uint8_t>) override {
    if (!first_.empty()) {
      // The string is moved into given_ so the returned span stays valid after first_ is cleared.
      given_ = std::exchange(first_, std::string());
      return as_bytes(given_);
    }
    return std::unexpected(Error{ErrorCode::Io, "connection reset"});
  }

 private:
  std::string first_;
  std::string given_;
};

TEST(FwcacheReceive, SizeLimitAndReservationFollowTheBytesThatArrive) {
  struct Case {
    const char* name;
    std::size_t sent;
    std::optional<std::uint64_t> declared;
    std::optional<std::string> error;
  };
  // The limit is 100 bytes. A declared size above it is refused before any bytes arrive. A smaller
  // declared size does not limit the upload, which fails only once the bytes that actually arrive
  // pass 100.
  const Case cases[] = {
      {"exactly the limit", 100, std::nullopt, std::nullopt},
      {"one byte more", 101, std::nullopt,
       "FWP of 101 bytes is larger than the limit of 100 bytes"},
      {"declared above the limit", 5, 101,
       "FWP of 101 bytes is larger than the limit of 100 bytes"},
      {"more than declared", 60, 10, std::nullopt},
      {"more than declared passes the limit", 101, 10,
       "FWP of 101 bytes is larger than the limit of 100 bytes"},
      {"less than declared", 10, 90, std::nullopt},
      {"empty", 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheFixture f;
    const std::string bytes(c.sent, 'p');
    MemorySource source(as_bytes(bytes));
    auto got = receive_package(*f.cache, "7", source, c.declared, {});
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
      EXPECT_EQ(count_in(f.cache->incoming_dir()), 0u);
      EXPECT_EQ(f.budget->used(), 0u);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->bytes, c.sent);
    EXPECT_EQ(got->checksum, sha256(bytes));
    EXPECT_EQ(got->lease, nullptr);
    auto* file = dynamic_cast<StagedFile*>(got->file.get());
    ASSERT_NE(file, nullptr);
    // The staged file's reservation, and the budget, follow the bytes actually received rather
    // than the declared size.
    EXPECT_EQ(file->reservation().bytes(), c.sent);
    EXPECT_EQ(f.budget->used(), c.sent);
    EXPECT_EQ(testing::read_file(file->path()), bytes);
    // The process umask can only be read by setting it, so the old mask is restored at once; the
    // staged file is created 0666 under it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(stat_of(file->path()).st_mode & 0777, 0666u & ~mask);
    const std::string path = file->path();
    // Dropping the staged upload deletes the file and gives its reservation back.
    got->file.reset();
    EXPECT_FALSE(exists(path)) << "dropping the staged upload deletes its file";
    EXPECT_EQ(f.budget->used(), 0u);
  }
}

TEST(FwcacheReceive, HashesAcrossChunksOfOneMebibyte) {
  Limits limits;
  // Default limits and a 1 GiB budget, so the 3-chunk upload is under no size pressure.
  CacheFixture f(1 << 30, limits);
  // Three full chunks plus 17 bytes, so the last read is a partial chunk; each byte depends on its
  // index, so a chunk hashed out of order or twice changes the digest.
  std::string bytes(3 * kChunkBytes + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);

  // Through a pipe, so the chunks are real reads into the upload's buffer.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::jthread writer([&] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(write_end.get(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing the write end gives the reader end-of-file, which ends the upload.
    write_end.reset();
  });
  FdSource source(read_end.get());
  auto got = receive_package(*f.cache, "7", source, std::nullopt, {});
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->checksum, sha256(bytes));
  // checksum_hex gives lowercase hex; the value is the standard SHA-256 test vector for "abc".
  EXPECT_EQ(session::checksum_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FwcacheReceive, GrowingPastTheDeclaredSizeNeverEvicts) {
  CacheFixture f(100);
  const Checksum idle = checksum_of(1);
  // With 80 of the 100 bytes held by an idle entry, 20 bytes are free.
  f.add_idle(idle, 80);
  const std::string bytes(30, 'x');
  MemorySource source(as_bytes(bytes));
  // The declared 10 bytes fit without eviction, but 30 bytes arrive; growing the reservation never
  // evicts, so the upload fails and the idle entry survives.
  auto got = receive_package(*f.cache, "7", source, 10, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "Gate cannot take the request: no room for the package in the data budget");
  EXPECT_TRUE(f.cache->entries().contains(idle));
  EXPECT_EQ(f.budget->used(), 80u);
  EXPECT_EQ(count_in(f.cache->incoming_dir()), 0u);

  // The first reservation does evict.
  MemorySource again(as_bytes(bytes));
  // Declared up front, the 30-byte reservation may evict, so the idle entry goes and the upload
  // succeeds.
  auto evicted = receive_package(*f.cache, "7", again, 30, {});
  ASSERT_TRUE(evicted.has_value()) << evicted.error();
  EXPECT_FALSE(f.cache->entries().contains(idle));
}

TEST(FwcacheReceive, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(CacheFixture&)> prepare;
    std::function<std::unique_ptr<ByteSource>()> source;
    bool abandon;
    std::string want;
  };
  static const std::string kSome(10, 'y');
  const Case cases[] = {
      {"source breaks", [](CacheFixture&) {}, [] { return std::make_unique<FailingSource>("abc"); },
       false, "FWP upload failed: connection reset"},
      {"abandoned", [](CacheFixture&) {},
       [] { return std::make_unique<MemorySource>(as_bytes(kSome)); }, true,
       "Session with given id: 7 does not exist"},
      {"budget full", [](CacheFixture& f) { (void)budget::force_reserve(f.budget, 0); },
       [] { return std::make_unique<MemorySource>(as_bytes(kSome)); }, false,
       "Gate cannot take the request: no room for the package in the data budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case expecting the no-room text gets a 50-byte budget; the others get 1000.
    CacheFixture f(c.want.find("no room") != std::string::npos ? 50 : 1000);
    c.prepare(f);
    auto source = c.source();
    // The abandonment callback answers for the case; a true answer ends the upload with the
    // session error for id 7.
    auto got = receive_package(*f.cache, "7", *source, std::nullopt, [&] { return c.abandon; });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(count_in(f.cache->incoming_dir()), 0u);
    EXPECT_EQ(f.budget->used(), 0u);
  }

  // `incoming` blocked by a file.
  CacheFixture f;
  // A file at the incoming path makes directory creation fail, and the OS error text passes
  // through.
  testing::write_file(f.cache->incoming_dir(), "not a directory");
  MemorySource source(as_bytes(kSome));
  auto got = receive_package(*f.cache, "7", source, std::nullopt, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "Gate cannot take the request: cannot store the package: File exists (os error 17)");
  EXPECT_EQ(f.budget->used(), 0u);
}

// Only a full device (ENOSPC) gets the no-room answer; a disk quota (EDQUOT),
// though the error code files it as no room too, is a store failure with its
// own text, like any other write error.
TEST(FwcacheReceive, OnlyAFullDeviceGetsTheNoRoomAnswer) {
  struct Case {
    int err;
    std::string want;
  };
  const Case cases[] = {
      {ENOSPC, "Gate cannot take the request: no room for the package in the data budget"},
      {EDQUOT,
       "Gate cannot take the request: cannot store the package: Disk quota exceeded (os error "
       "122)"},
      {EIO,
       "Gate cannot take the request: cannot store the package: Input/output error (os error 5)"},
  };
  const std::string bytes(50, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    CacheFixture f;
    int writes = 0;
    // Injected as the last argument to receive_package, this fails every write; one failed write
    // ends the upload, and the staged file and reservation go with it.
    const StageWrite failing = [&](int, std::span<const std::uint8_t>) -> Status {
      ++writes;
      return std::unexpected(os_error_reason(c.err));
    };
    MemorySource source(as_bytes(bytes));
    auto got = receive_package(*f.cache, "7", source, std::nullopt, {}, failing);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(count_in(f.cache->incoming_dir()), 0u);
    EXPECT_EQ(f.budget->used(), 0u);
  }
}

TEST(FwcacheReceive, CachedPackageComesBackAsALeaseWithoutBudgetOrFile) {
  CacheFixture f;
  const std::string bytes = "package bytes";
  const Checksum c = sha256(bytes);
  // The upload's SHA-256 matches an entry that is already indexed.
  f.add_idle(c, 40);
  set_mtime(f.cache->marker_path(c), 1'000'000);
  f.clock->advance(std::chrono::seconds(3));

  MemorySource source(as_bytes(bytes));
  // The whole upload is still read and hashed, but the result is a lease on the existing entry: no
  // staged file and no upload reservation.
  auto got = receive_package(*f.cache, "7", source, std::nullopt, {});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->file, nullptr);
  ASSERT_NE(got->lease, nullptr);
  EXPECT_EQ(got->lease->entry_dir(), f.cache->entry_dir(c));
  EXPECT_EQ(f.budget->used(), 40u) << "only the entry itself is reserved";
  EXPECT_EQ(count_in(f.cache->incoming_dir()), 0u);
  // Like lookup, this moves the marker's mtime to the fake wall time.
  EXPECT_EQ(stat_of(f.cache->marker_path(c)).st_mtim.tv_sec, f.clock->wall_now_ms() / 1000);
  EXPECT_EQ(f.cache->entries().at(c).users, 1u);
}

// ---- Start-up load ---------------------------------------------------------------

// A data directory as a previous run left it, and the cache opened over it.
struct Disk {
  // layout's initializer reads tmp, budget and clock, which are declared before it; limits is kept
  // so that open() reuses the same bounds.
  explicit Disk(Limits l = CacheFixture::small_limits(), std::uint64_t budget_max = 1000)
      : limits(l),
        budget(std::make_shared<budget::Budget>(budget_max)),
        layout(std::make_shared<PackageCache>(tmp.path().string(), std::string(kEntry), l, budget,
                                              clock)) {}

  // A complete entry whose marker says `bytes`, last used `age` before the clock's wall time.
  void complete(const Checksum& c, std::uint64_t bytes, std::chrono::seconds age) {
    testing::write_file(layout->entry_binary_path(c), "bin");
    testing::write_file(layout->marker_path(c), encode_marker(bytes));
    // The marker's mtime is wall time minus age; a negative age puts it in the future.
    set_mtime(layout->marker_path(c),
              clock->wall_now_ms() - std::chrono::duration_cast<Millis>(age).count());
  }

  std::shared_ptr<PackageCache> open(const std::set<Checksum>& claimed = {}) {
    auto cache =
        open_cache(tmp.path().string(), std::string(kEntry), limits, budget, claimed, clock);
    // On failure, records a test failure and returns nullptr so the callers' ASSERT_NE checks
    // stop.
    EXPECT_TRUE(cache.has_value()) << cache.error().message;
    return cache ? *cache : nullptr;
  }

  TempDir tmp;
  Limits limits;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<budget::Budget> budget;
  std::shared_ptr<PackageCache> layout;  // paths only
};

TEST(FwcacheOpen, KeepsTheMostRecentlyUsedEntriesWithinTheCount) {
  Disk d;  // at most 3 entries
  d.complete(checksum_of(1), 11, std::chrono::seconds(50));
  d.complete(checksum_of(2), 12, std::chrono::seconds(10));
  d.complete(checksum_of(3), 13, std::chrono::seconds(40));
  d.complete(checksum_of(4), 14, std::chrono::seconds(20));
  // A future mtime counts as age 0, so this is the most recent entry.
  d.complete(checksum_of(5), 15, -std::chrono::seconds(30));  // in the future: age 0

  auto cache = d.open();
  ASSERT_NE(cache, nullptr);
  auto kept = cache->entries();
  ASSERT_EQ(kept.size(), 3u);
  // The kept entries, newest first, are 5 (age 0), 2 (10 s) and 4 (20 s). They get generations 0,
  // 1 and 2, last_used of now minus their age, and 15 + 12 + 14 = 41 budget bytes; 1 and 3 are
  // deleted with their markers.
  EXPECT_EQ(kept.at(checksum_of(5)).generation, 0u);
  EXPECT_EQ(kept.at(checksum_of(2)).generation, 1u);
  EXPECT_EQ(kept.at(checksum_of(4)).generation, 2u);
  EXPECT_EQ(kept.at(checksum_of(5)).last_used, d.clock->now());
  EXPECT_EQ(kept.at(checksum_of(2)).last_used, d.clock->now() - std::chrono::seconds(10));
  EXPECT_EQ(kept.at(checksum_of(4)).bytes, 14u);
  EXPECT_EQ(d.budget->used(), 15u + 12u + 14u);
  for (std::uint8_t gone : {1, 3}) {
    EXPECT_FALSE(exists(d.layout->entry_dir(checksum_of(gone))));
    EXPECT_FALSE(exists(d.layout->marker_path(checksum_of(gone))));
  }
  // The next generation is 3, one past the three kept.
  EXPECT_TRUE(cache->partial_dir(checksum_of(1)).ends_with("-3"))
      << "the sequence continues after the kept generations";
}

TEST(FwcacheOpen, ByteBoundEndsTheWalkAtTheFirstEntryPastIt) {
  Limits l = CacheFixture::small_limits();
  l.cache_max_bytes = 100;
  Disk d(l);
  d.complete(checksum_of(1), 60, std::chrono::seconds(1));
  d.complete(checksum_of(2), 50, std::chrono::seconds(2));
  // Walking newest first, 60 fits within 100 but 60 + 50 = 110 does not; the walk stops there, so
  // 40 is dropped too although 60 + 40 would fit.
  d.complete(checksum_of(3), 40, std::chrono::seconds(3));  // would fit, but the walk is full
  auto cache = d.open();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->entries().size(), 1u);
  EXPECT_TRUE(cache->entries().contains(checksum_of(1)));
  EXPECT_EQ(d.budget->used(), 60u);
}

TEST(FwcacheOpen, ClaimedEntriesStayIncompleteBeyondTheBoundsAndTheBudget) {
  Limits l = CacheFixture::small_limits();
  l.cache_max_entries = 1;
  Disk d(l, 50);
  const Checksum unmarked = checksum_of(1), extra = checksum_of(2), idle = checksum_of(3);
  // Claimed, no marker: measured as the sum of its regular files.
  testing::write_file(d.layout->entry_binary_path(unmarked), std::string(40, 'b'));
  testing::write_file(d.layout->entry_dir(unmarked) + "/resources/data", std::string(20, 'r'));
  fs::create_symlink("/etc/hostname", d.layout->entry_dir(unmarked) + "/link");
  d.complete(extra, 5, std::chrono::seconds(100));  // claimed, past the count
  d.complete(idle, 10, std::chrono::seconds(0));    // the most recent, but unclaimed

  // Claimed entries are kept past the 1-entry bound, and their 60 + 5 = 65 bytes are forced past
  // the 50-byte budget; the unclaimed idle entry is deleted though it is the most recent.
  auto cache = d.open({unmarked, extra});
  ASSERT_NE(cache, nullptr);
  auto kept = cache->entries();
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.at(unmarked).bytes, 60u);
  EXPECT_EQ(kept.at(extra).bytes, 5u);
  EXPECT_FALSE(kept.contains(idle));
  EXPECT_FALSE(exists(d.layout->entry_dir(idle)));
  EXPECT_EQ(d.budget->used(), 65u) << "forced past the budget's cap of 50";
  EXPECT_TRUE(exists(d.layout->entry_dir(unmarked)));
}

TEST(FwcacheOpen, RemovesEverythingButEntriesAndTheirMarkers) {
  Disk d;
  const std::string dir = d.layout->cache_dir();
  const std::string hex = session::checksum_hex(checksum_of(0xab));
  const std::string upper = "AB" + hex.substr(2);
  // Only this entry and its marker are valid. Everything else below must be removed: a marker that
  // fails to parse, a missing binary, an orphan marker, a staging directory, an uppercase name, a
  // stray file, a plain file or a link under an entry name, and incoming leftovers.
  d.complete(checksum_of(0xab), 5, std::chrono::seconds(1));
  // An incomplete entry: its marker is not valid.
  testing::write_file(d.layout->entry_binary_path(checksum_of(0xcd)), "bin");
  testing::write_file(d.layout->marker_path(checksum_of(0xcd)), R"({"bytes":"5"})");
  // An entry whose binary is missing.
  testing::write_file(d.layout->entry_dir(checksum_of(0xce)) + "/other", "x");
  testing::write_file(d.layout->marker_path(checksum_of(0xce)), encode_marker(1));
  // A marker whose entry is not there.
  testing::write_file(d.layout->marker_path(checksum_of(0xef)), encode_marker(1));
  fs::create_directories(dir + "/.partial-" + hex + "-12-3/sub");
  fs::create_directories(dir + "/" + upper);
  testing::write_file(dir + "/stray.txt", "x");
  testing::write_file(d.layout->entry_dir(checksum_of(0x11)), "a plain file under an entry name");
  fs::create_directories(d.tmp.sub("elsewhere"));
  fs::create_directory_symlink(d.tmp.sub("elsewhere"), d.layout->entry_dir(checksum_of(0x12)));
  testing::write_file(d.layout->incoming_dir() + "/99-1.part", "half an upload");
  fs::create_directories(d.layout->incoming_dir() + "/junk/deeper");

  auto cache = d.open();
  ASSERT_NE(cache, nullptr);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{hex, hex + ".complete"}));
  EXPECT_EQ(count_in(d.layout->incoming_dir()), 0u);
  // The link at an entry's name is removed, but its target directory stays.
  EXPECT_TRUE(exists(d.tmp.sub("elsewhere"))) << "a link is removed, never its target";
  EXPECT_EQ(cache->entries().size(), 1u);
}

TEST(FwcacheOpen, FailsWhenTheCacheDirectoryCannotBeListed) {
  Disk d;
  // A file at the cache path cannot be listed, so opening fails.
  testing::write_file(d.layout->cache_dir(), "in the way");
  auto cache =
      open_cache(d.tmp.path().string(), std::string(kEntry), d.limits, d.budget, {}, d.clock);
  EXPECT_FALSE(cache.has_value());

  Disk fresh;  // a first start has neither directory yet
  ASSERT_NE(fresh.open(), nullptr);
  EXPECT_TRUE(fs::is_directory(fresh.layout->cache_dir()));
  // On a first start both directories are created, and incoming is private to its owner (0700).
  EXPECT_EQ(stat_of(fresh.layout->incoming_dir()).st_mode & 0777, 0700u);
}

TEST(FwcacheOpen, ClaimsThePackagesOfSessionsWithoutExitRecord) {
  TempDir tmp;
  const std::string hex = session::checksum_hex(checksum_of(7));
  const std::string hex_ended = session::checksum_hex(checksum_of(8));
  auto session_with = [&](std::uint64_t id, std::string cwd, bool ended) {
    store::LoadedSession s;
    s.id = id;
    s.dir = tmp.sub(std::to_string(id));
    firmware::LaunchSpec spec;
    spec.cwd = std::move(cwd);
    EXPECT_TRUE(firmware::write_launch_spec(s.dir, spec).has_value());
    if (ended) s.exit = firmware::ExitRecord{};
    return s;
  };
  // Only session 1 claims a checksum: its cwd is the lowercase entry path, and it has no exit
  // record. Session 2 has ended, session 3 uses uppercase hex, and session 4's cwd is below the
  // entry.
  std::vector<store::LoadedSession> sessions = {
      session_with(1, "/data/fwcache/" + hex, false),
      session_with(2, "/data/fwcache/" + hex_ended, true),
      session_with(3, "/data/fwcache/" + upper_hex(hex), false),
      session_with(4, "/data/fwcache/" + hex + "/sub", false),
  };
  // A session with no launch spec on disk claims nothing, and it does not make the call fail.
  store::LoadedSession no_launch;
  no_launch.dir = tmp.sub("missing");
  sessions.push_back(no_launch);
  EXPECT_EQ(claimed_checksums(sessions), (std::set<Checksum>{checksum_of(7)}));
}

}  // namespace
}  // namespace gate::fwcache
