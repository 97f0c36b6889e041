/*
 * Tests the crash-bundle store. It covers how published directories are named and parsed, the JSON
 * index written beside each bundle, publishing from a staging directory, and retention by count
 * and by data budget. It also covers start-up cleanup and the session link that points back into
 * the store. Each fixture test opens a CrashStore over a fresh data/crashes directory with one
 * shared 10,000-byte budget, stages archives in the store's own staging directory, and publishes
 * them at times offset from kNoon so directory names are predictable. Log checks capture stderr,
 * so the fixture lowers the log threshold and restores it afterwards.
 */
#include "crashes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "log.h"
#include "test_util.h"

namespace gate::crashes {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::int64_t kNoon = 1'765'886'400'000;  // 2025-12-16T12:00:00Z

class CrashStoreTest : public ::testing::Test {
 protected:
  // The current maximum level is saved so TearDown can put it back. Info lets the <6>-prefixed
  // retention message checked below reach stderr.
  void SetUp() override {
    saved_level_ = log::max_level_for_test();
    log::set_max_level(log::Level::Info);
  }
  void TearDown() override { log::set_max_level(saved_level_); }

  // Stages a bundle with one archive of `size` bytes, as the builder does.
  std::pair<std::string, BundleSet> stage(CrashStore& store, std::size_t size) {
    // The archive holds `size` 'z' bytes. Its BundleFile records that size as bytes and three
    // times it as digit_sum, a value the tests only compare after a round trip. The lite view is
    // left empty.
    std::string staging = store.staging_dir();
    std::string archive = staging + "/core_dump_x.tar.gz";
    testing::write_file(archive, std::string(size, 'z'));
    return {staging, BundleSet{BundleFile{archive, "core_dump_x.tar.gz", size, size * 3}, {}}};
  }

