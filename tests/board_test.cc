/*
 * Checks the board profile table, board detection from a fake file tree, the device serial lookup,
 * the agent marker and the setup check. The BoardTree fixture builds files, directories and
 * symbolic links under a temporary root and points config_.root_dir at it, so each board function
 * resolves its absolute paths beneath that root. The fixture also raises logging to INFO and
 * captures stderr, so tests can compare the exact log lines. Table-driven tests share one root
 * across their cases, so each loop removes the subtrees it uses before building the next case.
 */
#include "board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "test_util.h"

namespace gate::board {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Looks a profile up by exact name and aborts on an unknown one, so a misspelled name in a test
// stops the run instead of dereferencing null.
const BoardProfile& profile(std::string_view name) {
  const BoardProfile* p = lookup_board(name);
  if (p == nullptr) std::abort();
  return *p;
}

// A fake board tree in a temporary directory, with logging at INFO so that
// the detection line is visible.
class BoardTree : public ::testing::Test {
 public:
  // Keeps the current maximum level so the destructor can restore it; without that, INFO logging
  // would carry over into later tests in the same process.
  BoardTree() : saved_level_(log::max_level_for_test()) {
    log::set_max_level(log::Level::Info);
    config_.root_dir = root_.path().string();
  }
  ~BoardTree() override { log::set_max_level(saved_level_); }

  // A file with `content` at the board path `path`, or a directory when the
  // path ends in "/".
  void put(std::string_view path, std::string_view content = "") {
    // The board path is mapped into the temporary root. A trailing slash survives the join, so
    // "/sys/module/qcom_ipcc/" becomes a directory and a path without one becomes a file.
    std::string real = under_root(config_.root_dir, path);
    if (real.ends_with('/')) {
      fs::create_directories(real);
    } else {
      testing::write_file(real, content);
    }
  }

  // Parent directories are created first because create_symlink does not create them. The target
  // is used as given, so callers pass t.real(...) for a target inside the tree, or a real system
  // path.
  void link(std::string_view path, const std::string& target) {
    std::string real = under_root(config_.root_dir, path);
    fs::create_directories(fs::path(real).parent_path());
    fs::create_symlink(target, real);
  }

  // The host path of a board path, used for assertions and as a link target.
  std::string real(std::string_view path) const { return under_root(config_.root_dir, path); }

  // Redirects stderr around body, returns its value and hands back the captured output split into
  // lines. The capture is process-wide, so calls must not be nested.
  template <typename T>
  T capture(const std::function<T()>& body, std::vector<std::string>& lines) {
    ::testing::internal::CaptureStderr();
    T result = body();
    lines = testing::split_lines(::testing::internal::GetCapturedStderr());
    return result;
  }

  // Overload for bodies with no result; the captured lines are the return value.
  std::vector<std::string> capture(const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    body();
    return testing::split_lines(::testing::internal::GetCapturedStderr());
  }

  // Public so test bodies and case lambdas can reach the root and change the configuration between
  // cases.
  testing::TempDir root_;
  config::Config config_;

