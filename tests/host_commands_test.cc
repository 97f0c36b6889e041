// The host tool's commands against a fake transport: what each command asks
// of the gate and in which order, what it refuses before sending anything,
// and the status it ends with; plus the pure readers the transports share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "host/checksum.h"
#include "host/client.h"
#include "host/commands.h"
#include "host/package.h"
#include "host/transport.h"
#include "test_util.h"

namespace gate::host {
namespace {

using gate::testing::ScopedEnv;
using gate::testing::TempDir;

// The entry name the fake board reports; run checks that the package holds an executable of this
// name at its archive root before anything goes to the gate.
constexpr std::string_view kEntry = "vantic-device-test";

// A transport whose answers the test sets; it records every call by name.
class FakeTransport final : public Transport {
 public:
  // Each method appends its name and, where it takes one, the session id, so tests compare the
  // whole vector and both the order and the count of calls matter.
  std::vector<std::string> calls;
  // create reports the package as already present only when this is true and the spec carried a
  // checksum, so an unsummed create always leads to an upload.
  bool fwp_exists = false;
  std::optional<SessionView> running;    // what current() answers
  std::deque<std::string> states;        // session() answers these in turn, the last for good
  // Only Start pops from this; once it is empty every start succeeds, and stop, destroy and delete
  // never look at it.
  std::deque<bool> start_fails_gone;     // a start fails with package_gone while true
  std::string final_state = "STOPPED";   // what wait_end() answers
  // end() turns an empty answer into a Refused fault marked unavailable, which the commands must
  // tolerate when printing the end.
  std::optional<SessionEnd> end_answer;  // unavailable when empty
  // When set, session_bundle fails with a Failed fault whose message
  // RunKeepsTheEndWhenTheBundleCannotBeSaved expects to see on standard error.
  bool bundle_fails = false;
  // When false, board() answers unavailable instead of the entry name.
  bool board_known = true;

  // The commands splice this into the hints that repeat the tool's invocation, e.g.
  // "vantic_gate_host --gate fake destroy 3".
  std::string option_text() const override { return " --gate fake"; }

