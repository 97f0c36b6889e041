/*
 * Tests the JSON records a session directory holds: the launch spec, the runner record, the
 * firmware ident and the exit record. Encoding is compared byte for byte, so key order, two-space
 * indentation, "{}" for an empty env and explicit nulls are all fixed. Decoding is checked by
 * round trips, by a table of broken records whose errors must contain a given text, and by how it
 * treats unknown keys. Further tests cover turning a wait status into an exit record, converting
 * seconds and nanoseconds to Unix milliseconds, and the file names the writers and readers use
 * under a session directory.
 */
#include "firmware_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json.h"
#include "test_util.h"

namespace gate::firmware {
namespace {

using testing::TempDir;
using testing::write_file;

// Sets only code and end time; the encoding below shows signal and spawn_error as null and
// core_dumped as false.
ExitRecord exited(std::int32_t code, std::uint64_t ended = 0) {
  ExitRecord r;
  r.code = code;
  r.ended_unix_ms = ended;
  return r;
}

ExitRecord signalled(std::int32_t signal, bool core_dumped, std::uint64_t ended = 0) {
  ExitRecord r;
  r.signal = signal;
  r.core_dumped = core_dumped;
  r.ended_unix_ms = ended;
  return r;
}

ExitRecord not_spawned(std::string why, std::uint64_t ended = 0) {
  ExitRecord r;
  r.spawn_error = std::move(why);
  r.ended_unix_ms = ended;
  return r;
}

LaunchSpec launch_spec() {
  LaunchSpec s;
  s.entry = "/data/fwcache/ab12/fw_main";
  s.cwd = "/data/fwcache/ab12";
  // Added out of order; the record lists them by byte order of the names.
  s.env["Z"] = "last";
  s.env["a"] = "lower";
  // Worked order: '_' is 0x5F, so it falls between 'Z' (0x5A) and 'a' (0x61), and "A" <
  // "LD_LIBRARY_PATH" < "Z".
  s.env["_"] = "under";
  s.env["LD_LIBRARY_PATH"] = "/usr/lib:/opt/lib";
  // The quote and tab must come out escaped as \" and \t in the record.
  s.env["A"] = "quote \" and tab \t";
  s.stdout_log = "/run/g/sessions/3/stdout.log";
  s.watchdog_fifo = "/run/g/sessions/3/watchdog";
  s.oom_score_adj = -1000;
  return s;
}

TEST(FirmwareRecords, EncodesTheExactRecordForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // A zero oom_score_adj and an empty env are still written, not left out.
  LaunchSpec no_env = launch_spec();
  no_env.env.clear();
  no_env.oom_score_adj = 0;
  // The FwIdent case shows i32 max and u64 max printed exactly. The spawn-error text contains
  // `2)"`, which would end a plain R"( literal, hence the J delimiter.
  const Case cases[] = {
      {"launch spec", encode(launch_spec()), R"({
  "entry": "/data/fwcache/ab12/fw_main",
  "cwd": "/data/fwcache/ab12",
  "env": {
    "A": "quote \" and tab \t",
    "LD_LIBRARY_PATH": "/usr/lib:/opt/lib",
    "Z": "last",
    "_": "under",
    "a": "lower"
  },
  "stdout_log": "/run/g/sessions/3/stdout.log",
  "watchdog_fifo": "/run/g/sessions/3/watchdog",
  "oom_score_adj": -1000
})"},
      {"launch spec without environment", encode(no_env), R"({
  "entry": "/data/fwcache/ab12/fw_main",
  "cwd": "/data/fwcache/ab12",
  "env": {},
  "stdout_log": "/run/g/sessions/3/stdout.log",
  "watchdog_fifo": "/run/g/sessions/3/watchdog",
  "oom_score_adj": 0
})"},
      {"runner record", encode(RunnerRecord{.runner_pid = 4321, .start_ticks = 0}), R"({
  "runner_pid": 4321,
  "start_ticks": 0
})"},
      {"fw ident",
       encode(FwIdent{
           .firmware_pid = 2147483647, .start_ticks = 18446744073709551615U, .runner_pid = 1}),
       R"({
  "firmware_pid": 2147483647,
  "start_ticks": 18446744073709551615,
  "runner_pid": 1
})"},
      {"exit by code", encode(exited(3, 1700000000123)), R"({
  "code": 3,
  "signal": null,
  "core_dumped": false,
  "spawn_error": null,
  "ended_unix_ms": 1700000000123
})"},
      {"exit by signal", encode(signalled(11, true, 5)), R"({
  "code": null,
  "signal": 11,
  "core_dumped": true,
  "spawn_error": null,
  "ended_unix_ms": 5
})"},
      {"spawn error", encode(not_spawned("exec /x: No such file or directory (os error 2)")), R"J({
  "code": null,
  "signal": null,
  "core_dumped": false,
  "spawn_error": "exec /x: No such file or directory (os error 2)",
  "ended_unix_ms": 0
})J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FirmwareRecords, RecordsRoundTrip) {
  LaunchSpec spec = launch_spec();
  // Multi-byte UTF-8, plus an empty env name and value, must survive the round trip unchanged.
  spec.env["UNICODE"] = "caf\xc3\xa9 \xf0\x9f\x93\xb7";
  spec.env[""] = "";
  Result<LaunchSpec> l = decode_launch_spec(encode(spec));
  ASSERT_TRUE(l.has_value()) << l.error().message;
  EXPECT_EQ(*l, spec);

  // i32 min is written as -2147483647 - 1 because the literal 2147483648 does not fit in an int
  // before negation.
  RunnerRecord runner{.runner_pid = -2147483647 - 1, .start_ticks = 18446744073709551615U};
  EXPECT_EQ(decode_runner_record(encode(runner)).value(), runner);

  FwIdent ident{.firmware_pid = 7, .start_ticks = 123456, .runner_pid = 6};
  EXPECT_EQ(decode_fw_ident(encode(ident)).value(), ident);

  for (const ExitRecord& e :
       {exited(255, 1), signalled(9, false), signalled(6, true), not_spawned("", 2)}) {
    SCOPED_TRACE(encode(e));
    EXPECT_EQ(decode_exit_record(encode(e)).value(), e);
  }
}

