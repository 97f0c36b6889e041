/*
 * Checks the OS update flow. parse_progress turns one line of installer output into a fraction
 * from 0 to 1. install_update runs the install command on the staged image and streams its output
 * into the shared state's progress, then deletes the image and either reboots or returns to Idle
 * with an error message. The fixture puts stub shell scripts first on PATH and points the reboot
 * command at a stub; each stub appends its name and arguments to a calls file, so the tests can
 * check which programs ran.
 */
#include "osupdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "test_util.h"

namespace gate::osupdate {
namespace {

using ::testing::HasSubstr;

// The cases pin the rules: only the digit run touching a percent sign counts, the rightmost usable
// sign wins, values above 100 clamp to 1.0, and runs that overflow 32 bits are rejected. For
// example, "30% then 4294967296%" skips the overflowing run and falls back to 30, giving 0.3, and
// "1%%" skips the empty run to give 0.01.
TEST(OsUpdate, ParseProgressFindsTheLastUsablePercentage) {
  struct Case {
    const char* name;
    std::string_view line;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"plain", "Installing 37%", 0.37},
      {"last percent wins", "50% done, 60%", 0.6},
      {"text after the sign", "12%x", 0.12},
      {"capped at 100", "250%", 1.0},
      {"zero", "0%", 0.0},
      {"leading zeros", "0000000000000000000042%", 0.42},
      {"largest 32-bit value", "4294967295%", 1.0},
      {"no digits", "abc%", std::nullopt},
      {"lone sign", "%", std::nullopt},
      {"no sign", "Installing 37", std::nullopt},
      {"empty", "", std::nullopt},
      {"digits after the sign only", "% 37", std::nullopt},
      {"overflow alone", "4294967296%", std::nullopt},
      {"overflow falls back to an earlier sign", "30% then 4294967296%", 0.3},
      {"empty run falls back to an earlier sign", "1%%", 0.01},
      {"only the run next to the sign counts", "12 3%", 0.03},
      {"non-ASCII digits are not digits", "\xd9\xa5%", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<double> got = parse_progress(c.line);
    // Presence is compared first, so a case expecting nullopt never dereferences an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

// Runs install_update with stub programs in a temporary bin directory. The
// reboot command is a stub too, so the machine's own tools never run.
class OsUpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "bin");
    // PATH lists the stub bin directory first, so a bare program name in the install command
    // resolves to a stub, while /usr/bin and /bin keep other tools reachable.
    settings_ = default_settings(dir_.sub("root"), {{"PATH", dir_.sub("bin") + ":/usr/bin:/bin"}});
    settings_.reboot_command = {dir_.sub("bin/reboot")};
    // A zero delay keeps each test from waiting the two seconds that default_settings gives.
    settings_.reboot_delay = std::chrono::milliseconds(0);
    // The install tests expect install_update to remove this image, so it must exist before each
    // call.
    testing::write_file(settings_.image_path, "image bytes");
    write_stub("reboot", "exit 0");
    // As the route leaves it just before the installer starts.
    shared_.state = UpdateState{.phase = Phase::Installing, .progress = 0.0, .last_message = ""};
  }