  testing::TempDir tmp_;
  // Members initialise in declaration order, so crashes_ can be derived from tmp_, which is
  // declared above it.
  std::string crashes_ = tmp_.sub("data/crashes");
  // At 10,000 bytes the budget is far above the few hundred bytes any test reserves from it, so
  // reservations here never fail for lack of room.
  std::shared_ptr<budget::Budget> budget_ = std::make_shared<budget::Budget>(10'000);
  log::Level saved_level_ = log::Level::Warn;
};

TEST(CrashNames, PublishedDirectoryNameIsUtcStampAndSession) {
  // The 5,999 ms past kNoon are truncated to 5 whole seconds in the stamp, and the session id
  // follows a hyphen. An epoch of 0 gives the all-zero time of day.
  EXPECT_EQ(bundle_dir_name(kNoon + 5'999, "7"), "20251216T120005-7");
  EXPECT_EQ(bundle_dir_name(0, "12"), "19700101T000000-12");
}

TEST_F(CrashStoreTest, PublishSealsRenamesLinksAndKeepsTheNewest) {
  // The store keeps at most 2 bundles, so the third publish below must retire the first.
  auto store = CrashStore::open(crashes_, 2, budget_);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  std::vector<std::string> published;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    std::string session_dir = tmp_.sub("run/sessions/" + std::to_string(i + 1));
    fs::create_directories(session_dir);
    auto [staging, set] = stage(**store, 100);
    // Each publish hands over a 100-byte reservation. After the oldest bundle is deleted its 100
    // bytes are released, which leaves 200 in use.
    auto reservation = budget::reserve(budget_, 100);
    ASSERT_TRUE(reservation.has_value());
    // Timestamps step by 1000 ms, so each bundle gets a distinct directory name one second apart.
    auto handle = (*store)->publish(staging, set, std::to_string(i + 1), session_dir,
                                    std::move(*reservation), kNoon + i * 1000);
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    published.push_back(handle->dir);
    // The staging directory is gone after a successful publish, and the archive now lives under
    // handle->dir.
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(handle->set.full.path, handle->dir + "/core_dump_x.tar.gz");
    EXPECT_TRUE(fs::exists(handle->set.full.path));
    // The session's crash_bundle file holds only the bare directory name, not a path.
    EXPECT_EQ(testing::read_file(session_dir + "/crash_bundle"),
              fs::path(handle->dir).filename().string());
    // The index on disk names the published files, so a restarted gate finds them.
    auto on_disk = decode_bundle_set(*testing::read_file(handle->dir + "/bundle.json"));
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(*on_disk, handle->set);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("<6>vantic_gate::crashes: crashes: deleting " + published[0] +
                             ", beyond the 2 bundles kept\n"));
  EXPECT_FALSE(fs::exists(published[0]));
  // published() lists the surviving bundles oldest first.
  EXPECT_THAT((*store)->published(), ::testing::ElementsAre(published[1], published[2]));
  EXPECT_EQ(budget_->used(), 200u) << "the deleted bundle's bytes went back";
}

TEST(CrashNames, OnlyPublishedDirectoryNamesParse) {
  struct Case {
    const char* name;
    std::string_view dir;
    std::optional<DirNameParts> want;
  } cases[] = {
      {"published", "20251216T120005-7", DirNameParts{kNoon + 5'000, 7}},
      {"epoch", "19700101T000000-12", DirNameParts{0, 12}},
      {"staging", ".partial-12-0", std::nullopt},
      {"no id", "20251216T120005-", std::nullopt},
      {"id not decimal", "20251216T120005-7x", std::nullopt},
      {"no T", "20251216X120005-7", std::nullopt},
      {"letter in the stamp", "2025121aT120005-7", std::nullopt},
      {"parent", "..", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each malformed name yields nullopt rather than a partial result.
    EXPECT_EQ(parse_bundle_dir_name(c.dir), c.want);
  }
}

// The listing follows retention and survives a restart; a name is only ever
// looked up in it.
TEST_F(CrashStoreTest, KeptBundlesAreListedNewestFirstAndFoundByName) {
  auto store = CrashStore::open(crashes_, 2, budget_);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  for (int i = 0; i < 3; ++i) {
    std::string session_dir = tmp_.sub("run/sessions/" + std::to_string(i + 1));
    fs::create_directories(session_dir);
    // Sizes 100, 101 and 102 let the kept entries be told apart by their byte counts.
    auto [staging, set] = stage(**store, 100 + i);
    // Only the recorded name changes; the file on disk is still core_dump_x.tar.gz.
    set.full.name = "core_dump_" + std::to_string(i + 1) + ".tar.gz";
    auto handle = (*store)->publish(staging, set, std::to_string(i + 1), session_dir,
                                    budget::Reservation(), kNoon + i * 1000);
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
  }
  // kept() lists newest first, the opposite order to published().
  const std::vector<KeptBundle> kept = (*store)->kept();
  ASSERT_EQ(kept.size(), 2u) << "the oldest was retired";
  EXPECT_EQ(kept[0].full.name, "core_dump_3.tar.gz");
  // The published parts come from the directory name: kNoon + 2000 and session id 3.
  EXPECT_EQ(kept[0].published, (DirNameParts{kNoon + 2000, 3}));
  EXPECT_EQ(kept[0].full.bytes, 102u);
  EXPECT_EQ(kept[1].full.name, "core_dump_2.tar.gz");

  // find matches the recorded name of a kept bundle.
  EXPECT_EQ((*store)->find("core_dump_2.tar.gz"), kept[1]);
  // A retired bundle's name, an empty string, "..", a directory name and a relative path all miss,
  // so lookup never resolves anything outside the kept listing.
  for (std::string_view other : {"core_dump_1.tar.gz", "", "..", "20251216T120002-3",
                                 "../crashes/20251216T120002-3/core_dump_3.tar.gz"}) {
    EXPECT_FALSE((*store)->find(other).has_value()) << other;
  }

  // Releasing the first store before reopening means the second listing is rebuilt from disk
  // alone.
  store->reset();
  auto reopened = CrashStore::open(crashes_, 2, budget_);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->kept(), kept);
}

TEST_F(CrashStoreTest, BundleJsonHasTheExactForm) {
  // digit_sum is set independently of bytes here, which shows it is carried through as written.
  BundleSet set{BundleFile{"/d/c/full.tar.gz", "full.tar.gz", 10, 25},
                BundleFile{"/d/c/lite-full.tar.gz", "lite-full.tar.gz", 4, 9}};
  EXPECT_EQ(encode_bundle_set(set),
            "{\n"
            "  \"full\": {\n"
            "    \"path\": \"/d/c/full.tar.gz\",\n"
            "    \"name\": \"full.tar.gz\",\n"
            "    \"bytes\": 10,\n"
            "    \"digit_sum\": 25\n"
            "  },\n"
            "  \"lite\": {\n"
            "    \"path\": \"/d/c/lite-full.tar.gz\",\n"
            "    \"name\": \"lite-full.tar.gz\",\n"
            "    \"bytes\": 4,\n"
            "    \"digit_sum\": 9\n"
            "  }\n"
            "}");
  // Without a lite view the key is still written, with the value null.
  set.lite.reset();
  EXPECT_THAT(encode_bundle_set(set), ::testing::EndsWith("  },\n  \"lite\": null\n}"));
  // The null form decodes back to an empty lite, so the round trip is exact.
  auto back = decode_bundle_set(encode_bundle_set(set));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, set);
}

TEST_F(CrashStoreTest, FailedPublishRemovesStagingAndReleasesBytes) {
  auto store = CrashStore::open(crashes_, 2, budget_);
  ASSERT_TRUE(store.has_value());
  // With no staging directory, publish fails before any rename. Only the cleanup of the
  // reservation is under test.
  std::string staging = (*store)->staging_dir();  // never created: sealing fails
  auto reservation = budget::reserve(budget_, 300);
  ASSERT_TRUE(reservation.has_value());
  auto handle = (*store)->publish(staging, BundleSet{}, "4", tmp_.sub("run/sessions/4"),
                                  std::move(*reservation), kNoon);
  EXPECT_FALSE(handle.has_value());
  // The 300 reserved bytes are returned on failure, so nothing stays counted.
  EXPECT_EQ(budget_->used(), 0u);
  EXPECT_TRUE((*store)->published().empty());
}

TEST_F(CrashStoreTest, OpenRemovesUnsealedAndKeepsNewestThatFit) {
  // A sealed bundle is a correctly named directory containing bundle.json. The "{}" index adds two
  // bytes to each bundle's size.
  auto make_bundle = [&](const std::string& name, std::size_t size) {
    testing::write_file(crashes_ + "/" + name + "/core.tar.gz", std::string(size, 'c'));
    testing::write_file(crashes_ + "/" + name + "/bundle.json", "{}");
  };
  make_bundle("20251216T100000-1", 100);
  make_bundle("20251216T110000-2", 100);
  make_bundle("20251216T120000-3", 100);
  make_bundle("20251216T130000-4", 5000);  // newest, larger than the budget below
  // A staging directory, a well-named directory with no bundle.json, and a stray file are all
  // removed as never sealed.
  testing::write_file(crashes_ + "/.partial-99-0/core.tar.gz", "x");
  testing::write_file(crashes_ + "/20251216T140000-5/core.tar.gz", "unsealed");
  testing::write_file(crashes_ + "/stray-file", "x");

  // With 1000 bytes, the newest bundle (5000 plus its 2-byte index) cannot fit and is removed. The
  // next two fit at 102 bytes each, and the count limit of 2 then removes the oldest.
  auto small = std::make_shared<budget::Budget>(1000);
  ::testing::internal::CaptureStderr();
  auto store = CrashStore::open(crashes_, 2, small);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store.has_value());
  EXPECT_THAT((*store)->published(), ::testing::ElementsAre(crashes_ + "/20251216T110000-2",
                                                            crashes_ + "/20251216T120000-3"));
  EXPECT_EQ(small->used(), 200u + 2 * 2);  // archives plus their two-byte indexes
  for (const char* gone : {".partial-99-0", "20251216T140000-5", "stray-file"}) {
    EXPECT_FALSE(fs::exists(crashes_ + "/" + gone)) << gone;
    EXPECT_THAT(
        log, HasSubstr("crashes: removing " + crashes_ + "/" + gone + ", which was never sealed"));
  }
  for (const char* gone : {"20251216T130000-4", "20251216T100000-1"}) {
    EXPECT_FALSE(fs::exists(crashes_ + "/" + gone)) << gone;
    EXPECT_THAT(log, HasSubstr("crashes: removing " + crashes_ + "/" + gone +
                               ", beyond the 2 bundles kept or the data budget"));
  }
}

// Keeping just one bundle makes the second publish retire the first.
TEST_F(CrashStoreTest, LiteViewIsPublishedDeletedAndCountedWithItsBundle) {
  auto store = CrashStore::open(crashes_, 1, budget_);
  ASSERT_TRUE(store.has_value());
  std::vector<std::string> dirs;
  for (int i = 0; i < 2; ++i) {
    auto [staging, set] = stage(**store, 100);
    const std::string lite = staging + "/lite-core_dump_x.tar.gz";
    // The lite archive sits in the same staging directory, so it moves with the bundle.
    testing::write_file(lite, std::string(40, 'l'));
    set.lite = BundleFile{lite, "lite-core_dump_x.tar.gz", 40, 80};
    // The reservation covers both archives: 100 + 40 = 140.
    auto reservation = budget::reserve(budget_, 140);
    ASSERT_TRUE(reservation.has_value());
    auto handle = (*store)->publish(staging, set, "5", tmp_.sub("run/sessions/5"),
                                    std::move(*reservation), kNoon + i * 1000);
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    ASSERT_TRUE(handle->set.lite.has_value());
    EXPECT_EQ(handle->set.lite->path, handle->dir + "/lite-core_dump_x.tar.gz");
    EXPECT_TRUE(fs::exists(handle->set.lite->path));
    dirs.push_back(handle->dir);
  }
  // Retention deletes the older bundle whole, its lite view included.
  EXPECT_FALSE(fs::exists(dirs[0]));
  // Only the surviving bundle's 140 reserved bytes stay counted. bundle.json is not part of the
  // reservation.
  EXPECT_EQ(budget_->used(), 140u);
  store->reset();

  // At start-up the lite view counts against the budget with its bundle.
  const std::uint64_t index = fs::file_size(dirs[1] + "/bundle.json");
  // The first budget is exactly archive + lite + index. The second is one byte short of that, so
  // the bundle must be dropped whole.
  for (std::uint64_t max : {140 + index, 100 + index + 39}) {
    auto budget = std::make_shared<budget::Budget>(max);
    // Removal warnings are silenced for the reopen loop.
    testing::LevelGuard quiet(log::Level::Error);
    auto reopened = CrashStore::open(crashes_, 1, budget);
    ASSERT_TRUE(reopened.has_value());
    const bool fits = max == 140 + index;
    EXPECT_EQ((*reopened)->published().size(), fits ? 1u : 0u) << max;
    // When the bundle fits, usage equals the budget exactly, which shows the lite view and the
    // index were both counted.
    EXPECT_EQ(budget->used(), fits ? max : 0u);
  }
}

TEST_F(CrashStoreTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  // A regular file at data prevents data/crashes from being created.
  testing::write_file(tmp_.sub("data"), "a file where a directory belongs");
  EXPECT_FALSE(CrashStore::open(crashes_, 2, budget_).has_value());
}

TEST_F(CrashStoreTest, SessionLinkIsReadBackAndNeverLeavesTheStore) {
  auto store = CrashStore::open(crashes_, 2, budget_);
  ASSERT_TRUE(store.has_value());
  std::string session_dir = tmp_.sub("run/sessions/3");
  fs::create_directories(session_dir);
  auto [staging, set] = stage(**store, 10);
  auto handle = (*store)->publish(staging, set, "3", session_dir, budget::Reservation(), kNoon);
  ASSERT_TRUE(handle.has_value());
  // The link is read by name and resolved under crashes_, giving back the same directory and
  // decoded set.
  auto back = read_session_bundle(session_dir, crashes_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->dir, handle->dir);
  EXPECT_EQ(back->set, handle->set);

  // A relative escape, the parent entry, an empty name and a staging name are each rejected, so
  // the link can only name a published bundle in the store.
  for (const char* bad : {"../crashes/x", "..", "", ".partial-1-0"}) {
    SCOPED_TRACE(bad);
    testing::write_file(session_dir + "/crash_bundle", bad);
    EXPECT_FALSE(read_session_bundle(session_dir, crashes_).has_value());
  }
}

}  // namespace
}  // namespace gate::crashes
