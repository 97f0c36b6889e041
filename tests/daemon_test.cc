/*
 * Tests start-up helpers of the daemon. These read the OS version from an os-release style file,
 * compare paths by whole components, clear gate_ directories in /tmp that have no live owner, take
 * the flock-based directory lock, and choose the data directory with a fallback inside the runtime
 * directory. hold_lock takes an exclusive flock through a descriptor of its own, so lock_dir and
 * the leftover cleaner find the lock already held. The data-directory cases compare captured
 * stderr exactly, after replacing {t} with the case's temporary directory.
 */
#include "daemon.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "config.h"
#include "test_util.h"

namespace gate::daemon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Holds an flock on `path` through its own open file description, as another
// gate process would.
UniqueFd hold_lock(const std::string& path) {
  // O_CREAT means the lock file need not exist beforehand.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666));
  EXPECT_TRUE(fd) << path;
  // LOCK_NB makes a conflicting holder fail the test immediately instead of blocking it.
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << path;
  return fd;
}

// lstat does not follow a final symlink, so a link counts as present even if its target is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(Daemon, OsVersionIsTheFirstVersionIdLineAsWritten) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"quotes are kept", "NAME=\"Debian\"\nVERSION_ID=\"1.2\"\n", "\"1.2\""},
      {"CRLF line end is dropped", "VERSION_ID=12\r\nID=x\r\n", "12"},
      {"last line without a line end", "ID=x\nVERSION_ID=3.1", "3.1"},
      {"first of two lines wins", "VERSION_ID=1\nVERSION_ID=2\n", "1"},
      {"only the first = splits", "VERSION_ID=a=b\n", "a=b"},
      {"empty value", "VERSION_ID=\n", ""},
      {"blank before = is another key", "VERSION_ID =7\n", "unknown"},
      {"longer key", "XVERSION_ID=7\nVERSION_ID_X=8\n", "unknown"},
      {"key without =", "VERSION_ID\n", "unknown"},
      {"no such line", "NAME=Debian\n", "unknown"},
      {"empty file", "", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_version_from(c.text), c.want);
  }
}

TEST(Daemon, UnreadableOsReleaseIsUnknown) {
  TempDir dir;
  EXPECT_EQ(read_os_version(dir.sub("missing")), "unknown");
  // A non-UTF-8 byte makes the whole file unreadable, even though the line is well formed.
  write_file(dir.path() / "binary", "VERSION_ID=\xff\n");
  EXPECT_EQ(read_os_version(dir.sub("binary")), "unknown");
  write_file(dir.path() / "os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(read_os_version(dir.sub("os-release")), "\"12\"");
}

TEST(Daemon, PathUnderComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* dir;
    bool want;
  };
  // "//tmp//run" and "/./tmp/run" count as under /tmp, while "/tmpx" does not, so matching is by
  // normalised component rather than by string prefix. A relative path is never under an absolute
  // one.
  const Case cases[] = {
      {"/tmp", "/tmp", true},           {"/tmp/gate/run", "/tmp", true},
      {"//tmp//run", "/tmp", true},     {"/./tmp/run", "/tmp", true},
      {"/tmpx/run", "/tmp", false},     {"/run/tmp", "/tmp", false},
      {"tmp/run", "/tmp", false},       {"/", "/tmp", false},
      {"/var/tmp/x", "/var/tmp", true}, {"/var/tmpx", "/var/tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.dir);
    EXPECT_EQ(path_under(c.path, c.dir), c.want);
  }
}