  // A stub that appends its name and arguments to `calls`, then runs `body`.
  void write_stub(const std::string& name, const std::string& body) {
    // $* joins the arguments with spaces, so a call with no arguments logs the name followed by
    // one trailing space.
    const std::filesystem::path file = dir_.path() / "bin" / name;
    testing::write_file(
        file, "#!/bin/sh\necho \"" + name + " $*\" >> '" + dir_.sub("calls") + "'\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }

  [[nodiscard]] std::vector<std::string> calls() const {
    // A missing calls file means no stub ran, which yields an empty list.
    return testing::split_lines(testing::read_file(dir_.path() / "calls").value_or(""));
  }

  [[nodiscard]] bool image_exists() const { return std::filesystem::exists(settings_.image_path); }

  testing::TempDir dir_;
  UpdateSettings settings_;
  SharedUpdateState shared_;
};

TEST_F(OsUpdateInstall, SuccessReportsProgressThenReboots) {
  // Carriage returns only, as a tool redrawing one status line does. The
  // redraws after 55% add up to more than one line may hold, so 55% survives
  // only when each carriage return ends a line.
  write_stub("mender", R"(printf 'Installing 10%%\rInstalling 20%%\r\r\rInstalling 55%%\r'
i=0; while [ $i -lt 600 ]; do printf 'working\r'; i=$((i+1)); done)");
  // The 600 redraws of "working\r" are 4800 bytes, above the 4096-byte line limit. If carriage
  // returns did not end lines, the 55% would be cut away with the line's head; those redraws hold
  // no percent sign, so 0.55 stays.
  install_update(settings_, shared_);

  UpdateState got = read_state(shared_);
  EXPECT_EQ(got.phase, Phase::Rebooting);
  EXPECT_EQ(got.last_message, "Done! Rebooting...");
  EXPECT_DOUBLE_EQ(got.progress, 0.55);
  // The reboot stub gets no arguments, hence "reboot " with its trailing space, and it is logged
  // only after the install call.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"mender -install " + settings_.image_path, "reboot "}));
  EXPECT_FALSE(image_exists());
}

TEST_F(OsUpdateInstall, OutputSplitAcrossReadsAndUnterminatedLastLineCount) {
  // The first line spans many 1024-byte reads; the last has no line end.
  write_stub("mender", R"(printf '%2000s5%%\n' x; printf '77%%')");
  // The first line is 1999 spaces, an x and "5%", so its sign lies past the first 1024 bytes; the
  // final "77%" is parsed when output ends and replaces 0.05.
  install_update(settings_, shared_);
  EXPECT_EQ(read_state(shared_).phase, Phase::Rebooting);
  EXPECT_DOUBLE_EQ(read_state(shared_).progress, 0.77);
}

TEST_F(OsUpdateInstall, OverLongLineKeepsOnlyItsTail) {
  // "90%" sits at the head of a line longer than 4096 bytes and is dropped;
  // the earlier line's value stays.
  write_stub("mender", R"(printf '8%%\n90%%'; printf '%4096s\n' y)");
  // The second line is "90%" plus 4096 padding bytes, 4099 bytes before its newline, so its head
  // falls outside the kept tail.
  install_update(settings_, shared_);
  EXPECT_DOUBLE_EQ(read_state(shared_).progress, 0.08);
}

TEST_F(OsUpdateInstall, UnsuccessfulToolLeavesIdleWithItsStatusAndNoReboot) {
  struct Case {
    const char* name;
    std::string body;
    std::string want_message;
  };
  const Case cases[] = {
      {"exit 1", "printf '30%%\\n'; exit 1", "Error updating: mender exited with exit status: 1"},
      {"exit 3", "printf '30%%\\n'; exit 3", "Error updating: mender exited with exit status: 3"},
      {"killed", "printf '30%%\\n'; kill -9 $$",
       "Error updating: mender exited with signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the calls file and restoring the image and state keep each case independent of the
    // one before.
    std::filesystem::remove(dir_.path() / "calls");
    testing::write_file(settings_.image_path, "image bytes");
    shared_.state = UpdateState{.phase = Phase::Installing, .progress = 0.0, .last_message = ""};
    write_stub("mender", c.body);

    ::testing::internal::CaptureStderr();
    install_update(settings_, shared_);
    const std::string log = ::testing::internal::GetCapturedStderr();

    UpdateState got = read_state(shared_);
    EXPECT_EQ(got.phase, Phase::Idle);
    EXPECT_EQ(got.last_message, c.want_message);
    EXPECT_DOUBLE_EQ(got.progress, 0.3);  // the last value seen is kept
    // Only the install stub appears: a failing tool never reaches the reboot command.
    EXPECT_EQ(calls(), (std::vector<std::string>{"mender -install " + settings_.image_path}));
    EXPECT_FALSE(image_exists());
    EXPECT_THAT(log, HasSubstr("<3>vantic_gate::osupdate: OS update failed: mender exited with"));
  }
}

TEST_F(OsUpdateInstall, ToolThatCannotRunLeavesIdle) {
  struct Case {
    const char* name;
    std::vector<std::string> install_command;
    std::string want_message;
  };
  const Case cases[] = {
      {"empty command", {}, "Error updating: empty command"},
      {"missing program",
       {"no-such-tool", "-install"},
       "Error updating: No such file or directory (os error 2)"},
      {"directory as program",
       {dir_.sub("bin"), "-install"},
       "Error updating: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(settings_.image_path, "image bytes");
    shared_.state = UpdateState{.phase = Phase::Installing, .progress = 0.25, .last_message = ""};
    settings_.install_command = c.install_command;

    ::testing::internal::CaptureStderr();
    install_update(settings_, shared_);
    const std::string log = ::testing::internal::GetCapturedStderr();

    UpdateState got = read_state(shared_);
    EXPECT_EQ(got.phase, Phase::Idle);
    // Matched by substring, since the os error text comes from the system.
    EXPECT_THAT(got.last_message, HasSubstr(c.want_message));
    // No program ran, so the 0.25 set before the call is left as it was and no calls file is
    // created.
    EXPECT_DOUBLE_EQ(got.progress, 0.25);
    EXPECT_FALSE(image_exists());
    EXPECT_TRUE(calls().empty());
    EXPECT_THAT(log, HasSubstr("OS update failed: "));
  }
}

TEST_F(OsUpdateInstall, FailedRebootIsLoggedAndStateStaysRebooting) {
  write_stub("mender", "exit 0");
  struct Case {
    const char* name;
    std::vector<std::string> reboot_command;
  };
  const Case cases[] = {
      {"missing reboot", {dir_.sub("bin/no-such-reboot")}},
      {"empty reboot", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared_.state = UpdateState{.phase = Phase::Installing, .progress = 0.0, .last_message = ""};
    settings_.reboot_command = c.reboot_command;

    ::testing::internal::CaptureStderr();
    install_update(settings_, shared_);
    const std::string log = ::testing::internal::GetCapturedStderr();

    UpdateState got = read_state(shared_);
    // After a finished install the phase is already Rebooting, so a missing or empty reboot
    // command is only logged and does not send the state back to Idle.
    EXPECT_EQ(got.phase, Phase::Rebooting);
    EXPECT_EQ(got.last_message, "Done! Rebooting...");
    EXPECT_THAT(log, HasSubstr("<3>vantic_gate::osupdate: reboot after the OS update failed: "));
  }
}

TEST(OsUpdate, DefaultSettingsStageUnderTheRootDirectory) {
  UpdateSettings s = default_settings("/board", {});
  // The staging directory lies under the given root, and the image path is a fixed file name
  // inside it.
  EXPECT_EQ(s.staging_dir, "/board/data/tmp/vantic_gate");
  EXPECT_EQ(s.image_path, "/board/data/tmp/vantic_gate/os_update.mender");
  EXPECT_EQ(s.install_command, (std::vector<std::string>{"mender", "-install"}));
  EXPECT_EQ(s.reboot_command, (std::vector<std::string>{"/sbin/reboot"}));
  EXPECT_EQ(s.reboot_delay, std::chrono::seconds(2));
}

}  // namespace
}  // namespace gate::osupdate
