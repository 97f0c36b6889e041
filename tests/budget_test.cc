/*
 * Checks the byte budget: reservations against a cap and an optional free-space guard, forced
 * reservations that ignore both, reservations that evict other holders until they fit, concurrent
 * use, and sharing one budget per file system. A Reservation returns its bytes when it is shrunk,
 * moved from, reset or destroyed, so each test checks used() after each of these.
 */
#include "budget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_util.h"

namespace gate::budget {
namespace {

// A probe whose answer the test sets.
struct FakeDisk {
  // Shared so the probe lambda and the test see the same value; the test sets the free space after
  // the probe is built. nullopt stands for a file system that cannot be read.
  std::shared_ptr<std::optional<std::uint64_t>> free =
      std::make_shared<std::optional<std::uint64_t>>();
  FreeProbe probe() const {
    return [f = free] { return *f; };
  }
};

// The guard allows free minus min_free more bytes. With free 600 and min_free 500 it allows 100,
// so 101 fails with NoRoom{101, 100}. With free 400 nothing fits, an unreadable probe leaves only
// the cap, and reserve_unchecked skips the disk check.
TEST(Budget, ReserveAppliesCapAndFreeSpaceGuard) {
  struct Case {
    const char* name;
    std::uint64_t max;
    std::uint64_t used;
    std::optional<std::uint64_t> free;  // nothing: probe cannot read the file system
    std::uint64_t min_free;
    bool guarded;
    std::uint64_t n;
    std::optional<NoRoom> want;  // nothing: success
  };
  const Case cases[] = {
      {"zero bytes fit a full budget", 100, 100, std::nullopt, 0, true, 0, std::nullopt},
      {"one byte over a full budget", 100, 100, std::nullopt, 0, true, 1, NoRoom{1, 0}},
      {"guard limits below the cap", 1000, 0, 600, 500, true, 101, NoRoom{101, 100}},
      {"guard allows exactly the margin", 1000, 0, 600, 500, true, 100, std::nullopt},
      {"unguarded ignores the disk", 1000, 0, 600, 500, false, 101, std::nullopt},
      {"disk below min_free refuses everything", 1000, 0, 400, 500, true, 1, NoRoom{1, 0}},
      {"unreadable disk leaves the cap", 1000, 0, std::nullopt, 500, true, 1000, std::nullopt},
      {"unreadable disk still caps", 1000, 0, std::nullopt, 500, true, 1001, NoRoom{1001, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisk disk;
    *disk.free = c.free;
    auto b = std::make_shared<Budget>(c.max, disk.probe(), c.min_free);
    // A forced reservation fills the budget to the case's used level whatever the limits, and held
    // keeps it until the iteration ends.
    Reservation held = force_reserve(b, c.used);
    auto r = c.guarded ? reserve(b, c.n) : reserve_unchecked(b, c.n);
    if (c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.want);
      EXPECT_EQ(b->used(), c.used) << "a failed reservation changes nothing";
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(b->used(), c.used + c.n);
    }
  }
}

// Shrinking to 120 gives back 180, and a larger target is ignored. A move leaves the source
// holding 0 without releasing anything, and the moved-to object frees its 120 bytes at the end of
// the scope. release() clamps at zero.
TEST(Budget, ReservationsGiveBackExactlyWhatTheyHold) {
  auto b = std::make_shared<Budget>(1000);
  {
    auto r = reserve(b, 300);
    ASSERT_TRUE(r.has_value());
    r->shrink(120);
    EXPECT_EQ(b->used(), 120u);
    r->shrink(500);  // larger count changes nothing
    EXPECT_EQ(r->bytes(), 120u);
    Reservation moved = std::move(*r);
    EXPECT_EQ(r->bytes(), 0u);
    EXPECT_EQ(b->used(), 120u);
  }
  EXPECT_EQ(b->used(), 0u);

  b->release(50);  // more than used
  EXPECT_EQ(b->used(), 0u);
}

// The forced 150 bytes exceed the cap of 100, and a new request sees 0 available rather than a
// negative amount.
TEST(Budget, ForcedBytesBlockUntilDropped) {
  auto b = std::make_shared<Budget>(100);
  Reservation forced = force_reserve(b, 150);
  EXPECT_EQ(b->used(), 150u);
  EXPECT_EQ(reserve(b, 1).error(), (NoRoom{1, 0}));
  forced.reset();
  EXPECT_TRUE(reserve(b, 100).has_value());
}

// Worked example: 90 used, asking 60 is 50 short, one eviction leaves 60 used and 20 short, and a
// second leaves 30, so it fits at 90. Asking 80 with 90 used is 70 short; one eviction makes it 40
// short, and the evictor then has nothing left, giving NoRoom{80, 40}.
TEST(Budget, GrowEvictsUntilTheRequestFitsOrNothingIsLeft) {
  auto b = std::make_shared<Budget>(100);
  // Three idle cache entries of 30 bytes each fill most of the budget.
  std::vector<Reservation> entries;
  for (int i = 0; i < 3; ++i) entries.push_back(force_reserve(b, 30));
  std::vector<std::uint64_t> asked;
  EvictFn evict_one = [&](std::uint64_t missing) {
    asked.push_back(missing);
    if (entries.empty()) return false;
    entries.pop_back();
    return true;
  };

  auto r = reserve_with_eviction(b, 60, evict_one);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bytes(), 60u);
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{50, 20}));
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(b->used(), 90u);

  asked.clear();
  auto too_big = reserve_with_eviction(b, 80, evict_one);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), (NoRoom{80, 40}));
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{70, 40}));
  EXPECT_EQ(b->used(), 60u) << "the failed grow holds nothing";
}

// Each thread reserves 7 bytes, shrinks to 3, and releases them when r is destroyed. used() must
// never pass max() at any point, and it ends at zero.
TEST(Budget, ConcurrentReservationsNeverPassTheCap) {
  auto b = std::make_shared<Budget>(1000);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto r = reserve(b, 7);
        if (b->used() > b->max()) over = true;
        if (r) r->shrink(3);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(b->used(), 0u);
}

// A data directory on the same file system as the runtime one gets the runtime budget and its cap
// of 500. A data directory that cannot be examined gets its own budget with the data cap of 1000.
TEST(Budget, OneFileSystemSharesOneBudget) {
  testing::TempDir dir;
  std::string runtime = dir.sub("run");
  std::string data = dir.sub("run/data");
  ::mkdir(runtime.c_str(), 0700);
  ::mkdir(data.c_str(), 0700);
  Budgets shared = make_budgets(runtime, data, 500, 1000, 10);
  EXPECT_EQ(shared.runtime, shared.data);
  EXPECT_EQ(shared.data->max(), 500u);

  Budgets split = make_budgets(runtime, dir.sub("missing"), 500, 1000, 10);
  EXPECT_NE(split.runtime, split.data);
  EXPECT_EQ(split.data->max(), 1000u);
  // The missing directory cannot be probed, so only the cap applies.
  EXPECT_TRUE(reserve(split.data, 1000).has_value());
}

// A missing path and a path with an embedded NUL (6 bytes, which no C call can take) have unknown
// free space; the root directory has a known one.
TEST(Budget, FreeBytesOfAnUnreadablePathIsUnknown) {
  EXPECT_FALSE(free_bytes("/nonexistent/gate/path").has_value());
  EXPECT_FALSE(free_bytes(std::string("/tmp\0x", 6)).has_value());
  EXPECT_TRUE(free_bytes("/").has_value());
}

}  // namespace
}  // namespace gate::budget
