/*
 * Tests the store's file primitives: temporary file names, private directory creation, atomic and
 * durable whole-file writes, quiet removal, OS error reporting, capped reads of procfs and sysfs
 * files, decimal parsing and session id allocation. UmaskGuard clears the process umask so that
 * the modes the store requests can be checked on disk, and mode_of and temp_files inspect what a
 * write left behind. Errors are checked both by ErrorCode and by message, whose form is the OS
 * reason followed by "(os error N)". Each test builds its own tree in a fresh TempDir.
 */
#include "store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "test_util.h"

namespace gate::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Clears the umask so that the modes the store asks for are the modes on disk.
class UmaskGuard {
 public:
  // umask(0) returns the previous mask, which the destructor puts back; the change applies to the
  // whole process while the guard lives.
  UmaskGuard() : saved_(::umask(0)) {}
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// lstat rather than stat, so a symlink is reported as itself. The mask 07777 keeps the permission
// bits together with setuid, setgid and sticky.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in `dir` that look like a temporary file of a write.
std::vector<std::string> temp_files(const std::string& dir) {
  // Any name containing ".tmp-" counts. A missing directory sets `ec` and gives an empty list
  // instead of throwing.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Only the extension of the last component is replaced by ".tmp-<pid>". "archive.tar.gz" loses
// only ".gz", a leading dot as in ".hidden" is not an extension, a dot in a directory name is
// ignored, and "name." loses its bare dot.
TEST(Store, TempPathForReplacesTheExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"session.json", "session.tmp-812"},
      {"next_id", "next_id.tmp-812"},
      {"crash_bundle", "crash_bundle.tmp-812"},
      {"/run/g/sessions/3/session.json", "/run/g/sessions/3/session.tmp-812"},
      {"archive.tar.gz", "archive.tar.tmp-812"},
      {".hidden", ".hidden.tmp-812"},
      {"dir.d/next_id", "dir.d/next_id.tmp-812"},
      {"dir.d/.hidden", "dir.d/.hidden.tmp-812"},
      {"name.", "name.tmp-812"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(temp_path_for(c.path, 812), c.want);
  }
  // Without a second argument the current process id is used.
  EXPECT_EQ(temp_path_for("a.json"), "a.tmp-" + std::to_string(::getpid()));
}

TEST(Store, MakeDirsMakesPrivateDirectoriesAndRefusesFiles) {
  TempDir dir;
  Status made;
  {
    // The umask is cleared only for the call, so the 0700 checked below is what make_dirs
    // requests, not what a mask left over.
    UmaskGuard open_umask;
    made = make_dirs(dir.sub("a/b/c"));
  }
  ASSERT_TRUE(made) << made.error().message;
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.sub(sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }
  // Calling again on existing directories, with or without a trailing slash, succeeds.
  EXPECT_TRUE(make_dirs(dir.sub("a/b/c")));
  EXPECT_TRUE(make_dirs(dir.sub("a/b/c/")));

  // A file in the way is reported with mkdir's own error: "File exists" at
  // the end, "Not a directory" further up.
  write_file(dir.path() / "file", "");
  struct Case {
    const char* blocked;
    std::string want;
  };
  // A file as the last component gives EEXIST (17); a file further up the path gives ENOTDIR (20).
  for (const Case& c : {Case{"file", "File exists (os error 17)"},
                        Case{"file/x/y", "Not a directory (os error 20)"}}) {
    const Status got = make_dirs(dir.sub(c.blocked));
    ASSERT_FALSE(got) << c.blocked;
    EXPECT_EQ(got.error().message, c.want) << c.blocked;
  }
}

// write_atomic creates every missing parent with mode 0700, writes the file with mode 0600, and
// leaves no temporary file.
TEST(Store, WriteAtomicCreatesMissingParentsAndPrivateModes) {
  UmaskGuard umask;
  TempDir tmp;
  const std::string file = tmp.sub("sessions/3/session.json");

  ASSERT_TRUE(write_atomic(file, "{}").has_value());

  EXPECT_EQ(read_file(file), "{}");
  EXPECT_EQ(mode_of(tmp.sub("sessions")), 0700);
  EXPECT_EQ(mode_of(tmp.sub("sessions/3")), 0700);
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_THAT(temp_files(tmp.sub("sessions/3")), ::testing::IsEmpty());
}

// Both writers run the same checks. The old content is longer than the new, so any leftover tail
// would show in the comparison.
TEST(Store, WritesReplaceTheWholeContent) {
  using Writer = Status (*)(std::string_view, std::string_view);
  const std::pair<const char*, Writer> writers[] = {{"atomic", &write_atomic},
                                                    {"durable", &write_durable}};
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    UmaskGuard umask;
    TempDir tmp;
    const std::string file = tmp.sub("next_id");
    write_file(file, "a much longer old content");
    // A stale temporary file of this process, with a looser mode, is replaced
    // rather than reused.
    write_file(temp_path_for(file), "stale stale stale stale");

    // The stale temporary file was made by write_file with the default mode; the result must still
    // have 0600.
    ASSERT_TRUE(write(file, "43").has_value());

    EXPECT_EQ(read_file(file), "43");
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_THAT(temp_files(tmp.path()), ::testing::IsEmpty());
  }
}