// The error of decoding `text` as the record `kind`, or "ok".
std::string decode_outcome(const std::string& kind, std::string_view text) {
  // Generic over the Result types, so one helper serves all four decoders.
  auto outcome = [](const auto& r) { return r ? std::string("ok") : r.error().message; };
  if (kind == "launch") return outcome(decode_launch_spec(text));
  if (kind == "runner") return outcome(decode_runner_record(text));
  if (kind == "run") return outcome(decode_fw_ident(text));
  // Any other kind, meaning "exit", goes to the exit-record decoder.
  return outcome(decode_exit_record(text));
}

// The encoded form of a typical record of `kind`, with `key` set to the JSON
// `value` (or removed when `value` is empty).
std::string edited(const std::string& kind, const std::string& key, const std::string& value) {
  std::string text = kind == "launch"   ? encode(launch_spec())
                     : kind == "runner" ? encode(RunnerRecord{.runner_pid = 5, .start_ticks = 6})
                     : kind == "run"
                         ? encode(FwIdent{.firmware_pid = 7, .start_ticks = 8, .runner_pid = 5})
                         : encode(exited(0, 9));
  json::Value v = json::parse_object(text).value();
  // An empty value deletes the key, which is how the missing-field cases are built.
  if (value.empty()) {
    v.erase(key);
  } else {
    // Parsed without exceptions, so the value written is whatever the parser returns for this
    // text.
    v[key] = json::Value::parse(value, nullptr, /*allow_exceptions=*/false);
  }
  // The text is re-serialised, so the decoders get a layout other than encode()'s and must not
  // depend on it.
  return v.dump();
}

