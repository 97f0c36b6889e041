/*
 * Tests that run_extraction turns a staged upload into a published cache entry, or fails and
 * leaves nothing behind. ExtractFixture builds a PackageCache over tmp/"data", writes a source
 * tree, packs it with the host's tar, and stages the archive through receive_package. job() then
 * wraps the staged file in an Extraction that run_extraction consumes. Stub tar scripts placed
 * first on the PATH stand in for tar failures, signals, time limits and cancellation. Each test
 * then checks the entry and its marker, the lease counts and the budget, and that no
 * kPartialPrefix directories or incoming files survive.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fwcache.h"
#include "test_util.h"

namespace gate::fwcache {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Name of the entry binary given to the cache; the failure cases show it must be a regular file at
// the archive root (one in a subdirectory, or a directory of that name, gives EntryMissing).
constexpr std::string_view kEntry = "fw_main";

// Views the string's characters as bytes without copying, so the string must outlive every read of
// the span, as the MemorySource calls below ensure.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Counts the staging directories left in dir; the error_code overload turns an unlistable or
// missing directory into an empty walk, so it counts zero.
std::size_t partial_dirs(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(kPartialPrefix)) ++n;
  }
  return n;
}

// A data directory, a cache over it, and packages built with the real tar.
struct ExtractFixture {
  // cache's initializer reads tmp, budget and clock, which are declared above cache and so are
  // built first; moving cache above them would hand it unbuilt members.
  explicit ExtractFixture(Limits l = limits())
      : cache(std::make_shared<PackageCache>(tmp.sub("data"), std::string(kEntry), l, budget,
                                             clock)) {}

  // 1 MiB per package and per extraction, 100 unpacked entries, 3 cache entries and 4 MiB of
  // cache; the 16 MiB budget never binds before these limits do.
  static Limits limits() {
    Limits l;
    l.max_package_bytes = 1 << 20;
    l.extract_max_bytes = 1 << 20;
    l.extract_max_entries = 100;
    l.cache_max_entries = 3;
    l.cache_max_bytes = 1 << 22;
    return l;
  }

  // The tar archive of the tree under tmp/"src-{name}", whose files the test wrote.
  std::string archive(const std::string& name) {
    // The tree must exist even when the test wrote no files, or tar -C would fail.
    const std::string src = tmp.sub("src-" + name);
    fs::create_directories(src);
    const std::string out = tmp.sub(name + ".tar");
    ops::Command tar = ops::board_command(host, "tar");
    // "-C src ." stores the tree's contents relative to its root, so kEntry lands at the archive's
    // top level.
    tar.args = {"cf", out, "-C", src, "."};
    auto run = ops::run_command(tar, std::chrono::seconds(30), {}, {});
    // A failed tar records a test failure but still returns the file's contents, or an empty
    // string if there is no file.
    EXPECT_TRUE(run.has_value() && run->code == 0) << "tar cf " << src;
    return testing::read_file(out).value_or("");
  }

  std::string src(const std::string& name, std::string_view relative) {
    return tmp.sub("src-" + name) + "/" + std::string(relative);
  }

  // Stages `bytes` as an upload; the checksum and the staged file.
  std::pair<Checksum, std::unique_ptr<session::StagedPackage>> stage(const std::string& bytes) {
    // Session id "1", no declared size and no abandonment check; on failure the pair is empty, so
    // job() builds an Extraction with a null staged file.
    MemorySource source(as_bytes(bytes));
    auto up = receive_package(*cache, "1", source, std::nullopt, {});
    EXPECT_TRUE(up.has_value()) << (up ? "" : up.error());
    if (!up) return {};
    return {up->checksum, std::move(up->file)};
  }

  // The Extraction keeps the pointer to commands, so a caller's context must outlive
  // run_extraction; the tests keep their stubs as locals for that long.
  Extraction job(const std::string& bytes, const ops::CommandContext* commands = nullptr) {
    auto [checksum, file] = stage(bytes);
    Extraction j;
    j.staged = std::move(file);
    j.checksum = checksum;
    j.cancel = session::make_cancel_flag();
    j.commands = commands != nullptr ? commands : &host;
    return j;
  }

  // A stub `tar` first on the PATH.
  ops::CommandContext stub_tar(std::string_view script) {
    // The stubs read their fourth argument as the staging directory, as the cancel test's comment
    // says; owner_all makes the script executable.
    const std::string bin = tmp.sub("bin");
    testing::write_file(bin + "/tar", "#!/bin/sh\n" + std::string(script));
    fs::permissions(bin + "/tar", fs::perms::owner_all);
    // The stub's bin directory comes first on PATH; FIFO and LOG give the scripts fixed paths for
    // reporting and logging.
    return ops::make_context(
        {"PATH=" + bin + ":/usr/bin:/bin", "FIFO=" + tmp.sub("fifo"), "LOG=" + tmp.sub("tar.log")},
        "");
  }

  TempDir tmp;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<budget::Budget> budget = std::make_shared<budget::Budget>(1 << 24);
  std::shared_ptr<PackageCache> cache;
  ops::CommandContext host = ops::current_context();
};

TEST(FwcacheExtract, PublishesTheEntryWithItsMarkerAndLeasesIt) {
  ExtractFixture f;
  testing::write_file(f.src("ok", kEntry), "#!/bin/sh\n");
  testing::write_file(f.src("ok", "resources/model.bin"), std::string(1000, 'm'));
  testing::write_file(f.src("ok", "scripts/setup.sh"), "if [ -e /old/board ]; then :; fi\n");
  const std::string bytes = f.archive("ok");
  Extraction job = f.job(bytes);
  const Checksum checksum = job.checksum;
  // Applied only to scripts inside the published tree; the checks below see the rewritten
  // setup.sh.
  job.rewrite = pkgscripts::ScriptRule{"[ -e /old/board ]", "[ -e /new/board ]"};

  auto got = run_extraction(*f.cache, std::move(job));
  ASSERT_TRUE(got.has_value()) << log_form(got.error());
  const std::string entry = f.cache->entry_dir(checksum);
  EXPECT_EQ((*got)->entry_dir(), entry);
  const Measure m = measure(entry);
  // measure counts directories as well as files: three files and two directories give 5.
  EXPECT_EQ(m.entries, 5u);  // fw_main, resources, model.bin, scripts, setup.sh
  EXPECT_EQ(testing::read_file(f.cache->marker_path(checksum)), encode_marker(m.bytes));
  EXPECT_EQ(testing::read_file(entry + "/scripts/setup.sh"), "if [ -e /new/board ]; then :; fi\n");
  auto view = f.cache->entries().at(checksum);
  EXPECT_EQ(view.users, 1u);
  EXPECT_EQ(view.bytes, m.bytes);
  // The upload reserved the archive's size and the extraction reserved up to 1 MiB; after
  // publication only the entry's measured bytes are still held.
  EXPECT_EQ(f.budget->used(), m.bytes) << "the upload's and the extraction's excess are given back";
  EXPECT_EQ(partial_dirs(f.cache->cache_dir()), 0u);
  EXPECT_TRUE(fs::is_empty(f.cache->incoming_dir()));

  // The lease is the only user; dropping it leaves the entry indexed but idle.
  got->reset();
  EXPECT_EQ(f.cache->entries().at(checksum).users, 0u);
}

TEST(FwcacheExtract, ScriptsLinkedOutsideThePackageAreNotRewritten) {
  ExtractFixture f;
  const std::string outside = f.tmp.sub("outside");
  testing::write_file(outside + "/boot.sh", "if [ -e /old/board ]; then :; fi\n");
  testing::write_file(f.src("linked", kEntry), "#!/bin/sh\n");
  // scripts is a link that points out of the package; it must stay a link after extraction, and
  // the file it reaches must not be rewritten.
  fs::create_symlink(outside, f.src("linked", "scripts"));
  Extraction job = f.job(f.archive("linked"));
  const Checksum checksum = job.checksum;
  job.rewrite = pkgscripts::ScriptRule{"[ -e /old/board ]", "[ -e /new/board ]"};

  auto got = run_extraction(*f.cache, std::move(job));
  ASSERT_TRUE(got.has_value()) << log_form(got.error());
  EXPECT_TRUE(fs::is_symlink(f.cache->entry_dir(checksum) + "/scripts"));
  EXPECT_EQ(testing::read_file(outside + "/boot.sh"), "if [ -e /old/board ]; then :; fi\n");
}

TEST(FwcacheExtract, ArchivesThatFailTheirChecks) {
  struct Case {
    const char* name;
    std::function<void(ExtractFixture&, const std::string&)> build;
    std::uint64_t max_entries;
    std::uint64_t max_bytes;
    std::optional<ExtractError> want;  // nothing: success
  };
  // entry_and(n) writes kEntry plus n empty files r0..r(n-1), so the tree has n+1 entries (the
  // archive root is not counted, as the limit cases show).
  const auto entry_and = [](int extra) {
    return [extra](ExtractFixture& f, const std::string& n) {
      testing::write_file(f.src(n, kEntry), "bin");
      for (int i = 0; i < extra; ++i) testing::write_file(f.src(n, "r" + std::to_string(i)), "");
    };
  };
  // Worked limits: entry_and(4) makes 5 entries against a limit of 5 and passes, while
  // entry_and(5) makes 6 and fails; a link adds one entry but no bytes, so kEntry's 3 bytes plus a
  // link fit limits of 2 entries and 3 bytes; 40 bytes across 10 entries breaks both limits, and
  // the error reports bytes, so bytes are checked first.
  const Case cases[] = {
      {"entry only in a subdirectory",
       [](ExtractFixture& f, const std::string& n) {
         testing::write_file(f.src(n, "sub/fw_main"), "bin");
       },
       100, 1 << 20, ExtractError{ExtractFailure::EntryMissing, {}}},
      {"entry is a directory",
       [](ExtractFixture& f, const std::string& n) {
         fs::create_directories(f.src(n, "fw_main/x"));
       },
       100, 1 << 20, ExtractError{ExtractFailure::EntryMissing, {}}},
      {"exactly the entry limit", entry_and(4), 5, 1 << 20, std::nullopt},
      {"one entry past the limit", entry_and(5), 5, 1 << 20,
       ExtractError{ExtractFailure::BadPackage,
                    "FWP could not be extracted: at least 6 files unpacked, the limit is 5"}},
      {"a link is one entry without bytes",
       [](ExtractFixture& f, const std::string& n) {
         testing::write_file(f.src(n, kEntry), "bin");
         fs::create_symlink("/usr/bin/env", f.src(n, "link"));
       },
       2, 3, std::nullopt},
      {"bytes past the limit, tested before entries",
       [](ExtractFixture& f, const std::string& n) {
         testing::write_file(f.src(n, kEntry), std::string(40, 'b'));
         for (int i = 0; i < 9; ++i) testing::write_file(f.src(n, "r" + std::to_string(i)), "");
       },
       5, 39,
       ExtractError{ExtractFailure::BadPackage,
                    "FWP could not be extracted: at least 40 bytes unpacked, the limit is 39"}},
  };
  // Each case gets a fresh fixture with its own limits; every failed case must leave an empty
  // index and a budget at zero, and no case may leave staging or incoming files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits l = ExtractFixture::limits();
    l.extract_max_entries = c.max_entries;
    l.extract_max_bytes = c.max_bytes;
    ExtractFixture f(l);
    c.build(f, "pkg");
    auto got = run_extraction(*f.cache, f.job(f.archive("pkg")));
    if (c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want);
      EXPECT_TRUE(f.cache->entries().empty());
      EXPECT_EQ(f.budget->used(), 0u);
    } else {
      ASSERT_TRUE(got.has_value()) << log_form(got.error());
    }
    EXPECT_EQ(partial_dirs(f.cache->cache_dir()), 0u);
    EXPECT_TRUE(fs::is_empty(f.cache->incoming_dir()));
  }
}

// Each failure is reported with how tar ended: Some(code) for an exit status, None for death by a
// signal. Exit 3 fails even after the stub wrote kEntry, and the 1500 ms limit shows up as "1 s"
// in the message.
TEST(FwcacheExtract, TarFailuresNameHowTarEnded) {
  struct Case {
    const char* name;
    std::optional<std::string> stub;  // nothing: the real tar on bytes that are no archive
    std::chrono::milliseconds timeout;
    std::string want;
  };
  const Case cases[] = {
      {"not an archive", std::nullopt, std::chrono::seconds(30),
       "FWP could not be extracted: tar exited with Some(2)"},
      {"killed by a signal", "kill -KILL $$\n", std::chrono::seconds(30),
       "FWP could not be extracted: tar exited with None"},
      {"exit 3 after unpacking", "touch \"$4/fw_main\"; exit 3\n", std::chrono::seconds(30),
       "FWP could not be extracted: tar exited with Some(3)"},
      {"time limit", "exec sleep 30\n", std::chrono::milliseconds(1500),
       "FWP could not be extracted: tar did not finish within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits l = ExtractFixture::limits();
    l.extract_timeout = c.timeout;
    ExtractFixture f(l);
    // The stub context is a local that outlives run_extraction, because the job keeps only a
    // pointer to it.
    ops::CommandContext stub = c.stub ? f.stub_tar(*c.stub) : f.host;
    ops::RunTiming timing;
    // Polls every 50 ms, so the kill and timeout cases end well within the 1500 ms limit.
    timing.check_every = std::chrono::milliseconds(50);
    Extraction job = f.job("this is not a tar archive", &stub);
    job.timing = timing;
    auto got = run_extraction(*f.cache, std::move(job));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (ExtractError{ExtractFailure::BadPackage, c.want}));
    EXPECT_EQ(partial_dirs(f.cache->cache_dir()), 0u);
    EXPECT_EQ(f.budget->used(), 0u);
  }

  ExtractFixture f;
  // PATH names an empty directory, so tar cannot be found and the error carries the reason it did
  // not start.
  const auto nowhere = ops::make_context({"PATH=" + f.tmp.sub("empty")}, "");
  auto got = run_extraction(*f.cache, f.job("x", &nowhere));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().detail.starts_with("FWP could not be extracted: tar did not start: "))
      << got.error().detail;
}

TEST(FwcacheExtract, CancelStopsTarAndRemovesTheStagingDirectory) {
  ExtractFixture f;
  // The fifo must exist before the stub runs; the stub's write then blocks until this thread opens
  // it for reading.
  ASSERT_EQ(::mkfifo(f.tmp.sub("fifo").c_str(), 0600), 0);
  // The stub writes into the staging directory, then reports and blocks.
  const auto stub = f.stub_tar("touch \"$4/half\"\necho started > \"$FIFO\"\nexec sleep 30\n");
  Extraction job = f.job("package", &stub);
  // The flag is copied before job is moved into the worker, so this thread can still set it.
  session::CancelFlag cancel = job.cancel;

  // The optional stays empty until the worker assigns the result, so the checks below can tell
  // whether the worker finished.
  std::optional<std::expected<std::unique_ptr<session::PackageLease>, ExtractError>> got;
  std::thread worker([&] { got.emplace(run_extraction(*f.cache, std::move(job))); });
  {
    std::ifstream fifo(f.tmp.sub("fifo"));  // returns once the stub runs
    std::string line;
    std::getline(fifo, line);
    EXPECT_EQ(line, "started");
  }
  // Exactly one staging directory exists while tar is blocked; the cancel must stop tar and remove
  // it.
  EXPECT_EQ(partial_dirs(f.cache->cache_dir()), 1u);
  cancel->store(true);
  worker.join();

  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().kind, ExtractFailure::Cancelled);
  EXPECT_EQ(host_text(got->error()), "Gate cannot take the request: the extraction was cancelled");
  EXPECT_EQ(partial_dirs(f.cache->cache_dir()), 0u);
  EXPECT_TRUE(fs::is_empty(f.cache->incoming_dir()));
  EXPECT_EQ(f.budget->used(), 0u);
}

TEST(FwcacheExtract, CachedOrLeasedPackagesNeverRunTar) {
  ExtractFixture f;
  // The stub logs each run and fails, so any tar run would show up in tar.log and fail the job.
  const auto stub = f.stub_tar("echo ran >> \"$LOG\"\nexit 1\n");
  Extraction job = f.job("package", &stub);
  const Checksum checksum = job.checksum;
  testing::write_file(f.cache->entry_binary_path(checksum), "bin");
  testing::write_file(f.cache->marker_path(checksum), encode_marker(3));
  // The 3-byte reservation matches the marker; dropping the insert lease leaves the entry idle
  // with no users.
  f.cache->insert_entry(checksum, budget::force_reserve(f.budget, 3)).reset();

  auto cached = run_extraction(*f.cache, std::move(job));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(f.cache->entries().at(checksum).users, 1u);

  // An Extraction that already holds a lease is returned as it is: the user count stays 1 rather
  // than rising to 2.
  Extraction leased;
  leased.lease = std::move(*cached);
  leased.checksum = checksum;
  auto again = run_extraction(*f.cache, std::move(leased));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(f.cache->entries().at(checksum).users, 1u) << "the same lease comes back";

  // With neither a lease nor a staged file, the extraction fails without running tar.
  auto none = run_extraction(*f.cache, Extraction{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(),
            (ExtractError{ExtractFailure::BadPackage, "no staged package to extract"}));
  EXPECT_FALSE(fs::exists(f.tmp.sub("tar.log")));
}

TEST(FwcacheExtract, ConcurrentUploadsOfOnePackageShareOneEntry) {
  ExtractFixture f;
  testing::write_file(f.src("same", kEntry), "bin");
  testing::write_file(f.src("same", "data"), std::string(5000, 'd'));
  const std::string bytes = f.archive("same");
  // Two separate staged copies of the same bytes share one checksum, so both jobs race to publish
  // a single entry.
  Extraction a = f.job(bytes);
  Extraction b = f.job(bytes);
  const Checksum checksum = a.checksum;

  std::optional<std::expected<std::unique_ptr<session::PackageLease>, ExtractError>> ra, rb;
  std::thread ta([&] { ra.emplace(run_extraction(*f.cache, std::move(a))); });
  std::thread tb([&] { rb.emplace(run_extraction(*f.cache, std::move(b))); });
  ta.join();
  tb.join();

  ASSERT_TRUE(ra->has_value());
  ASSERT_TRUE(rb->has_value());
  EXPECT_EQ(f.cache->entries().size(), 1u);
  EXPECT_EQ(f.cache->entries().at(checksum).users, 2u);
  std::size_t entries = 0;
  // Markers are plain files, so counting directories finds entry and staging directories only.
  for (const auto& e : fs::directory_iterator(f.cache->cache_dir())) entries += e.is_directory();
  EXPECT_EQ(entries, 1u) << "one entry directory, no staging left";
  // The losing job gave back both its upload and its extraction reservations.
  EXPECT_EQ(f.budget->used(), f.cache->entries().at(checksum).bytes);
}

TEST(FwcacheExtract, StagedFileIsGoneBeforeTheTreeIsSynced) {
  // The staged file's pages must never have to reach storage: it is deleted,
  // and its bytes given back, before the one sync that precedes publication,
  // and a sync that fails after that loses nothing a failed job would keep.
  for (bool sync_fails : {false, true}) {
    SCOPED_TRACE(sync_fails ? "the sync fails" : "the sync succeeds");
    ExtractFixture f;
    testing::write_file(f.src("s", kEntry), "bin");
    testing::write_file(f.src("s", "blob"), std::string(4096, 'b'));
    Extraction job = f.job(f.archive("s"));
    const Checksum checksum = job.checksum;
    // Throws std::bad_cast if the staged file is not a StagedFile; the path is read now because
    // job is moved away below.
    const std::string staged = dynamic_cast<const StagedFile&>(*job.staged).path();
    ASSERT_TRUE(fs::exists(staged));
    int syncs = 0;
    job.sync = [&](int dir_fd) -> Status {
      ++syncs;
      EXPECT_FALSE(fs::exists(staged)) << "the staged file is still there at the sync";
      // At the sync, the budget holds only the extraction's 1 MiB reservation, so the staged
      // upload's bytes were already given back.
      EXPECT_EQ(f.budget->used(), ExtractFixture::limits().extract_max_bytes)
          << "only the extraction's reservation is held";
      EXPECT_FALSE(fs::exists(f.cache->entry_dir(checksum))) << "visible before it is synced";
      if (sync_fails) return std::unexpected(os_error_reason(EIO));
      // On the success path this does a real sync of the filesystem behind the staging directory.
      if (::syncfs(dir_fd) != 0) return std::unexpected(os_error_reason(errno));
      return {};
    };

    auto got = run_extraction(*f.cache, std::move(job));
    EXPECT_EQ(syncs, 1);
    if (sync_fails) {
      ASSERT_FALSE(got.has_value());
      // A failed sync publishes nothing, drops every reservation and reports a Disk error with the
      // OS text.
      EXPECT_EQ(got.error(), (ExtractError{ExtractFailure::Disk, os_error_text(EIO)}));
      EXPECT_TRUE(f.cache->entries().empty());
      EXPECT_FALSE(fs::exists(f.cache->entry_dir(checksum)));
      EXPECT_EQ(f.budget->used(), 0u);
    } else {
      ASSERT_TRUE(got.has_value()) << log_form(got.error());
      EXPECT_TRUE(fs::exists(f.cache->entry_binary_path(checksum)));
    }
    EXPECT_EQ(partial_dirs(f.cache->cache_dir()), 0u);
    EXPECT_TRUE(fs::is_empty(f.cache->incoming_dir()));
  }
}

TEST(FwcacheExtract, EntryWithoutMarkerWorksUntilARestartThatNobodyClaims) {
  for (bool claimed : {false, true}) {
    SCOPED_TRACE(claimed ? "claimed" : "unclaimed");
    ExtractFixture f;
    testing::write_file(f.src("m", kEntry), "bin");
    Extraction job = f.job(f.archive("m"));
    const Checksum checksum = job.checksum;
    // A non-empty directory where the marker goes makes its write fail.
    testing::write_file(f.cache->marker_path(checksum) + "/blocker", "");

    auto got = run_extraction(*f.cache, std::move(job));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(f.cache->entries().contains(checksum));
    // The lease is dropped and the blocker removed, so the directory is left as an entry with no
    // marker.
    got->reset();
    fs::remove_all(f.cache->marker_path(checksum));

    std::set<Checksum> claims;
    if (claimed) claims.insert(checksum);
    // A fresh budget keeps the first cache's reservations out of the reopened cache's accounting;
    // only a claimed entry without a marker survives the reopen, and an unclaimed one is deleted
    // from disk.
    auto reopened = open_cache(f.tmp.sub("data"), std::string(kEntry), ExtractFixture::limits(),
                               std::make_shared<budget::Budget>(1 << 24), claims, f.clock);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ((*reopened)->entries().contains(checksum), claimed);
    EXPECT_EQ(fs::exists(f.cache->entry_dir(checksum)), claimed);
  }
}

}  // namespace
}  // namespace gate::fwcache