  // `running` is empty by default, so a fresh fake has no session to retire.
  Outcome<std::optional<SessionView>> current() override {
    calls.emplace_back("current");
    return running;
  }
  Outcome<SessionView> session(const std::string& id) override {
    calls.push_back("session " + id);
    // With states {"STOPPING", "STOPPED"} the first call answers STOPPING and pops it; the last
    // entry is never popped, so every later call answers STOPPED. With no states, final_state is
    // the answer.
    const std::string state = states.empty() ? final_state : states.front();
    if (states.size() > 1) states.pop_front();
    return SessionView{.id = id, .state = state};
  }
  // Ids count up from 1 per fake, so the retry after a start fails with package_gone makes session
  // 2.
  Outcome<SessionView> create(const CreateSpec& spec) override {
    // "summed" or "unsummed" lets a test see whether the command offered the gate a checksum.
    calls.push_back("create " + std::string(spec.checksum.empty() ? "unsummed" : "summed"));
    // A create without a checksum asks nothing of the cache.
    return SessionView{.id = std::to_string(++last_id_),
                       .state = "CREATED",
                       .fwp_exists = fwp_exists && !spec.checksum.empty()};
  }
  // Sends the package's bytes to `sent` as a transport does, halfway calling
  // `midway` (the file may change under the upload).
  Outcome<void> upload(const std::string& id, const std::string& package,
                       const Observe& sent) override {
    calls.push_back("upload " + id);
    // The file is read at call time, so a rewrite made by an earlier step is what gets sent; an
    // unreadable file sends two empty spans instead of failing.
    const std::string bytes = gate::testing::read_file(package).value_or("");
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // The one-entry package is 2048 bytes (header, data block, two end blocks), so each half here
    // is 1024 bytes.
    const std::size_t half = bytes.size() / 2;
    if (sent) sent(std::span(data, half));
    // Called between the halves, so a change made here lands after part of the old bytes were
    // already observed.
    if (midway) midway();
    if (sent) sent(std::span(data + half, bytes.size() - half));
    return {};
  }
  // Test hook for upload; TheMemoLearns... uses it to rewrite the package mid-send.
  std::function<void()> midway;
  Outcome<void> act(const std::string& id, Act act) override {
    // Indexed by Act's underlying value, so this assumes Act's enumerators run start, stop,
    // destroy, delete from zero.
    static constexpr const char* kNames[] = {"start", "stop", "destroy", "delete"};
    calls.push_back(std::string(kNames[static_cast<int>(act)]) + " " + id);
    // A true at the front fails this start with package_gone; a false lets it through. Either way
    // the value is used up.
    if (act == Act::Start && !start_fails_gone.empty()) {
      const bool gone = start_fails_gone.front();
      start_fails_gone.pop_front();
      if (gone) {
        return std::unexpected(
            Fault{.status = Status::Refused, .message = "entry missing", .package_gone = true});
      }
    }
    return {};
  }
  Outcome<SessionEnd> end(const std::string& id) override {
    calls.push_back("end " + id);
    if (!end_answer) return std::unexpected(Fault{.status = Status::Refused, .unavailable = true});
    return *end_answer;
  }
  // The entry name here is what check_package is given during run; the board call is the only one
  // allowed before the package checks pass.
  Outcome<BoardInfo> board() override {
    calls.emplace_back("board");
    if (!board_known) return std::unexpected(Fault{.status = Status::Refused, .unavailable = true});
    return BoardInfo{.board = "test", .entry = std::string(kEntry)};
  }
  // Always an empty list.
  Outcome<std::vector<CrashEntry>> crashes() override {
    calls.emplace_back("crashes");
    return std::vector<CrashEntry>{};
  }
  // Writes "up\n" once and returns, which LogFollowEndsWithTheStatusOfTheEnd expects as the whole
  // of standard output.
  Outcome<void> log(const std::string& id, const LogRequest& /*request*/, const LogSink& sink,
                    const Interrupt& /*on_interrupt*/) override {
    calls.push_back("log " + id);
    sink("up\n");
    return {};
  }
  // Streams nothing; the command maps the returned state to its status, as LogFollow shows:
  // STOPPED to Ok, CRASHED to Crashed, DESTROYED to Destroyed.
  Outcome<std::string> wait_end(const std::string& id, const LogSink& /*sink*/,
                                const Interrupt& /*on_interrupt*/) override {
    calls.push_back("wait " + id);
    return final_state;
  }
  Outcome<Saved> session_bundle(const std::string& id, const std::string& /*file*/,
                                const std::string& dir,
                                const Interrupt& /*on_interrupt*/) override {
    // No file is written; the made-up path and its 3 bytes are what the JSON record reports, and
    // the backtrace attempt on that path is expected to fail.
    calls.push_back("bundle " + id);
    if (bundle_fails) {
      return std::unexpected(Fault{.status = Status::Failed, .message = "cannot write the bundle"});
    }
    return Saved{.path = dir + "/core_dump_None_20261217_101010.tar.gz", .bytes = 3};
  }
  // Echoes the requested name as the saved file name inside `dir`.
  Outcome<Saved> crash_bundle(const std::string& name, const std::string& dir,
                              const Interrupt& /*on_interrupt*/) override {
    calls.push_back("crash " + name);
    return Saved{.path = dir + "/" + name, .bytes = 3};
  }

 private:
  // Per instance, so assigning a fresh FakeTransport restarts session ids at 1.
  int last_id_ = 0;
};

// A tar archive of (name, mode) entries with one byte each, as tar writes it.
std::string tar_of(const std::vector<std::pair<std::string, unsigned>>& entries) {
  // Each entry becomes a 512-byte ustar header plus one 512-byte data block; e.g. one entry gives
  // 512 + 512 + 1024 = 2048 bytes.
  std::string out;
  for (const auto& [name, mode] : entries) {
    // Zero-filled, so every field not set below stays NUL.
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    // The mode as seven octal digits at offset 100, e.g. 0755 becomes "0000755".
    const std::string mode_text = fmt::format("{:07o}", mode);
    h.replace(100, mode_text.size(), mode_text);
    // The size field at offset 124: octal 1, for the one data byte.
    h.replace(124, 11, "00000000001");
    // Typeflag '0' marks a regular file.
    h[156] = '0';
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    // The checksum field must hold eight spaces while the header is summed, as the tar format
    // defines it.
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    const std::string sum_text = fmt::format("{:06o}", sum);
    // Six octal digits and a NUL overwrite the first seven bytes; the eighth keeps its space from
    // the blanking above.
    h.replace(148, 7, sum_text + std::string(1, '\0'));
    out += h;
    out += std::string(512, '\0');
    // The data byte is 'x'; the rest of the block is padding.
    out[out.size() - 512] = 'x';
  }
  // Two zero blocks end the archive.
  return out + std::string(1024, '\0');
}

class HostCommands : public ::testing::Test {
 protected:
  // A valid package for every test; zero limits keep stop and polling loops from waiting, and a
  // test that needs a real wait sets stop_wait itself.
  void SetUp() override {
    package_ = dir_.sub("pkg.tar");
    gate::testing::write_file(package_, tar_of({{std::string(kEntry), 0755}}));
    globals_.command_limits.stop_wait = std::chrono::milliseconds(0);
    globals_.command_limits.poll = std::chrono::milliseconds(0);
  }