 private:
  log::Level saved_level_;
};

// Detection tries profiles in table order, so the order of profiles() is part of the contract.
// Lookup is exact: a different case, a trailing space or line feed, the empty name and a prefix
// all return null.
TEST(Board, TableOrderGivesTheNamesAndLookupIsExact) {
  std::vector<std::string_view> names;
  for (const BoardProfile& p : profiles()) names.push_back(p.name);
  EXPECT_THAT(names, ElementsAreArray(kBoardNames));
  EXPECT_THAT(names, ElementsAre("keembay", "vela4", "rid-av1", "vela4-mainline"));

  for (std::string_view name : kBoardNames) {
    ASSERT_NE(lookup_board(name), nullptr) << name;
    EXPECT_EQ(lookup_board(name)->name, name);
  }
  for (std::string_view name : {"Keembay", "vela4 ", "", "rid", "vela4-mainline\n"}) {
    EXPECT_EQ(lookup_board(name), nullptr) << name;
  }
}

// The replacement wraps the original test in braces with an || alternative, and the inner double
// quotes stay in the string as written. A profile without a script test holds nullopt.
TEST(Board, MainlineScriptRewriteKeepsItsInnerQuotes) {
  const BoardProfile& p = profile("vela4-mainline");
  EXPECT_EQ(p.script_test, "[ -d /sys/module/qcom_ipcc ]");
  EXPECT_EQ(p.script_test_replacement,
            "{ [ -d /sys/module/qcom_ipcc ] || grep -qsa \"qcom,qcs8550\" "
            "/proc/device-tree/compatible /sys/bus/soc/devices/soc0/machine; }");
  EXPECT_EQ(p.agent_dir, "/etc/agentconfd");
  EXPECT_EQ(profile("vela4").script_test, std::nullopt);
}

// A root of "/" leaves the path unchanged, and slashes at the join collapse to one. For example
// "/tmp/fake" and "//etc" give "/tmp/fake/etc".
TEST(Board, UnderRootJoinsWithoutDoublingSlashes) {
  EXPECT_EQ(under_root("/", "/sys/module/x"), "/sys/module/x");
  EXPECT_EQ(under_root("/tmp/fake", "/sys/module/x"), "/tmp/fake/sys/module/x");
  EXPECT_EQ(under_root("/tmp/fake/", "/etc/a.partial"), "/tmp/fake/etc/a.partial");
  EXPECT_EQ(under_root("/tmp/fake", "//etc"), "/tmp/fake/etc");
}

// Each case builds a tree, sets or clears the configured board, then checks the chosen profile and
// the exact log lines. The prefixes <3> and <6> are the error and info priorities of the fallback
// line and the detection line.
TEST_F(BoardTree, DetectionTriesTheTableInOrder) {
  struct Case {
    const char* name;
    std::function<void(BoardTree&)> tree;
    std::optional<std::string> configured;
    std::string want;
    std::vector<std::string> log;
  };
  const std::string kFallbackLine =
      "<3>vantic_gate::board: could not detect platform, defaulting to keembay";
  auto detected = [](std::string_view name) {
    return "<6>vantic_gate::board: detected board " + std::string(name);
  };
  const std::string machine = "/sys/bus/soc/devices/soc0/machine";
  const std::string compatible = "/proc/device-tree/compatible";
  // The compatible file is a list of NUL-terminated strings, so its literals pass an explicit
  // length; a std::string built from a plain char pointer would stop at the first NUL. An entry
  // matches only in full ("icatch,v9x" does not match), while the machine name matches as a
  // case-sensitive substring and reads as empty when it is not UTF-8.
  const Case cases[] = {
      {"empty tree", [](BoardTree&) {}, std::nullopt, "keembay", {kFallbackLine}},
      {"keembay camera",
       [](BoardTree& t) { t.put("/sys/devices/platform/keembay_camera/"); },
       std::nullopt,
       "keembay",
       {detected("keembay")}},
      {"qcom_ipcc wins over QCS8550",
       [&](BoardTree& t) {
         // Both the module directory and the QCS8550 machine name are present. The earlier table
         // entry is the one reported, which shows that detection stops at the first profile that
         // matches.
         t.put("/sys/module/qcom_ipcc/");
         t.put(machine, "QCS8550");
       },
       std::nullopt,
       "vela4",
       {detected("vela4")}},
      {"compatible entry among others",
       [&](BoardTree& t) { t.put(compatible, std::string("vendor,board\0icatch,v9\0", 23)); },
       std::nullopt,
       "rid-av1",
       {detected("rid-av1")}},
      {"compatible entry without trailing NUL",
       [&](BoardTree& t) { t.put(compatible, "icatch,v9"); },
       std::nullopt,
       "rid-av1",
       {detected("rid-av1")}},
      {"compatible prefix only",
       [&](BoardTree& t) { t.put(compatible, std::string("icatch,v9x\0", 11)); },
       std::nullopt,
       "keembay",
       {kFallbackLine}},
      {"machine name contains",
       [&](BoardTree& t) { t.put(machine, "Qualcomm Technologies, Inc QCS8550\n"); },
       std::nullopt,
       "vela4-mainline",
       {detected("vela4-mainline")}},
      {"machine name in small letters",
       [&](BoardTree& t) { t.put(machine, "qcs8550"); },
       std::nullopt,
       "keembay",
       {kFallbackLine}},
      {"machine name that is not UTF-8 reads as empty",
       [&](BoardTree& t) { t.put(machine, "\xFFQCS8550"); },
       std::nullopt,
       "keembay",
       {kFallbackLine}},
      {"symbolic link to a directory",
       [](BoardTree& t) {
         // The module path is a link to a real directory, and detection follows it. The next case
         // shows that a link whose target is missing does not count.
         t.put("/elsewhere/");
         t.link("/sys/module/qcom_ipcc", t.real("/elsewhere"));
       },
       std::nullopt,
       "vela4",
       {detected("vela4")}},
      {"dangling symbolic link",
       [](BoardTree& t) { t.link("/sys/module/qcom_ipcc", t.real("/nowhere")); },
       std::nullopt,
       "keembay",
       {kFallbackLine}},
      {"configured board wins silently",
       [](BoardTree& t) { t.put("/sys/module/qcom_ipcc/"); },
       "rid-av1",
       "rid-av1",
       {}},
  };
  // All cases share one root, so a file left by an earlier case would change detection; removing
  // the three subtrees resets the tree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.path() / "sys");
    fs::remove_all(root_.path() / "proc");
    fs::remove_all(root_.path() / "elsewhere");
    c.tree(*this);
    // Set on every pass so a configured board never leaks from one case into the next. Only the
    // last case sets one, and then detection is skipped without a log line.
    config_.board = c.configured;
    std::vector<std::string> lines;
    // detect_board returns a reference, so its address is captured to compare the profile's name
    // after the call.
    const BoardProfile* got =
        capture<const BoardProfile*>([&] { return &detect_board(config_); }, lines);
    EXPECT_EQ(got->name, c.want);
    EXPECT_THAT(lines, ElementsAreArray(c.log));
  }
}