TEST(Daemon, TmpLeftoversWithoutALiveOwnerAreRemoved) {
  TempDir tmp;
  const std::string kept_locked = tmp.sub("gate_fw_locked");
  fs::create_directories(kept_locked);
  // The lock on this directory's .gate_owner.lock stays held until owner is reset, as a live
  // owner's would.
  UniqueFd owner = hold_lock(kept_locked + "/.gate_owner.lock");

  // A prefixed directory with no lock file is removed even when it has contents.
  fs::create_directories(tmp.sub("gate_fw_nolock/sub"));
  write_file(tmp.path() / "gate_fw_nolock/sub/f", "x");
  fs::create_directories(tmp.sub("gate_package_unlocked"));
  // A lock file that exists but is not held does not protect its directory.
  write_file(tmp.path() / "gate_package_unlocked/.gate_owner.lock", "");
  // A prefixed plain file, an unprefixed directory, a name with a non-UTF-8 byte, and a prefix
  // differing only in case are all left in place.
  write_file(tmp.path() / "gate_fw_file", "not a directory");
  fs::create_directories(tmp.sub("other_dir"));
  fs::create_directories(tmp.sub("gate_fw_\xff"));
  fs::create_directories(tmp.sub("Gate_fw_case"));

  const std::string runtime_elsewhere = "/run/vantic-gate";
  // The runtime directory lies outside tmp, so cleanup runs. The result counts the removed
  // directories: here the unlocked pair.
  EXPECT_EQ(remove_tmp_leftovers(runtime_elsewhere, tmp.path().string()), 2u);

  EXPECT_TRUE(exists(kept_locked));
  EXPECT_FALSE(exists(tmp.sub("gate_fw_nolock")));
  EXPECT_FALSE(exists(tmp.sub("gate_package_unlocked")));
  EXPECT_TRUE(exists(tmp.sub("gate_fw_file")));
  EXPECT_TRUE(exists(tmp.sub("other_dir")));
  EXPECT_TRUE(exists(tmp.sub("gate_fw_\xff")));
  EXPECT_TRUE(exists(tmp.sub("Gate_fw_case")));

  // Once its owner is gone the locked one goes too.
  owner.reset();
  EXPECT_EQ(remove_tmp_leftovers(runtime_elsewhere, tmp.path().string()), 1u);
  EXPECT_FALSE(exists(kept_locked));
}

TEST(Daemon, TmpLeftoversAreLeftAloneForARuntimeDirectoryUnderTmp) {
  TempDir tmp;
  fs::create_directories(tmp.sub("gate_fw_x"));
  // A runtime directory under tmp suppresses cleanup entirely, so even an unlocked gate_fw_
  // directory stays.
  EXPECT_EQ(remove_tmp_leftovers(tmp.sub("run"), tmp.path().string()), 0u);
  EXPECT_TRUE(exists(tmp.sub("gate_fw_x")));
  // An unlistable /tmp is skipped silently.
  EXPECT_EQ(remove_tmp_leftovers("/run/x", tmp.sub("gate_fw_x/missing")), 0u);
}

TEST(Daemon, DirectoryLockExcludesASecondHolder) {
  TempDir dir;
  Result<UniqueFd> first = lock_dir(dir.path().string());
  ASSERT_TRUE(first) << first.error().message;
  Result<UniqueFd> second = lock_dir(dir.path().string());
  ASSERT_FALSE(second);
  // A held lock reports Busy, carrying the operating system's message.
  EXPECT_EQ(second.error().code, ErrorCode::Busy);
  EXPECT_EQ(second.error().message, "Resource temporarily unavailable (os error 11)");

  // Releasing the first descriptor frees the lock for a new taker.
  first->reset();
  EXPECT_TRUE(lock_dir(dir.path().string()));

  write_file(dir.path() / "file", "");
  // Locking a regular file fails for another reason, so it is not reported as Busy.
  Result<UniqueFd> not_dir = lock_dir(dir.sub("file"));
  ASSERT_FALSE(not_dir);
  EXPECT_NE(not_dir.error().code, ErrorCode::Busy);
}