// Three ways to make a write fail, each run against both writers. Afterwards the old content must
// be intact and the only temporary entries left are those the setup made itself.
TEST(Store, FailedWriteKeepsTheOldContentAndLeavesNoTempFile) {
  using Writer = Status (*)(std::string_view, std::string_view);
  const std::pair<const char*, Writer> writers[] = {{"atomic", &write_atomic},
                                                    {"durable", &write_durable}};
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    const char* old_at;                   // the file holding "old", relative to the TempDir
    std::vector<std::string> want_temps;  // temporary names in s/ afterwards (the setup's own)
  };
  // The same name temp_path_for("session.json") gives in this process, so the directory below
  // blocks exactly the temporary file.
  const std::string tmp_dir_name = "session.tmp-" + std::to_string(::getpid());
  const Case cases[] = {
      {"a directory where the temporary file goes",
       [&](const TempDir& t) {
         write_file(t.sub("s/session.json"), "old");
         fs::create_directory(t.sub("s/" + tmp_dir_name));
       },
       "s/session.json",
       {tmp_dir_name}},
      {"a file where the parent directory must be",
       [](const TempDir& t) { write_file(t.sub("s"), "old"); },
       "s",
       {}},
      {"a non-empty directory at the target (rename fails)",
       [](const TempDir& t) { write_file(t.sub("s/session.json/keep"), "old"); },
       "s/session.json/keep",
       {}},
  };
  for (const auto& [writer_name, write] : writers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(writer_name) + ": " + c.name);
      TempDir tmp;
      c.setup(tmp);

      Status s = write(tmp.sub("s/session.json"), "new");

      ASSERT_FALSE(s.has_value());
      // The reason alone: the caller's own text names the record.
      EXPECT_THAT(s.error().message, ::testing::MatchesRegex("[A-Za-z ]+ \\(os error [0-9]+\\)"));
      EXPECT_EQ(read_file(tmp.sub(c.old_at)), "old");
      EXPECT_THAT(temp_files(tmp.sub("s")), ::testing::ElementsAreArray(c.want_temps));
    }
  }
}