// Each board has its own ordered list of serial sources. A value is cut at the first NUL or line
// feed and nothing else is trimmed. When the cut value is empty or not UTF-8, the lookup moves on
// to the next source, and a configured serial overrides them all. No case logs anything.
TEST_F(BoardTree, SerialComesFromTheFirstUsableSource) {
  struct Case {
    const char* name;
    std::string board;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> configured;
    std::string want;
  };
  // The cases pair the first path with the board listed first in the table, the device-tree path
  // and the MAC address with the third, and the soc0 path with the second.
  const std::string kb = "/sys/firmware/devicetree/base/serial-number";
  const std::string dt = "/proc/device-tree/serial-number";
  const std::string mac = "/sys/class/net/eth0/address";
  const std::string soc = "/sys/bus/soc/devices/soc0/serial_number";
  const Case cases[] = {
      {"cut at NUL", "keembay", {{kb, std::string("ABC123\0more\n", 12)}}, std::nullopt, "ABC123"},
      {"cut at line feed", "vela4", {{soc, "XYZ\n"}}, std::nullopt, "XYZ"},
      {"nothing else trimmed", "vela4", {{soc, " S 1\t\n"}}, std::nullopt, " S 1\t"},
      {"leading line feed skips to the next source",
       "rid-av1",
       {{dt, "\nABC"}, {mac, "00:11:22:33:44:55\n"}},
       std::nullopt,
       "00:11:22:33:44:55"},
      {"no device-tree serial: the MAC address",
       "rid-av1",
       {{mac, "00:11:22:33:44:55\n"}},
       std::nullopt,
       "00:11:22:33:44:55"},
      {"not UTF-8 skips to the next source",
       "rid-av1",
       {{dt, "AB\xFF"}, {mac, "aa:bb"}},
       std::nullopt,
       "aa:bb"},
      {"device tree first", "rid-av1", {{dt, "DT1"}, {mac, "aa:bb"}}, std::nullopt, "DT1"},
      {"configured serial wins", "keembay", {{kb, "ABC"}}, "cfg-1", "cfg-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.path() / "sys");
    fs::remove_all(root_.path() / "proc");
    // For example "ABC123\0more\n" (12 bytes) reads as "ABC123", and "\nABC" is cut to nothing, so
    // the MAC file is used.
    for (const auto& [path, content] : c.files) put(path, content);
    config_.serial = c.configured;
    std::vector<std::string> lines;
    std::string got =
        capture<std::string>([&] { return device_serial(config_, profile(c.board)); }, lines);
    EXPECT_EQ(got, c.want);
    // Falling through to a later source is silent; only the final fallback logs, as the test below
    // shows.
    EXPECT_THAT(lines, IsEmpty());
  }
}

// Serial sources on a real board are procfs and sysfs files, which report a
// size of 0 or 4096 whatever they hold; the tree links its sources to real ones.
TEST_F(BoardTree, SerialIsReadWholeFromRealSystemFiles) {
  // Needs a real hostname; without one there is nothing to compare against.
  const std::string hostname = testing::read_file("/proc/sys/kernel/hostname").value_or("");
  ASSERT_FALSE(hostname.empty());
  // procfs and sysfs report a size of 0 or 4096 whatever they hold, so matching the hostname shows
  // that the serial is read to its end rather than to its reported size.
  link("/proc/device-tree/serial-number", "/proc/sys/kernel/hostname");
  link("/sys/class/net/eth0/address", "/sys/class/net/lo/address");
  // The expected value follows the cut rule: the hostname up to its first line feed.
  EXPECT_EQ(device_serial(config_, profile("rid-av1")), hostname.substr(0, hostname.find('\n')));
  // With the device-tree source gone, the lookup falls through to the MAC source, which is linked
  // to the loopback interface whose address is all zeros.
  fs::remove(real("/proc/device-tree/serial-number"));
  EXPECT_EQ(device_serial(config_, profile("rid-av1")), "00:00:00:00:00:00");
}

// A serial file holding only a line feed reads as empty. The second board's own source is absent,
// so both boards end at the fixed fallback with one error line.
TEST_F(BoardTree, SerialFallsBackWithAnErrorLine) {
  put("/sys/firmware/devicetree/base/serial-number", "\n");
  for (std::string_view board : {"keembay", "vela4"}) {
    SCOPED_TRACE(board);
    std::vector<std::string> lines;
    std::string got =
        capture<std::string>([&] { return device_serial(config_, profile(board)); }, lines);
    EXPECT_EQ(got, "tether-gate");
    EXPECT_THAT(lines, ElementsAre("<3>vantic_gate::board: couldn't retrieve the device serial "
                                   "number, using 'tether-gate'"));
  }
}

// With no agent directory, the directory is built under a ".partial" name and then put in place
// holding an empty .setup_complete. A leftover partial directory is discarded, not reused.
// Afterwards needs_setup is false, and a second call leaves the existing marker untouched.
TEST_F(BoardTree, AgentMarkerIsCreatedOnceWithItsDirectory) {
  const BoardProfile& mainline = profile("vela4-mainline");
  const std::string agent = real("/etc/agentconfd");
  // A left-over of an interrupted attempt is replaced, not reused.
  put("/etc/agentconfd.partial/stale", "x");

  EXPECT_THAT(capture([&] { ensure_agent_marker(mainline, config_.root_dir); }),
              ElementsAre("<6>vantic_gate::board: no Corvane agent on this system: created " +
                          agent + " with the setup marker"));
  EXPECT_EQ(testing::read_file(agent + "/.setup_complete"), "");
  EXPECT_FALSE(fs::exists(agent + "/stale"));
  EXPECT_FALSE(fs::exists(real("/etc/agentconfd.partial")));
  EXPECT_FALSE(needs_setup(mainline, config_.root_dir));

  // A second start finds the directory and changes nothing.
  testing::write_file(agent + "/.setup_complete", "kept");
  EXPECT_THAT(capture([&] { ensure_agent_marker(mainline, config_.root_dir); }), IsEmpty());
  EXPECT_EQ(testing::read_file(agent + "/.setup_complete"), "kept");
}

// An agent directory that already has content counts as installed, so no marker is added and
// nothing is logged.
TEST_F(BoardTree, AgentMarkerLeavesAnExistingAgentAlone) {
  put("/etc/agentconfd/agent.conf", "installed");
  EXPECT_THAT(capture([&] { ensure_agent_marker(profile("vela4-mainline"), config_.root_dir); }),
              IsEmpty());
  EXPECT_FALSE(fs::exists(real("/etc/agentconfd/.setup_complete")));
}

// Profiles without an agent directory make ensure_agent_marker do nothing. Checking /etc inside
// the loop shows that none of the three boards creates anything.
TEST_F(BoardTree, AgentMarkerIsOnlyForBoardsWithAnAgentDirectory) {
  for (std::string_view board : {"keembay", "vela4", "rid-av1"}) {
    SCOPED_TRACE(board);
    EXPECT_THAT(capture([&] { ensure_agent_marker(profile(board), config_.root_dir); }), IsEmpty());
    EXPECT_FALSE(fs::exists(real("/etc")));
  }
}

// A regular file at /etc makes the creation fail with ENOTDIR (error 20). The result is one <4>
// warning that names the final directory, no partial directory left behind, and the blocking
// file's content unchanged.
TEST_F(BoardTree, AgentMarkerFailureIsAWarningAndLeavesNoPartial) {
  // A file where the agent directory's parent must be.
  put("/etc", "not a directory");
  EXPECT_THAT(capture([&] { ensure_agent_marker(profile("vela4-mainline"), config_.root_dir); }),
              ElementsAre("<4>vantic_gate::board: cannot mark the device as configured in " +
                          real("/etc/agentconfd") + ": Not a directory (os error 20)"));
  EXPECT_FALSE(fs::exists(real("/etc/agentconfd.partial")));
  EXPECT_EQ(testing::read_file(real("/etc")), "not a directory");
}

TEST_F(BoardTree, NeedsSetupUntilAMarkerExists) {
  struct Case {
    const char* name;
    std::string board;
    std::function<void(BoardTree&)> tree;
    bool want;
  };
  const std::string factory = "/persist/factory/enabled";
  const std::string marker = "/etc/agentconfd/.setup_complete";
  // The three non-mainline boards each run a case. The third board never needs setup, and the
  // first two need it until a factory marker or an agent marker exists. A marker linked to itself
  // cannot be stat'ed, and that unknown state counts as present. The mainline board needs setup
  // only when its agent directory exists without the marker.
  const Case cases[] = {
      {"no markers on rid-av1", "rid-av1", [](BoardTree&) {}, false},
      {"keembay with neither marker", "keembay", [](BoardTree&) {}, true},
      {"factory marker", "keembay", [&](BoardTree& t) { t.put(factory); }, false},
      {"agent marker", "vela4", [&](BoardTree& t) { t.put(marker); }, false},
      {"a file where a marker's parent must be is no marker", "keembay",
       [](BoardTree& t) { t.put("/persist", "file"); }, true},
      {"a marker whose existence cannot be determined counts", "keembay",
       [&](BoardTree& t) { t.link(factory, t.real(factory)); }, false},
      {"mainline without its agent directory", "vela4-mainline", [](BoardTree&) {}, false},
      {"mainline with an empty agent directory", "vela4-mainline",
       [](BoardTree& t) { t.put("/etc/agentconfd/"); }, true},
      {"mainline with its marker", "vela4-mainline", [&](BoardTree& t) { t.put(marker); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the two subtrees that hold markers are reset between cases.
    fs::remove_all(root_.path() / "persist");
    fs::remove_all(root_.path() / "etc");
    c.tree(*this);
    EXPECT_EQ(needs_setup(profile(c.board), config_.root_dir), c.want);
  }
}

}  // namespace
}  // namespace gate::board