TEST(Daemon, DataDirectoryFallsBackInsideTheRuntimeDirectory) {
  struct Case {
    const char* name;
    // Prepares the tree under the test's directory; returns locks to hold.
    std::function<std::vector<UniqueFd>(const TempDir&)> prepare;
    std::string data;  // the configured dataDir, relative
    std::optional<ExitCode> want_exit;
    std::string want_path;  // relative, on success
    std::string want_log;   // with {t} for the test directory
  };
  // Most cases need no preparation beyond the empty test directory.
  auto nothing = [](const TempDir&) { return std::vector<UniqueFd>(); };
  const Case cases[] = {
      {"usable dataDir", nothing, "data", std::nullopt, "data", ""},
      {"existing dataDir",
       [](const TempDir& t) {
         fs::create_directories(t.sub("data"));
         return std::vector<UniqueFd>();
       },
       "data", std::nullopt, "data", ""},
      {"missing parent", nothing, "absent/data", std::nullopt, "run/data",
       "<4>vantic_gate::store: cannot use {t}/absent/data (No such file or directory (os error "
       "2)); packages and crash bundles go to {t}/run/data until it can be\n"},
      {"parent is a file",
       [](const TempDir& t) {
         write_file(t.path() / "file", "");
         return std::vector<UniqueFd>();
       },
       "file/data", std::nullopt, "run/data",
       "<4>vantic_gate::store: cannot use {t}/file/data (Not a directory (os error 20)); "
       "packages and crash bundles go to {t}/run/data until it can be\n"},
      {"dataDir is a file",
       [](const TempDir& t) {
         write_file(t.path() / "data", "");
         return std::vector<UniqueFd>();
       },
       "data", std::nullopt, "run/data",
       "<4>vantic_gate::store: cannot use {t}/data (File exists (os error 17)); "
       "packages and crash bundles go to {t}/run/data until it can be\n"},
      {"dataDir held by another gate",
       [](const TempDir& t) {
         fs::create_directories(t.sub("data"));
         std::vector<UniqueFd> held;
         held.push_back(hold_lock(t.sub("data/lock")));
         return held;
       },
       "data", ExitCode::Locked, "",
       "<3>vantic_gate::daemon: another gate owns {t}/data (Resource temporarily unavailable "
       "(os error 11)); exiting\n"},
      {"fallback held by another gate",
       [](const TempDir& t) {
         fs::create_directories(t.sub("run/data"));
         std::vector<UniqueFd> held;
         held.push_back(hold_lock(t.sub("run/data/lock")));
         return held;
       },
       "absent/data", ExitCode::Locked, "",
       "<4>vantic_gate::store: cannot use {t}/absent/data (No such file or directory (os error "
       "2)); packages and crash bundles go to {t}/run/data until it can be\n"
       "<3>vantic_gate::daemon: another gate owns {t}/absent/data (Resource temporarily "
       "unavailable (os error 11)); exiting\n"},
      {"no fallback either",
       [](const TempDir& t) {
         write_file(t.path() / "run", "");
         return std::vector<UniqueFd>();
       },
       "absent/data", ExitCode::Failure, "",
       "<4>vantic_gate::store: cannot use {t}/absent/data (No such file or directory (os error "
       "2)); packages and crash bundles go to {t}/run/data until it can be\n"
       "<3>vantic_gate::daemon: no data directory: Not a directory (os error 20)\n"},
      {"the fallback is a file",
       [](const TempDir& t) {
         fs::create_directories(t.sub("run"));
         write_file(t.path() / "run/data", "");
         return std::vector<UniqueFd>();
       },
       "absent/data", ExitCode::Failure, "",
       "<4>vantic_gate::store: cannot use {t}/absent/data (No such file or directory (os error "
       "2)); packages and crash bundles go to {t}/run/data until it can be\n"
       "<3>vantic_gate::daemon: no data directory: File exists (os error 17)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // The returned descriptors are kept for the whole case so the prepared locks stay held.
    std::vector<UniqueFd> held = c.prepare(t);
    config::Config config;
    // temp_dir is the runtime directory; its data subdirectory is the fallback.
    config.temp_dir = t.sub("run");
    config.data_dir = t.sub(c.data);

    ::testing::internal::CaptureStderr();
    std::expected<DataDir, ExitCode> got = take_data_dir(config);
    const std::string log = ::testing::internal::GetCapturedStderr();

    std::string want_log = c.want_log;
    // Every {t} is replaced, since some expected logs name the test directory more than once.
    for (std::size_t at; (at = want_log.find("{t}")) != std::string::npos;) {
      want_log.replace(at, 3, t.path().string());
    }
    EXPECT_EQ(log, want_log);
    if (c.want_exit) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.want_exit);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, t.sub(c.want_path));
    // The lock is held: a second taker finds it busy.
    Result<UniqueFd> again = lock_dir(got->path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::Busy);
  }
}

}  // namespace
}  // namespace gate::daemon
