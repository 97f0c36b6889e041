/*
 * Checks that only the mainline board profile gets a script rule, and that rewrite_scripts applies
 * it to a package. Each top-level .sh file in the package's scripts directory has every copy of
 * the rule's test replaced, keeps its permissions and gets one info log line, and the call returns
 * how many files changed. Symbolic links, nested directories, other suffixes and files already
 * holding the replacement stay as they are. A missing scripts directory counts zero, while invalid
 * UTF-8 or a scripts path that is a file ends the rewrite with an error.
 */
#include "pkgscripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "board.h"
#include "log.h"
#include "test_util.h"

namespace gate::pkgscripts {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kTest = "[ -d /sys/module/qcom_ipcc ]";

ScriptRule mainline_rule() {
  const board::BoardProfile* profile = board::lookup_board("vela4-mainline");
  // EXPECT is used here because gtest's ASSERT macros work only in functions returning void.
  EXPECT_NE(profile, nullptr);
  auto rule = rule_for(*profile);
  EXPECT_TRUE(rule);
  return *rule;
}

using gate::testing::LevelGuard;

TEST(PkgScripts, OnlyTheMainlineBoardHasARule) {
  for (const board::BoardProfile& profile : board::profiles()) {
    SCOPED_TRACE(profile.name);
    EXPECT_EQ(rule_for(profile).has_value(), profile.name == "vela4-mainline");
  }
  const ScriptRule rule = mainline_rule();
  EXPECT_EQ(rule.test, kTest);
  // The replacement keeps the original test and adds an alternative check, so the test text also
  // appears inside it.
  EXPECT_EQ(rule.replacement,
            "{ [ -d /sys/module/qcom_ipcc ] || grep -qsa \"qcom,qcs8550\" "
            "/proc/device-tree/compatible /sys/bus/soc/devices/soc0/machine; }");
}

TEST(PkgScripts, RewritesEveryTestInTopLevelShellScriptsOnly) {
  testing::TempDir dir;
  const ScriptRule rule = mainline_rule();
  const std::string q(rule.replacement);
  const std::string t(kTest);
  struct File {
    const char* name;
    std::string before;
    std::string after;  // same as before when untouched
  };
  // ".sh" is a name made only of the suffix and still counts. done.sh already holds the
  // replacement, so its remaining bare test is left alone. setup.bash has another suffix and
  // sub/inner.sh is nested, so neither changes.
  const File files[] = {
      {"twice.sh", "if " + t + "; then a; fi\nif " + t + "; then b; fi\n",
       "if " + q + "; then a; fi\nif " + q + "; then b; fi\n"},
      {".sh", t, q},
      {"done.sh", "if " + q + "; then x; fi\n" + t + "\n", "if " + q + "; then x; fi\n" + t + "\n"},
      {"plain.sh", "echo no test here\n", "echo no test here\n"},
      {"setup.bash", t, t},
      {"sub/inner.sh", t, t},
  };
  for (const File& f : files) testing::write_file(dir.path() / "scripts" / f.name, f.before);
  ::chmod(dir.sub("scripts/twice.sh").c_str(), 0750);
  // A link named like a script must not lead the rewrite to its target.
  testing::write_file(dir.path() / "outside.sh", t);
  std::filesystem::create_symlink(dir.path() / "outside.sh", dir.path() / "scripts" / "run.sh");

  LevelGuard level(log::Level::Info);
  ::testing::internal::CaptureStderr();
  auto count = rewrite_scripts(dir.path(), rule);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(count) << count.error().message;
  // Two files changed, twice.sh and .sh; the count is of files, so twice.sh's two tests count
  // once.
  EXPECT_EQ(*count, 2u);
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(testing::read_file(dir.path() / "scripts" / f.name), f.after);
  }
  EXPECT_EQ(testing::read_file(dir.path() / "outside.sh"), t);
  // The rewrite must keep the script's mode bits, here 0750.
  EXPECT_EQ(std::filesystem::status(dir.path() / "scripts" / "twice.sh").permissions(),
            std::filesystem::perms(0750));
  const std::string line =
      "<6>vantic_gate::pkgscripts: rewrote " + dir.sub("scripts/twice.sh") + " for this board\n";
  EXPECT_THAT(err, HasSubstr(line));
  // find and rfind agree only when the line occurs once, even though twice.sh had two tests.
  EXPECT_EQ(err.find(line), err.rfind(line)) << "one line per file";

  // A second pass finds everything rewritten already.
  auto again = rewrite_scripts(dir.path(), rule);
  // Each rewritten file now contains the replacement, which itself holds the test text, so the
  // second pass must recognise it rather than wrap it again.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(PkgScripts, MissingScriptsDirectoryCountsZero) {
  testing::TempDir dir;
  LevelGuard level(log::Level::Debug);
  ::testing::internal::CaptureStderr();
  auto count = rewrite_scripts(dir.path(), mainline_rule());
  // Even at debug level, a missing scripts directory produces no log output.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
}

TEST(PkgScripts, ScriptsLinkedOutsideThePackageAreLeftAlone) {
  testing::TempDir dir;
  const std::string t(kTest);
  testing::write_file(dir.path() / "elsewhere" / "boot.sh", t);
  std::filesystem::create_directories(dir.path() / "pkg");
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "pkg" / "scripts");

  LevelGuard level(log::Level::Info);
  ::testing::internal::CaptureStderr();
  auto count = rewrite_scripts(dir.path() / "pkg", mainline_rule());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(testing::read_file(dir.path() / "elsewhere" / "boot.sh"), t);
  // The link itself is reported at warning priority <4>, and nothing behind it is changed.
  EXPECT_EQ(err, "<4>vantic_gate::pkgscripts: " + dir.sub("pkg/scripts") +
                     " is a symbolic link; its scripts are left alone\n");
}

TEST(PkgScripts, ErrorsEndTheRewrite) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    void (*prepare)(const testing::TempDir&);
    const char* want;
  };
  const Case cases[] = {
      {"script not valid UTF-8",
       [](const testing::TempDir& d) {
         // The invalid bytes follow the five bytes of "echo ", hence byte offset 5; the path in
         // the message is relative to the package root.
         testing::write_file(d.path() / "scripts" / "bad.sh", "echo \xff\xfe\n");
       },
       "scripts/bad.sh is not valid UTF-8 (byte offset 5)"},
      {"scripts is a file",
       [](const testing::TempDir& d) { testing::write_file(d.path() / "scripts", "x"); },
       "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    c.prepare(dir);
    auto count = rewrite_scripts(dir.path(), mainline_rule());
    // Either error ends the call with an error value instead of a count.
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().message, c.want);
  }
}

}  // namespace
}  // namespace gate::pkgscripts