// Unlike write_atomic, write_durable does not create parents: a missing parent gives NotFound and
// nothing is created.
TEST(Store, WriteDurableCreatesNoParent) {
  TempDir tmp;
  Status s = write_durable(tmp.sub("missing/marker"), "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, ErrorCode::NotFound);
  EXPECT_FALSE(fs::exists(tmp.sub("missing")));
}

TEST(Store, RemoveQuietlyRemovesFilesTreesAndLinksButNeverLinkTargets) {
  TempDir tmp;
  write_file(tmp.sub("outside/kept"), "k");
  write_file(tmp.sub("file"), "f");
  write_file(tmp.sub("tree/a/b/c"), "c");
  // Links inside the tree point outside it; removing the tree must unlink them, not descend into
  // their targets.
  fs::create_directory_symlink(tmp.sub("outside"), tmp.sub("tree/a/link_to_dir"));
  fs::create_symlink(tmp.sub("outside/kept"), tmp.sub("tree/link_to_file"));
  fs::create_directory_symlink(tmp.sub("outside"), tmp.sub("link"));

  ::testing::internal::CaptureStderr();
  remove_quietly(tmp.sub("file"));
  remove_quietly(tmp.sub("tree"));
  remove_quietly(tmp.sub("link"));
  // A path that never existed is not an error and is not logged.
  remove_quietly(tmp.sub("never/was"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.sub("file"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.sub("tree"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.sub("link"))));
  EXPECT_EQ(read_file(tmp.sub("outside/kept")), "k");
}

TEST(Store, RemoveQuietlyLogsFailuresOtherThanNotFound) {
  TempDir tmp;
  write_file(tmp.sub("file"), "f");
  // The parent is a regular file, so removal fails with ENOTDIR instead of NotFound.
  const std::string path = tmp.sub("file/child");
  log::Level saved = log::max_level_for_test();
  // The level is raised to Warn and restored before the assertions, so a failing expectation does
  // not leave it changed.
  log::set_max_level(log::Level::Warn);

  ::testing::internal::CaptureStderr();
  remove_quietly(path);
  std::string logged = ::testing::internal::GetCapturedStderr();
  log::set_max_level(saved);

  EXPECT_EQ(logged,
            "<4>vantic_gate::store: cannot remove " + path + ": Not a directory (os error 20)\n");
  EXPECT_EQ(read_file(tmp.sub("file")), "f");
}

TEST(Store, ReadFileAndListNamesReportOsErrors) {
  TempDir tmp;
  write_file(tmp.sub("d/a"), "1");
  write_file(tmp.sub("d/b"), "");

  // Qualified because the using-declaration makes unqualified read_file mean the test helper.
  EXPECT_EQ(store::read_file(tmp.sub("d/a")).value(), "1");
  Result<std::string> missing = store::read_file(tmp.sub("d/none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  Result<std::vector<std::string>> names = list_names(tmp.sub("d"));
  ASSERT_TRUE(names.has_value());
  EXPECT_THAT(*names, ::testing::UnorderedElementsAre("a", "b"));
  // Listing a regular file fails with ENOTDIR.
  EXPECT_EQ(list_names(tmp.sub("d/a")).error().message, "Not a directory (os error 20)");
}

// procfs files report a size of 0 and sysfs attributes 4096, whatever they
// hold; only a read to the end sees their content.
TEST(Store, ReadCappedReadsSystemFilesToTheirEnd) {
  // Expected contents are taken with the test helper, which streams to the end, for comparison
  // with read_capped.
  const std::string stat = read_file("/proc/self/stat").value_or("");
  ASSERT_TRUE(stat.starts_with(std::to_string(::getpid()) + " ("));
  const std::string cmdline = read_file("/proc/self/cmdline").value_or("");
  // More than 8 bytes, so the 8-byte head and tail differ from the whole.
  ASSERT_GT(cmdline.size(), 8u);
  TempDir tmp;
  write_file(tmp.sub("log"), "0123456789");
  struct Case {
    const char* name;
    std::string path;
    std::size_t cap;
    Keep keep;
    std::string want;
  };
  // The loopback address is 18 bytes although sysfs reports 4096, so a 6-byte tail must count from
  // the real end. On the regular file, cap 4 keeps "0123" from the head and "6789" from the tail.
  const Case cases[] = {
      {"procfs core pattern", "/proc/sys/kernel/core_pattern", kSystemFileCap, Keep::Head,
       read_file("/proc/sys/kernel/core_pattern").value_or("<unreadable>")},
      {"procfs stat line", "/proc/self/stat", kSystemFileCap, Keep::Head, stat},
      {"procfs head", "/proc/self/cmdline", 8, Keep::Head, cmdline.substr(0, 8)},
      {"procfs tail", "/proc/self/cmdline", 8, Keep::Tail, cmdline.substr(cmdline.size() - 8)},
      {"sysfs attribute", "/sys/class/net/lo/address", kSystemFileCap, Keep::Head,
       "00:00:00:00:00:00\n"},
      {"sysfs tail shorter than its reported size", "/sys/class/net/lo/address", 6, Keep::Tail,
       "00:00\n"},
      {"regular file head", tmp.sub("log"), 4, Keep::Head, "0123"},
      {"regular file tail", tmp.sub("log"), 4, Keep::Tail, "6789"},
      {"regular file under the cap", tmp.sub("log"), 64, Keep::Tail, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    // The path must exist on this machine before its result means anything.
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    Result<std::string> got = read_capped(c.path, c.cap, c.keep);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // Pid and command, up to the ")", are stable between reads; the trailing line feed shows the
    // line was read to its end.
    if (std::string_view(c.name) == "procfs stat line") {
      // The counters move between two reads; the identity does not.
      EXPECT_EQ(got->substr(0, got->find(')')), c.want.substr(0, c.want.find(')')));
      EXPECT_TRUE(got->ends_with('\n'));
      continue;
    }
    EXPECT_EQ(*got, c.want);
  }
}

// A directory fails as Io with EISDIR. The FIFO must be refused as Invalid without waiting for a
// writer, or this test would hang.
TEST(Store, ReadCappedRefusesWhatIsNoRegularFile) {
  TempDir tmp;
  fs::create_directories(tmp.sub("dir"));
  ASSERT_EQ(::mkfifo(tmp.sub("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"missing", tmp.sub("none"), ErrorCode::NotFound, "No such file or directory (os error 2)"},
      {"directory", tmp.sub("dir"), ErrorCode::Io, "Is a directory (os error 21)"},
      {"FIFO without a writer", tmp.sub("fifo"), ErrorCode::Invalid, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call uses the default for the keep argument.
    Result<std::string> got = read_capped(c.path, kSystemFileCap);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
  }
}

// Accepted: decimal digits with at most one leading "+" and any number of leading zeros, up to
// UINT64_MAX. Rejected: empty text, signs alone or doubled, "-", whitespace on either side,
// trailing letters, a hex prefix, and UINT64_MAX + 1.
TEST(Store, ParseU64) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"0042", 42},
      {"+7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u64(c.text), c.want);
  }
}

// next_id holds the next id to hand out, and the result is the larger of it and the largest
// numeric directory plus 1. For counter 5 and directory 9 that gives 10, stored as 11. A counter
// that is unparsable, zero, negative or too large counts as absent, so ids start at 1. Whitespace
// around the counter is ignored. The largest id ever handed out is UINT64_MAX - 1: a result of
// UINT64_MAX would leave nothing to store, so it fails and the file is left unchanged.
TEST(Store, AllocateSessionIdTakesTheLargerOfCounterAndDirectories) {
  struct Case {
    const char* name;
    std::optional<std::string> counter;  // nullopt: no next_id file
    std::vector<std::string> sessions;   // directories under sessions/
    std::optional<std::uint64_t> want;   // nullopt: an error
    std::string want_stored;             // next_id afterwards
  };
  const std::vector<std::string> k7_notes = {"7", "notes"};
  const Case cases[] = {
      {"counter with white space", "  42\n", {}, 42, "43"},
      {"letters", "abc", k7_notes, 8, "9"},
      {"empty counter", "", k7_notes, 8, "9"},
      {"no counter", std::nullopt, k7_notes, 8, "9"},
      {"stale counter", "5", {"9"}, 10, "11"},
      {"counter ahead of the directories", "12", {"3"}, 12, "13"},
      {"plus sign", "+7", {}, 7, "8"},
      {"leading zeros in a directory name", "1", {"0041"}, 42, "43"},
      {"negative counter", "-3", {}, 1, "2"},
      {"zero counter", "0", {}, 1, "2"},
      {"counter beyond 64 bits", "18446744073709551616", {}, 1, "2"},
      {"no counter, no sessions directory", std::nullopt, {}, 1, "2"},
      {"last id below the top", "18446744073709551614", {}, UINT64_MAX - 1, "18446744073709551615"},
      {"counter at the top", "18446744073709551615", {}, std::nullopt, "18446744073709551615"},
      {"directory at the top", "3", {"18446744073709551615"}, std::nullopt, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.counter) write_file(tmp.sub("next_id"), *c.counter);
    // "notes" in k7_notes is not a number and is ignored when finding the largest directory.
    for (const std::string& s : c.sessions) fs::create_directories(tmp.sub("sessions/" + s));

    Result<std::uint64_t> id = allocate_session_id(tmp.path().string());

    if (c.want) {
      ASSERT_TRUE(id.has_value()) << id.error().message;
      EXPECT_EQ(*id, *c.want);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().code, ErrorCode::Invalid);
      EXPECT_EQ(id.error().message, "session id space exhausted");
    }
    EXPECT_EQ(read_file(tmp.sub("next_id")).value_or("<none>"), c.want_stored);
  }
}

TEST(Store, AllocateSessionIdHandsOutNothingWhenTheCounterCannotBeWritten) {
  TempDir tmp;
  // With a non-empty directory at next_id, writing the new counter fails at the rename.
  write_file(tmp.sub("next_id/keep"), "");  // a directory where the counter goes

  // An id is handed out only once the next value is stored, so on this failure none is returned.
  Result<std::uint64_t> id = allocate_session_id(tmp.path().string());

  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message, "Is a directory (os error 21)");  // the rename's reason
  EXPECT_THAT(temp_files(tmp.path()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace gate::store