TEST(FirmwareRecords, DecodeRejectsRecordsThatBreakTheRules) {
  struct Case {
    std::string name;
    std::string kind;
    std::string text;
    std::string want;  // substring of the error
  };
  // Ranges enforced: runner_pid and firmware_pid within i32, start_ticks within 0..2^64-1.
  // Duplicate keys are rejected at the top level and inside env. After the object only the end of
  // input may follow, and the top level must be an object.
  std::vector<Case> cases = {
      {"runner_pid beyond i32", "runner", edited("runner", "runner_pid", "2147483648"),
       "number out of range for `runner_pid`"},
      {"firmware_pid below i32", "run", edited("run", "firmware_pid", "-2147483649"),
       "number out of range for `firmware_pid`"},
      {"negative start_ticks", "run", edited("run", "start_ticks", "-1"),
       "number out of range for `start_ticks`"},
      {"start_ticks beyond u64", "runner", R"({"runner_pid":1,"start_ticks":18446744073709551616})",
       "number out of range for `start_ticks`"},
      {"oom_score_adj as a string", "launch", edited("launch", "oom_score_adj", R"("0")"),
       "invalid type for `oom_score_adj`: expected an integer"},
      {"env as an array", "launch", edited("launch", "env", R"(["A=1"])"),
       "invalid type for `env`: expected an object of strings"},
      {"env value as a number", "launch", edited("launch", "env", R"({"A":1})"),
       "invalid type for `env.A`: expected a string"},
      {"duplicate env name", "launch",
       R"({"entry":"e","cwd":"c","env":{"A":"1","A":"2"},"stdout_log":"s","watchdog_fifo":"w","oom_score_adj":0})",
       "duplicate field `A`"},
      {"code as a float", "exit", edited("exit", "code", "3.0"),
       "invalid type for `code`: expected an integer"},
      {"core_dumped null", "exit", edited("exit", "core_dumped", "null"),
       "invalid type for `core_dumped`: expected a boolean"},
      {"spawn_error as a bool", "exit", edited("exit", "spawn_error", "false"),
       "invalid type for `spawn_error`: expected a string"},
      {"duplicate key", "run",
       R"({"firmware_pid":1,"start_ticks":2,"runner_pid":3,"runner_pid":3})",
       "duplicate field `runner_pid`"},
      {"trailing garbage", "runner", encode(RunnerRecord{}) + "\n}", "expected end of input"},
      {"top-level array", "exit", "[" + encode(ExitRecord{}) + "]", "expected a JSON object"},
      {"empty file", "launch", "", "unexpected end of input"},
  };
  // The exit record requires only core_dumped and ended_unix_ms; code, signal and spawn_error may
  // be absent.
  const std::pair<const char*, std::vector<const char*>> required[] = {
      {"launch", {"entry", "cwd", "env", "stdout_log", "watchdog_fifo", "oom_score_adj"}},
      {"runner", {"runner_pid", "start_ticks"}},
      {"run", {"firmware_pid", "start_ticks", "runner_pid"}},
      {"exit", {"core_dumped", "ended_unix_ms"}},
  };
  // Each required key yields one more case, so adding a field here also adds its missing-field
  // check.
  for (const auto& [kind, keys] : required) {
    for (const char* key : keys) {
      cases.push_back({std::string(kind) + " without " + key, kind, edited(kind, key, ""),
                       std::string("missing field `") + key + "`"});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A substring match lets messages carry extra context around the fixed part.
    EXPECT_THAT(decode_outcome(c.kind, c.text), ::testing::HasSubstr(c.want));
  }
}

TEST(FirmwareRecords, DecodeIgnoresUnknownKeysAndReadsMissingExitFactsAsNull) {
  std::string with_note = edited("launch", "note", R"({"any": ["thing"]})");
  Result<LaunchSpec> spec = decode_launch_spec(with_note);
  ASSERT_TRUE(spec.has_value()) << spec.error().message;
  // The unknown "note" key is dropped, so the result equals the plain spec.
  EXPECT_EQ(*spec, launch_spec());

  // Absent code, signal and spawn_error come back as empty optionals, the same as explicit nulls.
  Result<ExitRecord> e = decode_exit_record(R"({"ended_unix_ms": 12, "core_dumped": true})");
  ASSERT_TRUE(e.has_value()) << e.error().message;
  ExitRecord want;
  want.core_dumped = true;
  want.ended_unix_ms = 12;
  EXPECT_EQ(*e, want);
}

// The wait status of a child that runs `body`.
int status_of_child(void (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // _exit(100) runs only if body returns; unlike exit, _exit runs no atexit handlers, so the
    // test framework's teardown never runs in the child.
    body();
    ::_exit(100);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(FirmwareRecords, DecodeWaitStatus) {
  struct Case {
    const char* name;
    int status;
    ExitRecord want;
  };
  const Case cases[] = {
      {"exit 3", status_of_child([] { ::_exit(3); }), exited(3)},
      {"exit 0", status_of_child([] { ::_exit(0); }), exited(0)},
      {"SIGKILL", status_of_child([] { ::raise(SIGKILL); }), signalled(9, false)},
      // A status as the kernel reports a core dump, without dumping one.
      {"SIGSEGV with core", SIGSEGV | 0x80, signalled(11, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_wait_status(c.status), c.want);
  }
}

TEST(FirmwareRecords, UnixMs) {
  struct Case {
    std::int64_t s;
    std::int64_t ns;
    std::uint64_t want;
  };
  // Nanoseconds are truncated, not rounded: 999'999 ns adds 0 ms and 1'999'999 adds 1. So
  // 1700000000 s and 123'456'789 ns give 1700000000000 + 123. Any time before 1970 clamps to 0.
  const Case cases[] = {
      {0, 0, 0},
      {1, 999'999, 1000},
      {1, 1'999'999, 1001},
      {1700000000, 123'456'789, 1700000000123},
      {-1, 999'999'999, 0},  // 1 ns before 1970
      {-5, 0, 0},
      {INT64_MAX, 999'999'999, UINT64_MAX},  // saturates instead of wrapping
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.s) + "s " + std::to_string(c.ns) + "ns");
    EXPECT_EQ(unix_ms(c.s, c.ns), c.want);
  }
}

TEST(FirmwareRecords, WritersAndReadersUseTheSessionDirectory) {
  TempDir tmp;
  const std::string dir = tmp.sub("sessions/4");
  const RunnerRecord runner{.runner_pid = 10, .start_ticks = 11};
  const FwIdent ident{.firmware_pid = 12, .start_ticks = 13, .runner_pid = 10};
  const ExitRecord exit = signalled(15, false, 14);

  // With no files yet, both halves are empty rather than an error.
  EXPECT_EQ(read_run_and_exit(dir),
            std::make_pair(std::optional<FwIdent>(), std::optional<ExitRecord>()));

  ASSERT_TRUE(write_launch_spec(dir, launch_spec()).has_value());
  ASSERT_TRUE(write_runner_record(dir, runner).has_value());
  ASSERT_TRUE(write_fw_ident(dir, ident).has_value());
  ASSERT_TRUE(write_exit_record(dir, exit).has_value());

  // The file holds exactly what encode() produces, with no added newline.
  EXPECT_EQ(testing::read_file(dir + "/launch.json"), encode(launch_spec()));
  EXPECT_EQ(read_launch_spec(dir + "/launch.json").value(), launch_spec());
  EXPECT_EQ(read_runner_record(dir + "/runner.json").value(), runner);
  EXPECT_EQ(read_fw_ident(dir + "/run.json").value(), ident);
  EXPECT_EQ(read_exit_record(dir + "/exit.json").value(), exit);
  EXPECT_EQ(read_run_and_exit(dir), std::make_pair(std::optional(ident), std::optional(exit)));

  write_file(dir + "/run.json", R"({"firmware_pid": 12})");
  // A run.json that fails to decode reads as absent, and the exit record is still returned.
  EXPECT_EQ(read_run_and_exit(dir), std::make_pair(std::optional<FwIdent>(), std::optional(exit)));

  Result<FwIdent> missing = read_fw_ident(tmp.sub("none/run.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  // The message takes the "(os error N)" form, here errno 2 for a missing file.
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  // Rewriting run.json with only firmware_pid makes start_ticks the first missing field reported.
  EXPECT_EQ(read_fw_ident(dir + "/run.json").error().message, "missing field `start_ticks`");
}

}  // namespace
}  // namespace gate::firmware