  // Runs `args`, keeping what went to standard output and standard error.
  Status run(std::vector<std::string> args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The same globals_ and fake_ serve every run in a test, so flags such as json stay set until
    // changed.
    const Status s = run_on(globals_, fake_, args);
    // Flushing first makes any buffered output part of the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return s;
  }

  // Declared before cache_, whose initializer reads dir_'s path; members are built in declaration
  // order, so swapping them would use an unbuilt TempDir.
  TempDir dir_;
  // The checksum memo stays in the test's directory.
  ScopedEnv cache_{"XDG_CACHE_HOME", dir_.sub("cache")};
  std::string package_;
  Globals globals_;
  // Tests assign FakeTransport{} between cases to clear calls, answers and ids.
  FakeTransport fake_;
  std::string out_;
  std::string err_;
};

// What the checksum memo holds for the package: nothing, its checksum
// (trusted), or that it was sent before it had settled.
enum class Memo { None, Settled, Unsettled };

TEST_F(HostCommands, RunAsksByChecksumOnlyWhatTheMemoKnowsAndSendsTheRestAtOnce) {
  // The memo sits under XDG_CACHE_HOME, which cache_ points into the test's directory.
  const std::string memo = dir_.sub("cache") + "/vantic_gate_host/checksums";
  auto sum = package_checksum(package_, "");
  ASSERT_TRUE(sum.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(package_.c_str(), &st), 0);
  // One memo line is "<checksum> <dev> <ino> <size> <mtime ns> <ctime ns>", optionally followed by
  // " unsettled"; times are seconds times 1e9 plus nanoseconds, e.g. 5 s and 7 ns give 5000000007.
  // A key that does not match what the memo reader builds would make the Settled cases behave as
  // None.
  const std::string key = fmt::format(
      "{} {} {} {} {}", st.st_dev, st.st_ino, st.st_size,
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec);
  struct Case {
    const char* name;
    Memo memo;
    bool fwp_exists;
    std::vector<std::string> extra;
    std::deque<bool> start_fails_gone;
    std::vector<std::string> want;
  };
  // Unknown: sent at once though the gate holds it. Settled: a summed create, uploaded only if the
  // gate lacks it. Unsettled: hashed, the same sum found, so no upload. --upload: unsummed. Gone
  // at start: a second session with upload.
  const Case cases[] = {
      {"unknown: sent at once",
       Memo::None,
       true,
       {},
       {},
       {"board", "current", "create unsummed", "upload 1", "start 1", "wait 1", "end 1"}},
      {"known, not cached",
       Memo::Settled,
       false,
       {},
       {},
       {"board", "current", "create summed", "upload 1", "start 1", "wait 1", "end 1"}},
      {"known, cached",
       Memo::Settled,
       true,
       {},
       {},
       {"board", "current", "create summed", "start 1", "wait 1", "end 1"}},
      {"sent before it settled: hashed, then asked for",
       Memo::Unsettled,
       true,
       {},
       {},
       {"board", "current", "create summed", "start 1", "wait 1", "end 1"}},
      {"known, cached, but --upload",
       Memo::Settled,
       true,
       {"--upload"},
       {},
       {"board", "current", "create unsummed", "upload 1", "start 1", "wait 1", "end 1"}},
      {"known, cached, gone at the start",
       Memo::Settled,
       true,
       {},
       {true},
       {"board", "current", "create summed", "start 1", "create summed", "upload 2", "start 2",
        "wait 2", "end 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own memo; removing a missing file just returns false.
    std::filesystem::remove(memo);
    if (c.memo != Memo::None) {
      std::filesystem::create_directories(dir_.sub("cache") + "/vantic_gate_host");
      gate::testing::write_file(
          memo, fmt::format("{} {}{}\n", *sum, key, c.memo == Memo::Unsettled ? " unsettled" : ""));
    }
    // A fresh fake restarts ids at 1, which the expected call lists rely on.
    fake_ = FakeTransport{};
    fake_.fwp_exists = c.fwp_exists;
    fake_.start_fails_gone = c.start_fails_gone;
    std::vector<std::string> args{"run", package_};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(run(args), Status::Ok) << err_;
    EXPECT_EQ(fake_.calls, c.want);
  }
}

TEST_F(HostCommands, TheMemoLearnsTheChecksumOfWhatWasSentUnlessTheFileChangedMeanwhile) {
  const std::string memo = dir_.sub("cache") + "/vantic_gate_host/checksums";
  auto sum = package_checksum(package_, "");
  ASSERT_TRUE(sum.has_value());
  // Written just now, so not settled: memoised, but not trusted.
  ASSERT_EQ(run({"run", package_}), Status::Ok) << err_;
  // The first run had no memo, so its upload is what taught the memo this line.
  const std::string learnt = gate::testing::read_file(memo).value_or("");
  EXPECT_TRUE(learnt.starts_with(*sum + " ")) << learnt;
  EXPECT_TRUE(learnt.ends_with(" unsettled\n")) << learnt;
  // An unsettled line yields no checksum on lookup, so the next run would hash the file again.
  EXPECT_FALSE(look_up_checksum(package_, dir_.sub("cache") + "/vantic_gate_host").checksum);

  // A file rewritten while it is sent teaches the memo nothing.
  std::filesystem::remove(memo);
  fake_ = FakeTransport{};
  // Same size, different mode bytes, so the file's key and checksum both differ from what the
  // upload began with.
  fake_.midway = [&] {
    gate::testing::write_file(package_, tar_of({{std::string(kEntry), 0700}}));
  };
  ASSERT_EQ(run({"run", package_}), Status::Ok) << err_;
  // board, current and an unsummed create come first; the upload is the fourth call.
  EXPECT_EQ(fake_.calls[3], "upload 1");
  EXPECT_FALSE(std::filesystem::exists(memo));
}

TEST_F(HostCommands, RunRefusesMistakesBeforeSendingAnything) {
  // Over 512 bytes, so the file is judged by its content as a header, not refused for being short.
  gate::testing::write_file(
      dir_.sub("plain.txt"),
      "not an archive, but long enough to have a block " + std::string(600, 'x'));
  gate::testing::write_file(dir_.sub("other.tar"), tar_of({{"something-else", 0755}}));
  // Mode 0644 has no execute bits, so the entry is present but refused.
  gate::testing::write_file(dir_.sub("flat.tar"), tar_of({{std::string(kEntry), 0644}}));
  gate::testing::write_file(dir_.sub("file"), "x");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Status want;
    std::string line;
  };
  const Case cases[] = {
      {"bundle dir missing",
       {"run", package_, "--bundle", dir_.sub("nowhere")},
       Status::Failed,
       "--bundle " + dir_.sub("nowhere") + ": No such file or directory"},
      {"bundle dir a file",
       {"run", package_, "--bundle", dir_.sub("file")},
       Status::Failed,
       "--bundle " + dir_.sub("file") + " is not a directory"},
      {"not a tar",
       {"run", dir_.sub("plain.txt")},
       Status::Failed,
       dir_.sub("plain.txt") + " is not a tar archive"},
      {"no entry",
       {"run", dir_.sub("other.tar")},
       Status::Failed,
       dir_.sub("other.tar") + " has no entry executable 'vantic-device-test' at its root"},
      {"entry not executable",
       {"run", dir_.sub("flat.tar")},
       Status::Failed,
       dir_.sub("flat.tar") + " holds 'vantic-device-test' at its root, but not as an executable"},
      {"unknown option", {"run", package_, "--retire-never"}, Status::Usage, "unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = FakeTransport{};
    EXPECT_EQ(run(c.args), c.want);
    EXPECT_NE(err_.find(c.line), std::string::npos) << err_;
    // board is allowed because the entry check needs the board's answer; any other call means
    // something reached the gate before the refusal.
    for (const std::string& call : fake_.calls) {
      EXPECT_TRUE(call == "board") << "sent before the check: " << call;
    }
  }
}

TEST_F(HostCommands, RunNamesTheSessionItRetiresOrRefusesWithNoRetire) {
  const SessionView busy{
      .id = "7", .name = "cam", .state = "RUNNING", .started = "2026-12-17T10:10:10"};
  // A running session that run must retire before creating its own.
  fake_.running = busy;
  EXPECT_EQ(run({"run", package_}), Status::Ok);
  EXPECT_NE(err_.find("session 7 \"cam\" RUNNING since 2026-12-17T10:10:10 will be retired"),
            std::string::npos)
      << err_;

  fake_ = FakeTransport{};
  fake_.running = busy;
  // The refusal comes after current, so board and current are the only calls.
  EXPECT_EQ(run({"run", "--no-retire", package_}), Status::Refused);
  EXPECT_NE(err_.find("--no-retire refuses"), std::string::npos) << err_;
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"board", "current"}));

