/*
 * Checks crash bundle building: finding the core, gathering the firmware log tail, camera dumps,
 * system files and command output into a gzip tar archive inside the crash store, naming it,
 * fitting it into the data budget, building an optional smaller USB view and streaming the digit
 * view of a file. The BundleTest fixture builds a fake root, a firmware working directory and a
 * session directory. It puts stub dmesg and logcat scripts on PATH that record their calls, and
 * hands out a BundleRequest wired to a fake clock, a budget and a crash store. Archives are read
 * back with the system's tar and gzip, Python's tarfile and libarchive, so the format is judged by
 * independent readers.
 */
#include "bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log.h"
#include "test_util.h"
#include "wire.h"

namespace gate::bundle {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::int64_t kNoon = 1'765'886'400'000;  // 2025-12-16T12:00:00Z
constexpr std::uint32_t kPid = 4242;
constexpr std::uint64_t kMiB = 1 << 20;

struct Shell {
  int status = -1;
  std::string out;
};

// Runs `command` under /bin/sh with the system's own tools (tar, gzip).
Shell shell(const std::string& command) {
  Shell result;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return result;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
  const int status = ::pclose(p);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single quotes for the shell; this works only for paths without a quote, which the temporary
// paths meet.
std::string sq(const std::string& path) { return "'" + path + "'"; }

// Bytes that do not compress, so a file of them costs its size in the budget.
const std::string& random_bytes() {
  static const std::string bytes = [] {
    std::mt19937_64 rng(7);
    std::string s(19 * kMiB, '\0');
    for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  }();
  return bytes;
}

// Splits milliseconds into seconds and nanoseconds, for example 1500 into {1, 500000000}.
// AT_SYMLINK_NOFOLLOW sets the time of a link itself, which the symbolic-link core case needs.
void set_mtime(const std::string& path, std::int64_t unix_ms) {
  timespec times[2] = {{unix_ms / 1000, (unix_ms % 1000) * 1'000'000},
                       {unix_ms / 1000, (unix_ms % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// One line of `tar tv`: the fields the bundle fixes.
struct Listed {
  std::string mode;
  std::string owner;
  std::string when;
  std::string name;
  bool operator==(const Listed&) const = default;
};

// The decimal digits of all of `bytes`: each byte written out as its decimal
// text, as the digit view shows it.
std::uint64_t digit_sum(const std::string& bytes) {
  std::uint64_t sum = 0;
  for (unsigned char b : bytes) sum += std::to_string(b).size();
  return sum;
}

// The digit view of `bytes` as hosts receive it.
std::string encoded_view(std::string_view name, const std::string& bytes) {
  return wire::encode_file_view(
      name, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class LocalTime {
 public:
  // TZ=UTC and tzset make the local time in bundle names and tar listings fixed whatever the
  // host's zone.
  LocalTime() : env_("TZ", "UTC") { ::tzset(); }
  ~LocalTime() { ::tzset(); }

 private:
  testing::ScopedEnv env_;
};

class BundleTest : public ::testing::Test {
 protected:
  // Each test gets a session log of 23 bytes, stubs that answer without the real tools, and the
  // core pattern "core.%p", so write_core's file is found.
  void SetUp() override {
    saved_level_ = log::max_level_for_test();
    log::set_max_level(log::Level::Info);
    fs::create_directories(tmp_.path() / "bin");
    fs::create_directories(cwd_);
    fs::create_directories(session_dir_);
    stub("dmesg", "echo 'kernel ring buffer'");
    // This stub echoes its arguments, so the logcat entry shows how the command was invoked
    // ("logcat -d").
    stub("logcat", "echo \"logcat $*\"");
    testing::write_file(session_dir_ + "/stdout.log", "0123456789firmware tail");
    core_pattern("core.%p");
  }
  void TearDown() override { log::set_max_level(saved_level_); }

  // A PATH stub that records its call and runs `body`.
  void stub(const std::string& name, const std::string& body) {
    const std::string file = tmp_.sub("bin/" + name);
    testing::write_file(file, "#!/bin/sh\necho \"" + name + " $*\" >> " + sq(tmp_.sub("calls")) +
                                  "\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }

  void core_pattern(const std::string& pattern) {
    testing::write_file(root_ + "/proc/sys/kernel/core_pattern", pattern + "\n");
  }

  // A core in the firmware's working directory, written after the start.
  std::string write_core(const std::string& content) {
    std::string path = cwd_ + "/core." + std::to_string(kPid);
    testing::write_file(path, content);
    set_mtime(path, kStarted + 1000);
    return path;
  }

  // Replaces the budget and the store. Tests that reopen call store_.reset() first, because
  // request() opens a 1 GiB store only when none is open.
  void open_store(std::uint64_t budget_max, budget::FreeProbe probe = {}) {
    budget_ = std::make_shared<budget::Budget>(budget_max, std::move(probe));
    auto store = crashes::CrashStore::open(crashes_, 2, budget_);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    store_ = std::move(*store);
  }

  // PATH holds only the stub directory, so no real dmesg or logcat runs. The clock, budget and
  // store are the fixture's, so tests can advance the time and read used().
  BundleRequest request() {
    if (!store_) open_store(1024 * kMiB);
    BundleRequest r;
    r.want_core = true;
    r.pid = kPid;
    r.session_id = "7";
    r.session_dir = session_dir_;
    r.cwd = cwd_;
    r.root = root_;
    r.name = "cam/1";
    r.started_unix_ms = kStarted;
    r.log_keep = 10;
    r.delete_core = false;
    r.command_timeout = std::chrono::seconds(10);
    r.cancel = session::make_cancel_flag();
    r.budget = budget_;
    r.store = store_;
    r.board = board::lookup_board("keembay");
    r.context = std::make_shared<const ops::CommandContext>(
        ops::make_context({"PATH=" + tmp_.sub("bin")}, "/nonexistent/gate"));
    r.clock = clock_;
    return r;
  }

  // Entry names and forms as the system's tar lists them.
  std::vector<Listed> listing(const std::string& archive) {
    Shell t = shell("TZ=UTC tar --numeric-owner -tvzf " + sq(archive));
    EXPECT_EQ(t.status, 0) << t.out;
    std::vector<Listed> out;
    for (const std::string& line : testing::split_lines(t.out)) {
      std::istringstream in(line);
      Listed l;
      std::string size, date, time;
      in >> l.mode >> l.owner >> size >> date >> time;
      std::getline(in >> std::ws, l.name);
      l.when = date + " " + time;
      out.push_back(l);
    }
    return out;
  }

  std::vector<std::string> names(const std::string& archive) {
    std::vector<std::string> out;
    for (const Listed& l : listing(archive)) out.push_back(l.name);
    return out;
  }

  // shell merges stderr into the output, so a failed extraction shows its message in the compared
  // value.
  std::string entry(const std::string& archive, const std::string& name) {
    Shell t = shell("tar -xzOf " + sq(archive) + " " + sq(name));
    EXPECT_EQ(t.status, 0) << t.out;
    return t.out;
  }

  std::vector<std::string> crashes_listing() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(crashes_)) out.push_back(e.path().filename());
    return out;
  }

  // One minute before kNoon; cores older than this are ignored.
  static constexpr std::int64_t kStarted = kNoon - 60'000;
  testing::TempDir tmp_;
  std::string root_ = tmp_.sub("root");
  std::string cwd_ = tmp_.sub("cwd");
  std::string session_dir_ = tmp_.sub("run/sessions/7");
  std::string crashes_ = tmp_.sub("data/crashes");
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kNoon);
  std::shared_ptr<budget::Budget> budget_;
  std::shared_ptr<crashes::CrashStore> store_;
  log::Level saved_level_ = log::Level::Warn;
};

// The archive name is built from the session name, with "/" replaced, and the clock's time. The
// store directory is named by the time and the session id, and the session directory records that
// name in crash_bundle.
TEST_F(BundleTest, ArchiveHoldsTheEntriesInOrderAndFormAndIsPublished) {
  LocalTime utc;
  const std::string core = write_core("core bytes");
  testing::write_file(root_ + "/data/vendor/camera/coredump/camera_core_dump_pid4242_b", "B");
  testing::write_file(root_ + "/data/vendor/camera/coredump/camera_core_dump_pid4242_a", "A");
  testing::write_file(root_ + "/data/vendor/camera/coredump/camera_core_dump_pid42420_x", "X");
  // 70004 bytes, of which only the last 65536 are bundled, as the check below shows.
  testing::write_file(root_ + "/var/log/kern.log", std::string(70000, 'k') + "oops");
  testing::write_file(root_ + "/etc/os-release", "ID=test\n");
  testing::write_file(root_ + "/proc/device-tree/model", std::string("Board\0", 6));
  testing::write_file(session_dir_ + "/hooks.log", "hook said hi\n");

  // The archive lists the core, the firmware log, the camera dumps of pid 4242 in name order
  // (pid42420 is excluded), kern.log, dmesg, logcat, os-release, model and hooks.log. Every entry
  // is mode 644, owned by 0/0 and stamped with the clock's time.
  auto handle = build_bundle(request());
  ASSERT_TRUE(handle.has_value()) << handle.error();

  const std::string name = "core_dump_cam_1_20251216_120000.tar.gz";
  EXPECT_EQ(handle->set.full.name, name);
  EXPECT_EQ(handle->set.full.path, handle->dir + "/" + name);
  EXPECT_FALSE(handle->set.lite.has_value());
  EXPECT_THAT(crashes_listing(), ElementsAre("20251216T120000-7"));
  EXPECT_EQ(testing::read_file(session_dir_ + "/crash_bundle"), "20251216T120000-7");

  const std::string archive = handle->set.full.path;
  Shell gz = shell("gzip -t " + sq(archive));
  EXPECT_EQ(gz.status, 0) << gz.out;
  std::vector<Listed> want;
  for (const char* n : {"core.4242", "vantic-gate-stdout.log", "camera_core_dump_pid4242_a",
                        "camera_core_dump_pid4242_b", "kern.log", "dmesg.log", "logcat.log",
                        "os-release.txt", "model", "hooks.log"}) {
    want.push_back({"-rw-r--r--", "0/0", "2025-12-16 12:00", n});
  }
  EXPECT_THAT(listing(archive), ElementsAreArray(want));

  // The GNU tar magic, not ustar or pax.
  Shell header = shell("gzip -dc " + sq(archive) + " | head -c 265 | tail -c 8 | od -An -c");
  EXPECT_THAT(header.out, HasSubstr("u   s   t   a   r          \\0"));

  EXPECT_EQ(entry(archive, "core.4242"), "core bytes");
  // A log_keep of 10 keeps the last 10 of the 23 log bytes.
  EXPECT_EQ(entry(archive, "vantic-gate-stdout.log"), "mware tail");  // the last log_keep bytes
  EXPECT_EQ(entry(archive, "kern.log"), std::string(65536 - 4, 'k') + "oops");
  EXPECT_EQ(entry(archive, "dmesg.log"), "kernel ring buffer\n");
  EXPECT_EQ(entry(archive, "logcat.log"), "logcat -d\n");
  EXPECT_EQ(entry(archive, "model"), std::string("Board\0", 6));

  // The index describes the file, and the budget holds exactly its bytes.
  const std::string bytes = *testing::read_file(archive);
  EXPECT_EQ(handle->set.full.bytes, bytes.size());
  EXPECT_EQ(handle->set.full.digit_sum, digit_sum(bytes));
  EXPECT_EQ(wire::file_view_length(handle->set.full),
            encoded_view(handle->set.full.name, bytes).size());
  EXPECT_EQ(budget_->used(), bytes.size());
  EXPECT_TRUE(fs::exists(core)) << "deleteCoreAfterBundle is off";
}

// No session name gives "None", slashes become underscores, and the time fields are zero-padded.
// For example 3661 seconds after kNoon moves the time part by 01:01:01.
TEST(BundleNames, FileNameIsSessionNameAndLocalBuildTime) {
  LocalTime utc;
  struct Case {
    const char* name;
    std::optional<std::string> session_name;
    std::int64_t seconds;
    std::string want;
  } cases[] = {
      {"unnamed", std::nullopt, kNoon / 1000, "core_dump_None_20251216_120000.tar.gz"},
      {"slashes", "a/b/c", kNoon / 1000 + 3661, "core_dump_a_b_c_20251216_130101.tar.gz"},
      {"padded", "x", 946'684'800 + 5, "core_dump_x_20000101_000005.tar.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bundle_file_name(c.session_name, c.seconds), c.want);
  }
}

// A file name over 255 bytes fails with ENAMETOOLONG, so a long session name
// must never cost the session its bundle, nor its USB view; the name part is
// cut for the view's prefix only when the caller reserves room for it.
TEST(BundleNames, LongSessionNameIsCutAtACharacterSoTheNameFits) {
  LocalTime utc;
  const std::string stamp = "_20251216_120000.tar.gz";
  std::string euros;  // 72 characters of three bytes: 216 bytes
  for (int i = 0; i < 72; ++i) euros += "\xE2\x82\xAC";
  for (const std::size_t reserve : {std::size_t{0}, kUsbViewPrefix.size()}) {
    SCOPED_TRACE(reserve);
    const std::size_t room = 255 - reserve - std::string("core_dump_").size() - stamp.size();
    ASSERT_EQ(room, reserve == 0 ? 222u : 217u);
    struct Case {
      const char* name;
      std::string session_name;
      std::string want_label;
    } cases[] = {
        {"fits exactly", std::string(room, 'a'), std::string(room, 'a')},
        {"one byte over", std::string(room + 1, 'a'), std::string(room, 'a')},
        {"slashes count as the underscores they become", std::string(room + 5, '/'),
         std::string(room, '_')},
        {"a character cut at the limit is left out", std::string(room - 215, 'a') + euros,
         std::string(room - 215, 'a') + euros.substr(0, 213)},
        {"a character ending at the limit stays", std::string(room - 216, 'a') + euros,
         std::string(room - 216, 'a') + euros},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string got = bundle_file_name(c.session_name, kNoon / 1000, reserve);
      EXPECT_EQ(got, "core_dump_" + c.want_label + stamp);
      EXPECT_LE(reserve + got.size(), 255u);
    }
  }
}

// %p becomes the pid, %% a literal percent, any other specifier a wildcard, and a lone trailing %
// is dropped. For example "%%p%%%p" gives "%p", then "%", then "42".
TEST(BundleNames, CorePatternBecomesANamePattern) {
  struct Case {
    std::string_view pattern;
    std::string want;
  } cases[] = {
      {"core", "core"},
      {"core.%p", "core.42"},
      {"/var/crash/%e-%P-%t.core", "/var/crash/*-42-*.core"},
      {"%%p%%%p", "%p%42"},
      {"core%", "core"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(core_name_pattern(c.pattern, 42), c.want);
  }
}

// A core must be a regular file written at or after the start and must match the pattern with the
// exact pid. Relative patterns are searched in cwd, absolute ones under the root, and a wildcard
// in the directory part is never searched. Among several matches the newest wins. A piped pattern
// is searched in the coredump store. core_uses_pid "1" appends ".pid" unless an unescaped %p is
// present. The entry is always named "core.4242" plus any compression suffix of the file.
TEST_F(BundleTest, CoreIsFoundByFilePatternOrCoredumpStore) {
  struct File {
    std::string path;              // under the test directory
    std::int64_t mtime_offset_ms;  // from the firmware's start
    bool link = false;             // a symbolic link to "cwd/real"
  };
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<File> files;
    std::optional<std::string> want_path;  // under the test directory
    std::string want_entry;
    const char* uses_pid = nullptr;  // content of core_uses_pid, none: missing
  } cases[] = {
      {"plain name, written after the start", "core", {{"cwd/core", 5}}, "cwd/core", "core.4242"},
      {"plain name, older than the start", "core", {{"cwd/core", -1}}, std::nullopt, ""},
      {"written in the start's millisecond", "core", {{"cwd/core", 0}}, "cwd/core", "core.4242"},
      {"wildcard in the directory", "%e/core.%p", {{"cwd/fw/core.4242", 5}}, std::nullopt, ""},
      {"absolute pattern is under the root, newest wins",
       "/var/crash/core.%e.%p.%t",
       {{"root/var/crash/core.a.4242.100", 5},
        {"root/var/crash/core.b.4242.200.xz", 9},
        {"root/var/crash/core.c.4243.300", 20},
        {"root/var/crash/core.d.4242.50", -5}},
       "root/var/crash/core.b.4242.200.xz",
       "core.4242.xz"},
      {"literal percent", "%%core.%p", {{"cwd/%core.4242", 5}}, "cwd/%core.4242", "core.4242"},
      {"a symbolic link is no core", "core", {{"cwd/core", 5, true}}, std::nullopt, ""},
      {"piped to the coredump store",
       "|/lib/systemd/systemd-coredump %P %u",
       {{"root/var/lib/systemd/coredump/core.fw.0.b00t.4242.1765886399000000.zst", 5},
        {"root/var/lib/systemd/coredump/core.fw.0.b00t.14242.1765886399000001.zst", 9},
        {"root/var/lib/systemd/coredump/core.fw.0.b00t.4242.1765886390000000", -9}},
       "root/var/lib/systemd/coredump/core.fw.0.b00t.4242.1765886399000000.zst",
       "core.4242.zst"},
      {"piped, nothing stored", "|/bin/false", {}, std::nullopt, ""},
      {"core_uses_pid appends the pid",
       "core",
       {{"cwd/core", 9}, {"cwd/core.4242", 5}},
       "cwd/core.4242",
       "core.4242",
       "1\n"},
      {"core_uses_pid 0 keeps the name", "core", {{"cwd/core", 5}}, "cwd/core", "core.4242", "0\n"},
      {"%p in the pattern leaves the pid alone",
       "core.%p",
       {{"cwd/core.4242", 5}},
       "cwd/core.4242",
       "core.4242",
       "1\n"},
      {"an escaped %p is no pid",
       "core%%p",
       {{"cwd/core%p.4242", 5}},
       "cwd/core%p.4242",
       "core.4242",
       "1\n"},
      {"core_uses_pid with a wildcard",
       "/var/crash/core.%e",
       {{"root/var/crash/core.fw", 9}, {"root/var/crash/core.fw.4242", 5}},
       "root/var/crash/core.fw.4242",
       "core.4242",
       "1\n"},
  };
  // Removing the root also removes the core pattern file, so each case writes its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cwd_);
    fs::remove_all(root_);
    fs::create_directories(cwd_);
    core_pattern(c.pattern);
    if (c.uses_pid) testing::write_file(root_ + "/proc/sys/kernel/core_uses_pid", c.uses_pid);
    for (const File& f : c.files) {
      const std::string path = tmp_.sub(f.path);
      if (f.link) {
        testing::write_file(cwd_ + "/real", "core");
        fs::create_symlink(cwd_ + "/real", path);
      } else {
        testing::write_file(path, "core of " + f.path);
      }
      set_mtime(path, kStarted + f.mtime_offset_ms);
    }
    auto found = find_core(request());
    if (!c.want_path) {
      EXPECT_EQ(found, std::nullopt);
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, tmp_.sub(*c.want_path));
    EXPECT_EQ(found->entry_name, c.want_entry);
    // Each file holds "core of " and its path, so its size shows which file was measured.
    EXPECT_EQ(found->bytes, ("core of " + *c.want_path).size());
  }

  // Without a core pattern there is no core, even when a matching file is present.
  fs::remove(root_ + "/proc/sys/kernel/core_pattern");
  write_core("core");
  EXPECT_EQ(find_core(request()), std::nullopt) << "no core pattern, no core";
  core_pattern("core.%p");
  EXPECT_EQ(find_core(request())->entry_name, "core.4242");
}

// procfs reports a size of 0 for the core pattern whatever it holds; with
// rootDir "/" the machine's own pattern must still be read and followed.
TEST_F(BundleTest, MachineCorePatternIsReadWhole) {
  const std::optional<std::string> real = testing::read_file("/proc/sys/kernel/core_pattern");
  ASSERT_TRUE(real.has_value());
  std::string pattern = *real;
  while (!pattern.empty() && std::isspace(static_cast<unsigned char>(pattern.back()))) {
    pattern.pop_back();
  }
  // Skips when the machine's pattern pipes, is absolute or has a wildcard in its directory part.
  // Otherwise the wildcards become 'x' to name a concrete file, and the pid is appended when
  // core_uses_pid is on and the pattern has no %p.
  std::string name = core_name_pattern(pattern, kPid);
  if (pattern.empty() || pattern.starts_with('|') || name.starts_with('/') ||
      name.substr(0, name.find_last_of('/') + 1).contains('*')) {
    GTEST_SKIP() << "the machine's core pattern \"" << pattern
                 << "\" names no file in the firmware's directory";
  }
  std::replace(name.begin(), name.end(), '*', 'x');
  if (!pattern.contains("%p") &&
      testing::read_file("/proc/sys/kernel/core_uses_pid").value_or("0").starts_with('1')) {
    name += "." + std::to_string(kPid);
  }
  const std::string core = cwd_ + "/" + name;
  testing::write_file(core, "core");
  set_mtime(core, kStarted + 5);

  BundleRequest r = request();
  r.root = "/";
  auto found = find_core(r);
  ASSERT_TRUE(found.has_value()) << "pattern \"" << pattern << "\"";
  EXPECT_EQ(found->path, core);
}

// The full archive keeps a name of the whole 255 bytes unless a USB view is
// written beside it: then both names are shortened, so that the view is still
// named "lite-" and the full archive's name.
TEST_F(BundleTest, SessionWithALongNameGetsItsBundleAndItsView) {
  // The large USB budget holds the full view. With 400000 bytes, the 200000 incompressible core
  // bytes make the full view too long, so a view is built and the full name is shortened to 250 =
  // 255 - 5, leaving room for the view's prefix.
  struct Case {
    const char* name;
    std::uint64_t usb_budget;
    std::size_t want_full;
  } cases[] = {{"no view", 15728640, 255}, {"a view", 400000, 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(crashes_);
    store_.reset();
    write_core(random_bytes().substr(0, 200000));
    BundleRequest r = request();
    r.name = std::string(300, 'n');
    r.usb_budget = c.usb_budget;
    auto handle = build_bundle(r);
    ASSERT_TRUE(handle.has_value()) << handle.error();
    const crashes::BundleSet& set = handle->set;
    EXPECT_EQ(set.full.name.size(), c.want_full);
    EXPECT_EQ(set.full.path, handle->dir + "/" + set.full.name);
    EXPECT_TRUE(fs::exists(set.full.path));
    EXPECT_EQ(set.lite.has_value(), c.want_full != 255);
    if (set.lite) {
      EXPECT_EQ(set.lite->name, std::string(kUsbViewPrefix) + set.full.name);
      EXPECT_TRUE(fs::exists(set.lite->path));
    }
  }
}

// A compression thread that cannot start (a thread limit, memory pressure
// right after an out-of-memory crash) fails the build with a text, through
// libarchive's callback, without an exception or an abort; nothing is left.
TEST_F(BundleTest, CompressionThreadThatCannotStartFailsTheBuild) {
  write_core(random_bytes());
  BundleRequest r = request();
  int attempts = 0;
  // The injected starter always fails with EAGAIN (error 11). The build reports it as text,
  // removes its partial directory and gives back its reservation.
  r.start_thread = [&attempts](std::string, std::function<void()>) -> Result<std::thread> {
    ++attempts;
    return std::unexpected(os_error_reason(EAGAIN));
  };
  auto handle = build_bundle(r);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error(),
            "cannot start a compression thread: Resource temporarily unavailable (os error 11)");
  EXPECT_GE(attempts, 1);
  EXPECT_THAT(crashes_listing(), IsEmpty()) << "no .partial- directory is left";
  EXPECT_EQ(budget_->used(), 0u);

  // The same build with threads that start is published.
  r.start_thread = {};
  auto again = build_bundle(r);
  ASSERT_TRUE(again.has_value()) << again.error();
}

// A core over core_max becomes core.skipped.txt with a note, and NOTE.txt ends the archive with
// the same text. The core stays on disk although delete_core is set.
TEST_F(BundleTest, OversizedCoreIsLeftOutWithItsNote) {
  const std::string core = write_core(std::string(100, 'c'));
  BundleRequest r = request();
  r.core_max = 99;
  r.delete_core = true;
  auto handle = build_bundle(r);
  ASSERT_TRUE(handle.has_value()) << handle.error();
  const std::string archive = handle->set.full.path;
  const std::string note = "core of 100 bytes is over the 99 byte limit and was left out\n";
  EXPECT_THAT(names(archive), ElementsAre("core.skipped.txt", "vantic-gate-stdout.log", "dmesg.log",
                                          "logcat.log", "NOTE.txt"));
  EXPECT_EQ(entry(archive, "core.skipped.txt"), note);
  EXPECT_EQ(entry(archive, "NOTE.txt"), note);
  EXPECT_TRUE(fs::exists(core)) << "a core left out is never deleted";
}

// A crash that should have left a core and did not says why, by what the gate
// can see: its core pattern, where that points, and the core size limit.
TEST_F(BundleTest, MissingCoreIsExplainedWhenTheExitPromisedOne) {
  using session::ExitStatus;
  const std::string pattern = root_ + "/proc/sys/kernel/core_pattern";
  // A dumping signal with no core found adds core.missing.txt as the first entry, with NOTE.txt
  // repeating it. The text lists what was looked at: the pattern's file, the coredump store for a
  // piped pattern, a core size limit of 0, and an unreadable pattern. SIGTERM and an exit code
  // never promise a core, so they add no note.
  struct Case {
    const char* name;
    std::optional<std::string> core_pattern;  // none: no pattern file
    ExitStatus exit;
    std::optional<std::uint64_t> core_limit;
    std::optional<std::string> want;  // core.missing.txt, none: no such entry
  } cases[] = {
      {"dumped, pattern names a file that is gone", "core.%p",
       ExitStatus{ExitStatus::Signal{11, true}}, std::nullopt,
       "no core of pid 4242 is in this bundle, although the firmware's exit says SIGSEGV dumped "
       "one:\n- no core file " +
           cwd_ +
           "/core.4242 written since the firmware started is there (none was written, or it is "
           "gone)\n"},
      {"dumped into a pipe", "|/usr/lib/systemd/systemd-coredump %P",
       ExitStatus{ExitStatus::Signal{6, true}}, std::nullopt,
       "no core of pid 4242 is in this bundle, although the firmware's exit says SIGABRT dumped "
       "one:\n- the core pattern \"|/usr/lib/systemd/systemd-coredump %P\" pipes cores to a "
       "program, and " +
           root_ + "/var/lib/systemd/coredump holds no core of pid 4242\n"},
      {"no pattern and a limit of 0", std::nullopt, ExitStatus{ExitStatus::Signal{11, false}}, 0,
       "no core of pid 4242 is in this bundle: the firmware ended by SIGSEGV, which dumps core, "
       "but its exit says none was dumped:\n- the core size limit is 0; the firmware inherits the "
       "gate's, so start the gate with `ulimit -c unlimited` (LimitCORE=infinity in its unit)\n"
       "- the core pattern " +
           pattern +
           " cannot be read (No such file or directory (os error 2)), so where cores "
           "go is unknown\n"},
      {"SIGTERM dumps nothing", "core.%p", ExitStatus{ExitStatus::Signal{15, false}}, 0,
       std::nullopt},
      {"an exit code dumps nothing", "core.%p", ExitStatus{ExitStatus::Code{7}}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Store directories are named by time, so each build needs a distinct second.
    clock_->advance(std::chrono::seconds(1));  // each bundle gets its own directory
    fs::remove(pattern);
    if (c.core_pattern) core_pattern(*c.core_pattern);
    BundleRequest r = request();
    r.exit = c.exit;
    r.core_limit = c.core_limit;
    auto handle = build_bundle(r);
    ASSERT_TRUE(handle.has_value()) << handle.error();
    const std::string archive = handle->set.full.path;
    if (!c.want) {
      EXPECT_THAT(names(archive), ::testing::Not(::testing::Contains("core.missing.txt")));
      continue;
    }
    EXPECT_EQ(names(archive).front(), "core.missing.txt");
    EXPECT_EQ(entry(archive, "core.missing.txt"), *c.want);
    EXPECT_EQ(entry(archive, "NOTE.txt"), *c.want);
  }
  // A core that is found needs no note.
  clock_->advance(std::chrono::seconds(1));
  core_pattern("core.%p");
  write_core("core");
  BundleRequest r = request();
  r.exit = ExitStatus{ExitStatus::Signal{11, true}};
  auto handle = build_bundle(r);
  ASSERT_TRUE(handle.has_value()) << handle.error();
  EXPECT_EQ(names(handle->set.full.path).front(), "core.4242");
}

// The 18 MiB budget cannot hold 19 MiB of incompressible bytes. Camera dumps are given up first,
// both of them together even when one is tiny, and then the core. Each loss is a note in order and
// a <4> warning. Only a bundled core is deleted: the 100-byte core of the first case is deleted
// and the large one of the second stays.
TEST_F(BundleTest, FullBudgetLeavesOutCameraDumpsThenTheCore) {
  // The reservation covers the 17 MiB beyond the log; the 19 MiB of random
  // bytes cannot fit in the 1 MiB more that the budget has.
  const std::string limit = "the data budget has no room for";
  struct Case {
    const char* name;
    std::size_t core_bytes;
    std::size_t camera_bytes;
    std::vector<std::string> want_names;
    std::vector<std::string> want_notes;  // prefixes of the notes, in order
    std::vector<std::string> want_warnings;
  } cases[] = {
      {"camera dumps too large",
       100,
       random_bytes().size(),
       {"core.4242", "vantic-gate-stdout.log", "dmesg.log", "logcat.log", "NOTE.txt"},
       {"camera dumps camera_core_dump_pid4242_1, camera_core_dump_pid4242_2 were left out: " +
        limit},
       {"bundle: the camera dumps are left out: " + limit}},
      {"core too large",
       random_bytes().size(),
       10,
       {"core.skipped.txt", "vantic-gate-stdout.log", "dmesg.log", "logcat.log", "NOTE.txt"},
       {"camera dumps camera_core_dump_pid4242_1, camera_core_dump_pid4242_2 were left out: " +
            limit,
        "core of 19922944 bytes was left out: " + limit},
       {"bundle: the camera dumps are left out: " + limit,
        "bundle: the core of 19922944 bytes is left out: " + limit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "data");
    store_.reset();
    open_store(18 * kMiB);
    write_core(random_bytes().substr(0, c.core_bytes));
    testing::write_file(root_ + "/data/vendor/camera/coredump/camera_core_dump_pid4242_1",
                        random_bytes().substr(0, c.camera_bytes));
    testing::write_file(root_ + "/data/vendor/camera/coredump/camera_core_dump_pid4242_2", "2");
    BundleRequest r = request();
    r.log_keep = 0;
    r.delete_core = true;

    ::testing::internal::CaptureStderr();
    auto handle = build_bundle(r);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(handle.has_value()) << handle.error();
    const std::string archive = handle->set.full.path;
    EXPECT_THAT(names(archive), ElementsAreArray(c.want_names));
    std::vector<std::string> notes = testing::split_lines(entry(archive, "NOTE.txt"));
    ASSERT_EQ(notes.size(), c.want_notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i)
      EXPECT_THAT(notes[i], HasSubstr(c.want_notes[i]));
    for (const std::string& w : c.want_warnings)
      EXPECT_THAT(log, HasSubstr("<4>vantic_gate::bundle: " + w));
    // The reservation made before writing is cut back to the archive's final size.
    EXPECT_EQ(budget_->used(), fs::file_size(archive)) << "the unused reservation went back";
    EXPECT_EQ(fs::exists(cwd_ + "/core.4242"), c.core_bytes == random_bytes().size())
        << "only a bundled core is deleted";
    Shell gz = shell("gzip -t " + sq(archive));
    EXPECT_EQ(gz.status, 0) << gz.out;
  }
}

TEST_F(BundleTest, BudgetTooSmallForAnyBundleKeepsOnlyANoteOrFails) {
  struct Case {
    const char* name;
    std::uint64_t budget;
    bool want_bundle;
  } cases[] = {
      {"room for a note", kExtraRoom, true},
      {"not even for a note", kNoteOnlyRoom - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "data");
    fs::remove(tmp_.sub("calls"));
    store_.reset();
    open_store(c.budget);
    write_core("core");
    auto handle = build_bundle(request());
    EXPECT_FALSE(fs::exists(tmp_.sub("calls"))) << "nothing is collected for a note-only bundle";
    if (!c.want_bundle) {
      ASSERT_FALSE(handle.has_value());
      EXPECT_EQ(handle.error(), kNoRoom);
      EXPECT_THAT(crashes_listing(), IsEmpty());
      EXPECT_EQ(budget_->used(), 0u);
      continue;
    }
    ASSERT_TRUE(handle.has_value()) << handle.error();
    EXPECT_THAT(names(handle->set.full.path), ElementsAre("NOTE.txt"));
    EXPECT_EQ(entry(handle->set.full.path, "NOTE.txt"),
              "the data budget had no room for a crash bundle of up to 17825802 bytes; only this "
              "note was kept\n");
  }
}

// The probe's first call is the build's reservation. Raising the flag on the second call cancels
// in the middle of the 19 MiB core. Either way the build returns kCancelled, removes its partial
// directory and gives back the budget; commands ran only when the build had started.
TEST_F(BundleTest, CancelledBuildLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool before_start;
  } cases[] = {{"before the start", true}, {"while the core is written", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "data");
    fs::remove(tmp_.sub("calls"));
    store_.reset();
    session::CancelFlag cancel = session::make_cancel_flag();
    // The first probe call is the build's reservation; the next one is the
    // archive outgrowing it in the middle of the core.
    int probes = 0;
    open_store(1024 * kMiB, [&]() -> std::optional<std::uint64_t> {
      if (++probes >= 2) cancel->store(true);
      return std::nullopt;
    });
    write_core(random_bytes());
    BundleRequest r = request();
    r.log_keep = 0;
    r.cancel = cancel;
    if (c.before_start) cancel->store(true);

    auto handle = build_bundle(r);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), kCancelled);
    EXPECT_THAT(crashes_listing(), IsEmpty()) << "no .partial- directory is left";
    EXPECT_EQ(budget_->used(), 0u);
    EXPECT_EQ(fs::exists(tmp_.sub("calls")), !c.before_start);
    if (!c.before_start) {
      EXPECT_GE(probes, 2);
    }
  }
}

// The core is opened before dmesg runs, so its bytes are bundled whatever the stub does. The path
// is deleted only while it still names the opened file: a replaced file stays with an info line,
// and a removed one is not mentioned.
TEST_F(BundleTest, BundledCoreIsDeletedOnlyWhileItsPathNamesIt) {
  // dmesg runs after the core has been opened, so its stub can change the path.
  struct Case {
    const char* name;
    std::string change;
    std::string want_log;
    bool want_file;
  } cases[] = {
      {"unchanged", "", "<6>vantic_gate::bundle: deleted {core} after bundling it\n", false},
      {"replaced", "/bin/rm {core}; echo new > {core}",
       "<6>vantic_gate::bundle: {core} now names another file, which stays\n", true},
      {"gone", "/bin/rm {core}", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->advance(std::chrono::seconds(1));  // each bundle gets its own directory
    const std::string core = write_core("the bundled core");
    auto fill = [&](std::string s) {
      for (std::size_t at; (at = s.find("{core}")) != std::string::npos;) s.replace(at, 6, core);
      return s;
    };
    stub("dmesg", fill(c.change));
    BundleRequest r = request();
    r.delete_core = true;
    ::testing::internal::CaptureStderr();
    auto handle = build_bundle(r);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(handle.has_value()) << handle.error();
    EXPECT_EQ(entry(handle->set.full.path, "core.4242"), "the bundled core");
    if (c.want_log.empty()) {
      EXPECT_THAT(log, Not(HasSubstr(core)));
    } else {
      EXPECT_THAT(log, HasSubstr(fill(c.want_log)));
    }
    EXPECT_EQ(fs::exists(core), c.want_file);
    fs::remove(core);
  }
}

// A missing firmware log, a missing logcat and a dmesg that exits 3 each just lose their entry;
// only the log gives a warning. The archive, with no entries at all, is still valid gzip.
TEST_F(BundleTest, MissingInputsAndFailingCommandsOnlyLoseTheirEntries) {
  fs::remove(session_dir_ + "/stdout.log");
  fs::remove(tmp_.sub("bin/logcat"));
  stub("dmesg", "echo partial; exit 3");
  BundleRequest r = request();
  ::testing::internal::CaptureStderr();
  auto handle = build_bundle(r);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(handle.has_value()) << handle.error();
  EXPECT_THAT(names(handle->set.full.path), IsEmpty()) << "no core, log, command output or files";
  EXPECT_THAT(log, HasSubstr("<4>vantic_gate::bundle: bundle: no firmware log: No such file or "
                             "directory (os error 2)\n"));
  Shell gz = shell("gzip -t " + sq(handle->set.full.path));
  EXPECT_EQ(gz.status, 0) << gz.out;
}

// An announced length longer than the file pads with NULs (10 bytes to 16) and a shorter one cuts
// (3). A missing path is left out silently and a directory with a DEBUG line. The reservation
// grows to exactly the file's size, and 1f 8b 08 is the gzip header with deflate.
TEST_F(BundleTest, ArchiveWriterKeepsAnnouncedLengthsAndCountsEveryByte) {
  // A file that shrinks after its header is written is padded, one that grows
  // is cut: the tar stream stays readable either way.
  const std::string shrunk = tmp_.sub("shrunk");
  testing::write_file(shrunk, "ten bytes!");
  UniqueFd fd(::open(shrunk.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  testing::write_file(tmp_.sub("grown"), "0123456789");
  const std::vector<BundleEntry> entries = {
      {"empty", std::string()},
      {"padded", OpenSource{&fd, 16}},
      {"cut", OpenSource{&fd, 3}},
      {"missing", PathSource{tmp_.sub("nothing here")}},
      {"a directory", PathSource{tmp_.sub("bin")}},
      {"from a path", PathSource{tmp_.sub("grown")}},
  };
  open_store(kMiB);
  auto room = budget::reserve(budget_, 0);
  ASSERT_TRUE(room.has_value());
  const std::string path = tmp_.sub("out.tar.gz");
  const log::Level saved = log::max_level_for_test();
  log::set_max_level(log::Level::Debug);  // a skipped path is a DEBUG line
  ::testing::internal::CaptureStderr();
  ArchiveOptions options;
  options.mtime = kNoon / 1000;
  auto written = write_archive(path, entries, *room, options);
  const std::string log = ::testing::internal::GetCapturedStderr();
  log::set_max_level(saved);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_THAT(names(path), ElementsAre("empty", "padded", "cut", "from a path"));
  EXPECT_EQ(entry(path, "padded"), std::string("ten bytes!") + std::string(6, '\0'));
  EXPECT_EQ(entry(path, "cut"), "ten");
  EXPECT_THAT(log, HasSubstr("bundle: " + tmp_.sub("bin") + " is left out: not a regular file"));
  const std::string bytes = *testing::read_file(path);
  EXPECT_EQ(written->bytes, bytes.size());
  EXPECT_EQ(written->digit_sum, digit_sum(bytes));
  EXPECT_EQ(wire::file_view_length("out.tar.gz", written->bytes, written->digit_sum),
            encoded_view("out.tar.gz", bytes).size());
  EXPECT_EQ(room->bytes(), bytes.size()) << "the reservation grew with the file, no further";
  EXPECT_EQ(bytes.substr(0, 3), "\x1f\x8b\x08");

  // A second write into the same file starts over and fails recognisably
  // when the budget is full.
  auto tiny = std::make_shared<budget::Budget>(100);
  budget::Reservation small(tiny, 0);
  auto failed = write_archive(path, entries, small, ArchiveOptions{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, ErrorCode::NoRoom);
  EXPECT_THAT(failed.error().message, HasSubstr("the data budget has no room for"));
  EXPECT_EQ(fs::file_size(path), 0u) << "the file was truncated and nothing fit";
}

// ---- USB views ----------------------------------------------------------------

TEST(BundleViews, ChooseViewSendsTheFullArchiveWhenItFitsElseTheLiteOne) {
  // Here 100 bytes with a digit sum of 250 give the prefix plus 250 plus 2 * 99 plus 2.
  const crashes::BundleFile full{"/c/full", "full.tar.gz", 100, 250};
  const crashes::BundleFile lite{"/c/lite", "lite-full.tar.gz", 10, 20};
  const std::uint64_t full_len = view_length(full);
  const std::uint64_t lite_len = view_length(lite);
  ASSERT_EQ(full_len, wire::file_view_prefix("full.tar.gz").size() + 250 + 2 * 99 + 2);
  struct Case {
    const char* name;
    std::optional<crashes::BundleFile> lite;
    std::uint64_t budget;
    std::optional<crashes::BundleFile> want;
  } cases[] = {
      {"full view exactly the budget", lite, full_len, full},
      {"full one byte over", lite, full_len - 1, lite},
      {"lite exactly the budget", lite, lite_len, lite},
      {"neither fits", lite, lite_len - 1, std::nullopt},
      {"no lite view", std::nullopt, full_len - 1, std::nullopt},
  };
  // A view fits when its length equals the budget. The full view is preferred, then the lite one;
  // without a lite view nothing is sent once the full one is over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_view(crashes::BundleSet{full, c.lite}, c.budget), c.want);
  }
}

// Reads of 1, 7 and 1 MiB bytes must join to the encoded view. The contents are empty, one byte,
// and 65539 bytes starting with a zero byte, so one-, two- and three-digit bytes fall across chunk
// edges.
TEST_F(BundleTest, FileViewStreamYieldsExactlyTheView) {
  std::string big = random_bytes().substr(0, 65536 + 3);
  big[0] = '\0';  // one-digit, two-digit and three-digit bytes across chunks
  for (const std::string& content : {std::string(), std::string("\x07", 1), big}) {
    const std::string path = tmp_.sub("view-source");
    testing::write_file(path, content);
    const std::string want = encoded_view("a \"name\".tar.gz", content);
    ASSERT_EQ(want.size(),
              wire::file_view_length("a \"name\".tar.gz", content.size(), digit_sum(content)));
    for (std::size_t out_size : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(content.size()) + " bytes, reads of " + std::to_string(out_size));
      FileViewStream stream = stream_file_view(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
                                               "a \"name\".tar.gz");
      std::string got;
      std::vector<std::uint8_t> out(out_size);
      for (;;) {
        auto n = stream.read(out);
        ASSERT_TRUE(n.has_value()) << n.error().message;
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(out.data()), *n);
      }
      EXPECT_EQ(got, want);
    }
  }
}

// With 400000 bytes the lite view drops the core and says so. With 100000 it keeps only the log
// tail. With 60 nothing fits, and the lite file is deleted. The tail is expected to be (budget -
// prefix - 2) / 5 - 4096 bytes, capped at the 30000-byte log.
TEST_F(BundleTest, UsbViewLeavesTheCoreOutOrKeepsOnlyTheLogTail) {
  LocalTime utc;
  const std::string core_bytes = random_bytes().substr(0, 200000);
  const std::string log_bytes = random_bytes().substr(300000, 30000);
  const std::string name = "core_dump_cam_1_20251216_120000.tar.gz";
  const std::string lite_name = "lite-" + name;
  const std::uint64_t prefix = wire::file_view_prefix(lite_name).size();
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::vector<std::string> entries;  // of the lite view; empty: none
    std::string note;
  } cases[] = {
      {"without the core",
       400000,
       {"vantic-gate-stdout.log", "dmesg.log", "logcat.log", "NOTE.txt"},
       ""},
      {"log tail only", 100000, {"vantic-gate-stdout.log", "NOTE.txt"}, ""},
      {"nothing fits", 60, {}, ""},
  };
  cases[0].note = "core omitted for USB transfer, 200000 bytes, fetch over HTTP\n";
  const std::uint64_t tail = (100000 - prefix - 2) / 5 - 4096;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(crashes_);
    store_.reset();
    write_core(core_bytes);
    testing::write_file(session_dir_ + "/stdout.log", log_bytes);
    BundleRequest r = request();
    r.log_keep = 1 << 20;
    r.usb_budget = c.budget;
    auto handle = build_bundle(r);
    ASSERT_TRUE(handle.has_value()) << handle.error();
    const crashes::BundleSet& set = handle->set;
    ASSERT_GT(view_length(set.full), c.budget);
    std::uint64_t on_disk = set.full.bytes;
    if (c.entries.empty()) {
      EXPECT_FALSE(set.lite.has_value());
      EXPECT_EQ(choose_view(set, c.budget), std::nullopt);
      EXPECT_THAT(crashes_listing(), ElementsAre("20251216T120000-7"));
      EXPECT_EQ(fs::exists(handle->dir + "/" + lite_name), false) << "a view too long is deleted";
    } else {
      ASSERT_TRUE(set.lite.has_value());
      EXPECT_EQ(set.lite->name, lite_name);
      EXPECT_EQ(set.lite->path, handle->dir + "/" + lite_name);
      EXPECT_LE(view_length(*set.lite), c.budget);
      EXPECT_EQ(choose_view(set, c.budget), set.lite);
      EXPECT_THAT(names(set.lite->path), ElementsAreArray(c.entries));
      const std::string bytes = *testing::read_file(set.lite->path);
      EXPECT_EQ(set.lite->bytes, bytes.size());
      EXPECT_EQ(set.lite->digit_sum, digit_sum(bytes));
      on_disk += bytes.size();
      const std::string note = entry(set.lite->path, "NOTE.txt");
      if (!c.note.empty()) {
        EXPECT_EQ(note, c.note);
      } else {
        EXPECT_EQ(note, fmt::format("the crash bundle of {} bytes is too large for one USB "
                                    "transfer, fetch it over HTTP; this view holds the last {} "
                                    "bytes of the firmware log\n",
                                    set.full.bytes, std::min<std::uint64_t>(tail, 30000)));
        EXPECT_EQ(entry(set.lite->path, "vantic-gate-stdout.log"),
                  log_bytes.substr(log_bytes.size() - std::min<std::uint64_t>(tail, 30000)));
      }
      // bundle.json lists it, so that a restarted gate serves it too.
      auto index = testing::read_file(handle->dir + "/bundle.json");
      ASSERT_TRUE(index.has_value());
      EXPECT_EQ(crashes::decode_bundle_set(*index)->lite, set.lite);
    }
    // The budget holds the full archive plus any lite view, so a deleted view gave its bytes back.
    EXPECT_EQ(budget_->used(), on_disk) << "the budget holds both files, nothing more";
  }
}

TEST_F(BundleTest, UsbViewWithoutRoomIsLeftOutAndTheBundleStays) {
  open_store(1024 * kMiB);
  const std::string dir = tmp_.sub("views");
  fs::create_directories(dir);
  const std::vector<BundleEntry> entries = {{"kern.log", random_bytes().substr(0, 5000)}};
  // The view is built with a reservation from a separate 100-byte budget that cannot hold it; the
  // build still succeeds, with no view.
  const UsbViewRequest request{.dir = dir,
                               .full_name = "full.tar.gz",
                               .full_bytes = 123456,
                               .entries = entries,
                               .firmware_log = std::string("log"),
                               .budget = 1000};
  auto tiny = std::make_shared<budget::Budget>(100);
  budget::Reservation room = budget::force_reserve(tiny, 0);
  // Silences the warning about the dropped view.
  testing::LevelGuard quiet(log::Level::Error);
  auto view = build_usb_view(request, room, ArchiveOptions{});
  ASSERT_TRUE(view.has_value()) << view.error().message;
  EXPECT_EQ(*view, std::nullopt);
  EXPECT_FALSE(fs::exists(dir + "/lite-full.tar.gz"));
  EXPECT_EQ(tiny->used(), 0u);
}

// Every entry of `archive` as libarchive reads it, by name.
std::map<std::string, std::string> read_with_libarchive(const std::string& archive) {
  std::map<std::string, std::string> out;
  ::archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, archive.c_str(), 65536) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(a);
    archive_read_free(a);
    return out;
  }
  archive_entry* e = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    std::string& bytes = out[archive_entry_pathname(e)];
    char buf[65536];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      bytes.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << archive_error_string(a);
  }
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

// Every file an external tool extracted into `dir`, by name.
std::map<std::string, std::string> extracted(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename()] = testing::read_file(e.path()).value_or("<unreadable>");
  }
  return out;
}

// The core mixes compressible runs with 1 MiB of random bytes, so blocks compress unevenly. The
// 154-byte name is over tar's 100-byte name field, so it needs a GNU long-name entry. Each of the
// three readers must return exactly the three entries, byte for byte.
TEST_F(BundleTest, ArchiveOfManyBlocksReadsBackInEveryReader) {
  // Several compression blocks, written on more threads than blocks in the
  // ring, with entries that begin and end inside blocks and a GNU long name.
  std::string core;
  std::mt19937_64 rng(3);
  while (core.size() < 3 * kMiB + 12345) {
    core.append(4096, '\0');
    for (int i = 0; i < 50; ++i) core += "frame " + std::to_string(rng() % 997) + " dropped\n";
  }
  core += random_bytes().substr(0, kMiB);
  const std::string core_path = tmp_.sub("core.4242");
  testing::write_file(core_path, core);
  UniqueFd fd(::open(core_path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const std::string long_name = std::string(150, 'n') + ".txt";
  const std::map<std::string, std::string> want = {{"core.4242", core},
                                                   {"small.txt", "a few bytes\n"},
                                                   {long_name, random_bytes().substr(0, 70000)}};
  const std::vector<BundleEntry> entries = {{"small.txt", want.at("small.txt")},
                                            {"core.4242", OpenSource{&fd, core.size()}},
                                            {long_name, want.at(long_name)}};
  open_store(1024 * kMiB);
  auto room = budget::reserve(budget_, 0);
  ASSERT_TRUE(room.has_value());
  const std::string path = tmp_.sub("out.tar.gz");
  ArchiveOptions options;
  options.threads = 3;
  auto written = write_archive(path, entries, *room, options);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(written->bytes, fs::file_size(path));

  Shell gz = shell("gzip -t " + sq(path));
  EXPECT_EQ(gz.status, 0) << gz.out;
  struct Reader {
    const char* name;
    std::function<std::map<std::string, std::string>(const std::string& dir)> read;
  };
  const std::vector<Reader> readers = {
      {"GNU tar",
       [&](const std::string& dir) {
         Shell t = shell("tar -xzf " + sq(path) + " -C " + sq(dir));
         EXPECT_EQ(t.status, 0) << t.out;
         return extracted(dir);
       }},
      {"Python tarfile",
       [&](const std::string& dir) {
         Shell t = shell(
             "python3 -c 'import sys, tarfile; tarfile.open(sys.argv[1], \"r:gz\")"
             ".extractall(sys.argv[2])' " +
             sq(path) + " " + sq(dir));
         EXPECT_EQ(t.status, 0) << t.out;
         return extracted(dir);
       }},
      {"libarchive", [&](const std::string&) { return read_with_libarchive(path); }},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    const std::string dir = tmp_.sub(std::string("read by ") + r.name);
    fs::create_directories(dir);
    const auto got = r.read(dir);
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [name, bytes] : want) {
      auto it = got.find(name);
      ASSERT_NE(it, got.end()) << name;
      EXPECT_TRUE(it->second == bytes)
          << name << ": " << it->second.size() << " bytes, want " << bytes.size();
    }
  }
}

// The ballast holds the whole 1 MiB budget, so the first block's reservation must evict. The
// evictor raises the flag and frees the ballast, and the writer then stops with Cancelled. Exactly
// one eviction and at most 1 MiB held show that it stopped well before writing 16 MiB.
TEST_F(BundleTest, ArchiveWriterStopsBetweenBlocksWhenCancelled) {
  // The flag is raised while the first compressed block is being reserved,
  // in the middle of a large entry; the writer stops a few blocks later, far
  // from the end, and its compressing threads end with it.
  const std::string big = random_bytes().substr(0, 16 * kMiB);
  const std::string big_path = tmp_.sub("big");
  testing::write_file(big_path, big);
  UniqueFd fd(::open(big_path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  open_store(kMiB);
  auto ballast = budget::reserve(budget_, kMiB);
  ASSERT_TRUE(ballast.has_value());
  auto room = budget::reserve(budget_, 0);
  ASSERT_TRUE(room.has_value());
  std::atomic<bool> cancel{false};
  int evictions = 0;
  ArchiveOptions options;
  options.threads = 2;
  options.cancel = &cancel;
  options.evict = [&](std::uint64_t) {
    ++evictions;
    cancel.store(true, std::memory_order_release);
    if (ballast->bytes() == 0) return false;
    ballast->shrink(0);
    return true;
  };
  auto written = write_archive(tmp_.sub("out.tar.gz"), {{"core", OpenSource{&fd, big.size()}}},
                               *room, options);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(written.error().message, kCancelled);
  EXPECT_EQ(evictions, 1);
  EXPECT_LE(room->bytes(), kMiB);
}

}  // namespace
}  // namespace gate::bundle