  // An ended session is not retired by anything.
  fake_ = FakeTransport{};
  // An ended state is not retired, so --no-retire has nothing to refuse.
  fake_.running = SessionView{.id = "7", .state = "CRASHED"};
  EXPECT_EQ(run({"run", "--no-retire", package_}), Status::Ok) << err_;
}

TEST_F(HostCommands, RunKeepsTheEndWhenTheBundleCannotBeSaved) {
  fake_.final_state = "CRASHED";
  fake_.bundle_fails = true;
  fake_.end_answer = SessionEnd{.state = "CRASHED", .ended = true, .exit_code = 7};
  // The failed bundle does not change the status: the end is still reported and the run ends
  // Crashed.
  EXPECT_EQ(run({"run", package_, "--bundle", dir_.sub("")}), Status::Crashed);
  EXPECT_NE(err_.find("vantic_gate_host: cannot write the bundle\n"), std::string::npos) << err_;
  EXPECT_NE(err_.find("session 1 ended CRASHED (exit code 7)\n"), std::string::npos) << err_;
}

TEST_F(HostCommands, RunOfACrashSaysWhereItsBacktraceIsOrWhyThereIsNone) {
  fake_.final_state = "CRASHED";
  EXPECT_EQ(run({"run", package_}), Status::Crashed);
  // Without --bundle, standard error gives the commands that fetch the bundle and run the
  // backtrace against this package, built from option_text and the session id.
  EXPECT_EQ(err_,
            "vantic_gate_host: the crash bundle and its backtrace: vantic_gate_host --gate fake "
            "bundle -o crash-1.tar.gz 1 && vantic_gate_host backtrace crash-1.tar.gz " +
                package_ + "\nsession 1 ended CRASHED\n");

  // The saved bundle (here a name the fake makes up) gives no backtrace: one
  // line, and the end and its status stay.
  fake_ = FakeTransport{};
  fake_.final_state = "CRASHED";
  EXPECT_EQ(run({"run", package_, "--bundle", dir_.sub("")}), Status::Crashed);
  const std::size_t line = err_.find("vantic_gate_host: no backtrace: ");
  EXPECT_NE(line, std::string::npos) << err_;
  // The saved-bundle line comes before the no-backtrace line.
  EXPECT_LT(err_.find("crash bundle saved as"), line) << err_;
  EXPECT_TRUE(err_.ends_with("\nsession 1 ended CRASHED\n")) << err_;

  fake_ = FakeTransport{};
  fake_.final_state = "CRASHED";
  // Stays set for the rest of this test; the record goes to standard output.
  globals_.json = true;
  EXPECT_EQ(run({"run", package_, "--bundle", dir_.sub("")}), Status::Crashed);
  const auto record = nlohmann::json::parse(out_, nullptr, false);
  ASSERT_TRUE(record.is_object()) << out_;
  EXPECT_EQ(record["bundle"]["bytes"], 3);
  EXPECT_TRUE(record["backtrace"].is_null());
  EXPECT_TRUE(record["backtrace_error"].is_string());
}

TEST_F(HostCommands, StopWaitsForTheEndAndNamesAFirmwareThatIgnoresSigterm) {
  fake_.states = {"STOPPING", "STOPPED"};
  // A long wait lets stop poll session() until it reports STOPPED.
  globals_.command_limits.stop_wait = std::chrono::milliseconds(10'000);
  fake_.end_answer =
      SessionEnd{.state = "STOPPED", .ended = true, .exit_code = 0, .termination = "Stop"};
  EXPECT_EQ(run({"stop", "3"}), Status::Ok);
  EXPECT_EQ(out_, "session 3 ended STOPPED (exit code 0; stopped on request)\n");

  fake_ = FakeTransport{};
  // session() answers STOPPING on every poll, so the zero wait ends with the destroy hint instead
  // of an end.
  fake_.final_state = "STOPPING";
  globals_.command_limits.stop_wait = std::chrono::milliseconds(0);
  EXPECT_EQ(run({"stop", "3"}), Status::Ok);
  EXPECT_NE(out_.find("ignores SIGTERM; kill it with: vantic_gate_host --gate fake destroy 3"),
            std::string::npos)
      << out_;
}

TEST_F(HostCommands, LogFollowEndsWithTheStatusOfTheEnd) {
  // Each end state and the status the follow must end with.
  for (const auto& [state, want] :
       {std::pair{"STOPPED", Status::Ok}, std::pair{"CRASHED", Status::Crashed},
        std::pair{"DESTROYED", Status::Destroyed}}) {
    SCOPED_TRACE(state);
    fake_ = FakeTransport{};
    fake_.final_state = state;
    EXPECT_EQ(run({"log", "-f", "2"}), want);
    EXPECT_EQ(out_, "up\n");
    EXPECT_EQ(err_, fmt::format("session 2 ended {}\n", state));
  }
}

TEST_F(HostCommands, JsonRecordsAndFailuresHaveOneShape) {
  globals_.json = true;
  // A signal with a core and an empty termination; the record shows the termination as null and
  // words built by end_words.
  fake_.end_answer = SessionEnd{.state = "CRASHED",
                                .ended = true,
                                .signal = "SIGSEGV",
                                .core_dumped = true,
                                .termination = ""};
  fake_.final_state = "CRASHED";
  EXPECT_EQ(run({"status", "4"}), Status::Ok);
  // Keys come sorted and every unknown field is null, so the record has a fixed shape.
  EXPECT_EQ(out_,
            "{\"created\":null,\"destroyed\":null,\"end\":{\"core_dumped\":true,\"ended_unix_ms\":"
            "null,\"exit_code\":null,\"signal\":\"SIGSEGV\",\"termination\":null,\"words\":"
            "\"killed by SIGSEGV, core written\"},\"id\":\"4\",\"name\":null,\"package\":null,"
            "\"protected\":null,\"started\":null,\"state\":\"CRASHED\",\"stopped\":null}\n");

  // A bundle name with a parent-directory part is a usage error.
  EXPECT_EQ(run({"crashes", "get", "../etc/passwd"}), Status::Usage);
  EXPECT_EQ(run({"run", dir_.sub("missing.tar")}), Status::Failed);
  // A failure in JSON mode is one record on standard output, with the status as a number.
  EXPECT_EQ(out_, fmt::format("{{\"error\":\"cannot read {}: No such file or directory\","
                              "\"status\":1}}\n",
                              dir_.sub("missing.tar")));
}

TEST(HostPackage, EntryIsFoundOnlyAtTheRootOfATarArchive) {
  TempDir dir;
  const std::string entry(kEntry);
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // An entry after "./" counts as at the root; gzip data is accepted without being read; one
  // altered checksum digit makes the header invalid.
  const Case cases[] = {
      {"entry", tar_of({{entry, 0755}}), true},
      {"entry after ./", tar_of({{"lib.so", 0644}, {"./" + entry, 0700}}), true},
      {"entry in a directory", tar_of({{"bin/" + entry, 0755}}), false},
      {"empty archive", std::string(1024, '\0'), false},
      {"gzip, not read", std::string("\x1f\x8b\x08") + std::string(600, 'x'), true},
      {"header with a bad checksum", tar_of({{entry, 0755}}).replace(148, 1, "7"), false},
      {"shorter than a header", "ustar", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, pkg1, pkg2 and so on.
    const std::string path = dir.sub("pkg" + std::to_string(++n));
    gate::testing::write_file(path, c.bytes);
    EXPECT_EQ(check_package(path, entry).has_value(), c.ok);
    // Without the board's entry name, only the archive is checked.
    if (c.ok) {
      // With no entry name, every archive that passed above must pass too.
      EXPECT_TRUE(check_package(path, std::nullopt));
    }
  }
}

TEST(HostEnd, WordsSayTheCodeOrTheSignalAndTheReason) {
  struct Case {
    const char* name;
    SessionEnd end;
    std::string want;
  };
  // end_words joins the code or the signal with the core note and the reason; with nothing known
  // it is empty.
  const Case cases[] = {
      {"exit code", {.ended = true, .exit_code = 7}, "exit code 7"},
      {"signal without core",
       {.ended = true, .signal = "SIGABRT", .core_dumped = false},
       "killed by SIGABRT, no core written"},
      {"destroyed",
       {.ended = true, .signal = "SIGKILL", .termination = "Destroy"},
       "killed by SIGKILL; destroyed on request"},
      {"watchdog",
       {.ended = true, .signal = "SIGKILL", .termination = "Watchdog"},
       "killed by SIGKILL; stopped by the watchdog: the firmware stopped writing to its watchdog "
       "descriptor (see the firmware contract in the README)"},
      {"nothing known", {.ended = true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(end_words(c.end), c.want);
  }
}

TEST(HostAnswers, ReadersTakeTheGatesShapesAndNothingElse) {
  // Nulls are accepted for optional fields, but a string where a boolean belongs is not.
  EXPECT_TRUE(decode_end(R"({"id": 1, "state": "CRASHED", "ended": true, "exit_code": 7,
      "signal": null, "core_dumped": null, "termination": null, "ended_unix_ms": 5})"));
  EXPECT_FALSE(decode_end(R"({"id": 1, "state": "CRASHED", "ended": "yes"})"));
  // 100000 nested brackets must be rejected with an error, not by exhausting the stack.
  EXPECT_FALSE(decode_end(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_TRUE(decode_board(R"({"board": "vela4", "entry": "vantic-device-vela4"})"));
  // An entry name with a path in it is refused.
  EXPECT_FALSE(decode_board(R"({"board": "vela4", "entry": "../bin/sh"})"));
  const auto list = decode_crashes(
      R"({"bundles": [{"name": "core_dump_None_20261217_101010.tar.gz", "session_id": 3,
          "created_unix_ms": 1, "size": 10}]})");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).session_id, 3);
  EXPECT_FALSE(decode_crashes(R"({"bundles": [{"name": "x", "session_id": "3"}]})"));
  // A session id holding '/' is refused, so it can never become part of a request path.
  EXPECT_FALSE(decode_session(R"({"id": "1/../2", "state": "RUNNING"})"));
}

TEST(HostEndpoint, GateTakesHostPortBracketsAndUrls) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::uint16_t>> want;
  };
  // A bare host gets port 11492; brackets hold an IPv6 address; only http with no path beyond "/"
  // is accepted; an empty port is refused.
  const Case cases[] = {
      {"board", std::pair{"board", 11492}},
      {"board:80", std::pair{"board", 80}},
      {"[fe80::1]:8080", std::pair{"fe80::1", 8080}},
      {"http://127.0.0.1:21492", std::pair{"127.0.0.1", 21492}},
      {"http://127.0.0.1:21492/", std::pair{"127.0.0.1", 21492}},
      {"http://board/", std::pair{"board", 11492}},
      {"http://board/api", std::nullopt},
      {"https://board", std::nullopt},
      {"board:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Endpoint> e = parse_endpoint(c.text);
    ASSERT_EQ(e.has_value(), c.want.has_value());
    if (e) {
      EXPECT_EQ(std::pair(e->host, e->port), *c.want);
    }
  }
}

}  // namespace
}  // namespace gate::host
