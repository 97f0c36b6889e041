/*
 * Tests parse_config, which turns a JSON document into a Config plus an ordered list of warning
 * texts, and the loaders load_config_from and load_config, which read a file and write those
 * warnings to standard error. Most tests are tables of Case rows passed to run_cases: each row
 * starts from Config{}, applies its `change`, and requires that parsing its document gives exactly
 * that Config and exactly the listed warnings in order. In every row shown, a refused value leaves
 * its field at the default and yields one warning in the form built by refused(). The ConfigLoad
 * fixture captures standard error around a load and splits it into lines for comparison.
 */
#include "config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "board.h"
#include "test_util.h"

namespace gate::config {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Used to write byte limits in mebibytes; for example 64 * kMiB is 67108864, the figure that
// appears literally in the logged budget warning at the end of this file.
constexpr std::uint64_t kMiB = 1024 * 1024;
// The largest std::uint64_t, 2^64 - 1: the last value a limit still accepts, and the value the
// budget sum saturates at.
constexpr std::uint64_t kU64Max = 18446744073709551615u;

// Builds the exact text of the warning for a value that fails its check. `got` is the value
// written back as JSON, so strings keep their quotes and escapes; for example refused("httpPort",
// "a port 1..65535", "0") gives "httpPort: expected a port 1..65535, got 0, using the default".
std::string refused(std::string_view key, std::string_view what, std::string_view got) {
  return std::string(key) + ": expected " + std::string(what) + ", got " + std::string(got) +
         ", using the default";
}

// One document, the change it makes to the defaults, and the warnings it gives.
struct Case {
  // Shown through SCOPED_TRACE so that a failing expectation names its row.
  const char* name;
  std::string document;
  std::function<void(Config&)> change;  // nullptr: all defaults
  // Compared in order and in full; an empty list requires that no warning at all is given.
  std::vector<std::string> warnings;
};

// The whole Config is compared through operator==, so a row fails if parsing touches any field
// other than those its `change` sets.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the default-constructed Config, so Config{} and parse_config's defaults for
    // absent keys must agree.
    Config want;
    if (c.change) c.change(want);
    Parsed got = parse_config(c.document);
    EXPECT_EQ(got.config, want);
    EXPECT_THAT(got.warnings, ElementsAreArray(c.warnings));
  }
}

// Pins every default; note that httpsPort defaults to the same 11492 as httpPort, and board has no
// default at all.
TEST(Config, EmptyObjectGivesTheDefaults) {
  Parsed got = parse_config("{}");
  EXPECT_THAT(got.warnings, IsEmpty());
  const Config& c = got.config;
  EXPECT_EQ(c.http_port, 11492);
  EXPECT_EQ(c.https_port, 11492);
  EXPECT_EQ(c.discovery_port, 11491);
  EXPECT_EQ(c.host, "0.0.0.0");
  EXPECT_EQ(c.logging_level, log::Level::Warn);
  EXPECT_EQ(c.board, std::nullopt);
  EXPECT_EQ(c.root_dir, "/");
  EXPECT_TRUE(c.delete_core_after_bundle);
  // These limit defaults fix the budget arithmetic tested below: 64 MiB + 96 MiB = 160 MiB, below
  // both the 256 MiB runtime budget and the 1024 MiB data budget, so the defaults raise nothing.
  EXPECT_EQ(c.limits.max_package_bytes, 64 * kMiB);
  EXPECT_EQ(c.limits.extract_max_bytes, 96 * kMiB);
  EXPECT_EQ(c.limits.runtime_budget_bytes, 256 * kMiB);
  EXPECT_EQ(c.limits.data_max_bytes, 1024 * kMiB);
  EXPECT_EQ(c.limits.head_timeout, 5s);
}

// A port must be a JSON integer from 1 to 65535 with no fraction or exponent. The written-back
// text shows how the parser stored each value: 8e3 is held as a floating value and written
// "8000.0", while -0 is held as the integer 0 and written "0", then refused as out of range.
TEST(Config, PortsAcceptOnlyPlainIntegersInRange) {
  // One expected-value text is shared by every port key, including versionPort.
  const std::string_view what = "a port 1..65535";
  run_cases({
      {"8080", R"({"httpPort": 8080})", [](Config& c) { c.http_port = 8080; }, {}},
      {"1", R"({"httpsPort": 1})", [](Config& c) { c.https_port = 1; }, {}},
      {"65535", R"({"discoveryPort": 65535})", [](Config& c) { c.discovery_port = 65535; }, {}},
      {"version port", R"({"versionPort": 18000})", [](Config& c) { c.version_port = 18000; }, {}},
      {"0", R"({"httpPort": 0})", nullptr, {refused("httpPort", what, "0")}},
      {"version 0", R"({"versionPort": 0})", nullptr, {refused("versionPort", what, "0")}},
      {"65536", R"({"httpPort": 65536})", nullptr, {refused("httpPort", what, "65536")}},
      {"fraction", R"({"httpPort": 8080.0})", nullptr, {refused("httpPort", what, "8080.0")}},
      {"exponent", R"({"httpPort": 8e3})", nullptr, {refused("httpPort", what, "8000.0")}},
      {"negative", R"({"httpPort": -80})", nullptr, {refused("httpPort", what, "-80")}},
      {"minus zero", R"({"httpPort": -0})", nullptr, {refused("httpPort", what, "0")}},
      {"string", R"({"httpPort": "8080"})", nullptr, {refused("httpPort", what, "\"8080\"")}},
      {"null", R"({"discoveryPort": null})", nullptr, {refused("discoveryPort", what, "null")}},
  });
}

TEST(Config, AddressesAcceptDottedQuadsAndIpv6Text) {
  const std::string_view what = "an IP address";
  run_cases({
      {"ipv4", R"({"host": "127.0.0.1"})", [](Config& c) { c.host = "127.0.0.1"; }, {}},
      {"ipv6", R"({"discoveryHost": "::1"})", [](Config& c) { c.discovery_host = "::1"; }, {}},
      {"mapped",
       R"({"host": "::ffff:10.0.0.1"})",
       [](Config& c) { c.host = "::ffff:10.0.0.1"; },
       {}},
      {"short form", R"({"host": "10.1"})", nullptr, {refused("host", what, R"("10.1")")}},
      {"leading zero",
       R"({"host": "010.0.0.1"})",
       nullptr,
       {refused("host", what, R"("010.0.0.1")")}},
      {"trailing blank",
       R"({"host": "1.2.3.4 "})",
       nullptr,
       {refused("host", what, R"("1.2.3.4 ")")}},
      {"brackets", R"({"host": "[::1]"})", nullptr, {refused("host", what, R"("[::1]")")}},
      {"zone",
       R"({"host": "fe80::1%eth0"})",
       nullptr,
       {refused("host", what, R"("fe80::1%eth0")")}},
      {"name", R"({"host": "localhost"})", nullptr, {refused("host", what, R"("localhost")")}},
      {"NUL inside",
       R"({"host": "1.2.3.4\u0000x"})",
       nullptr,
       {refused("host", what, R"("1.2.3.4\u0000x")")}},
      {"number", R"({"discoveryHost": 1234})", nullptr, {refused("discoveryHost", what, "1234")}},
  });
}

// Logging level names are matched without regard to case and with aliases ("Warning" gives Warn,
// "critical" gives Error), but blanks around the name and "trace" are refused. Board names must
// match the fixed list exactly, case included. A serial may be any non-empty string.
TEST(Config, LevelBoardAndTextValidators) {
  const std::string_view level = "a logging level name";
  // The expected-value text lists the accepted board names and must match the validator's list
  // word for word.
  const std::string_view board = "a board name (keembay, vela4, rid-av1, vela4-mainline)";
  // In the last row the board warning comes before the serial warning although serial comes first
  // in the document, and the refused board text is written back with its quote and line feed
  // escaped.
  run_cases({
      {"debug",
       R"({"loggingLevel": "debug"})",
       [](Config& c) { c.logging_level = log::Level::Debug; },
       {}},
      {"Warning",
       R"({"loggingLevel": "Warning"})",
       [](Config& c) { c.logging_level = log::Level::Warn; },
       {}},
      {"critical",
       R"({"loggingLevel": "critical"})",
       [](Config& c) { c.logging_level = log::Level::Error; },
       {}},
      {"leading blank",
       R"({"loggingLevel": " INFO"})",
       nullptr,
       {refused("loggingLevel", level, R"(" INFO")")}},
      {"trace",
       R"({"loggingLevel": "trace"})",
       nullptr,
       {refused("loggingLevel", level, R"("trace")")}},
      {"level number", R"({"loggingLevel": 7})", nullptr, {refused("loggingLevel", level, "7")}},
      {"keembay", R"({"board": "keembay"})", [](Config& c) { c.board = "keembay"; }, {}},
      {"vela4-mainline",
       R"({"board": "vela4-mainline"})",
       [](Config& c) { c.board = "vela4-mainline"; },
       {}},
      {"Keembay", R"({"board": "Keembay"})", nullptr, {refused("board", board, R"("Keembay")")}},
      {"unknown board", R"({"board": "vela5"})", nullptr, {refused("board", board, R"("vela5")")}},
      {"serial", R"({"serial": "SN-1"})", [](Config& c) { c.serial = "SN-1"; }, {}},
      {"empty serial",
       R"({"serial": ""})",
       nullptr,
       {refused("serial", "a non-empty string", R"("")")}},
      {"serial number",
       R"({"serial": 12})",
       nullptr,
       {refused("serial", "a non-empty string", "12")}},
      {"escaped text is written back escaped",
       R"({"serial": null, "board": "a\"b\n"})",
       nullptr,
       {refused("board", board, R"("a\"b\n")"), refused("serial", "a non-empty string", "null")}},
  });
}

// entryBinary must be a bare, non-empty file name with no slash or NUL. Paths must be absolute,
// non-empty and free of NUL, and are kept exactly as written: the double slash, ".." and trailing
// slash survive, and rootDir "/" equals the default so it changes nothing. Booleans must be JSON
// true or false; the string "false" and the number 0 are refused.
TEST(Config, FileNamesPathsAndBooleans) {
  const std::string_view path = "an absolute path";
  run_cases({
      {"entry", R"({"entryBinary": "app"})", [](Config& c) { c.entry_binary = "app"; }, {}},
      {"entry with slash",
       R"({"entryBinary": "bin/app"})",
       nullptr,
       {refused("entryBinary", "a file name", R"("bin/app")")}},
      {"empty entry",
       R"({"entryBinary": ""})",
       nullptr,
       {refused("entryBinary", "a file name", R"("")")}},
      {"entry with NUL",
       R"({"entryBinary": "a\u0000b"})",
       nullptr,
       {refused("entryBinary", "a file name", R"("a\u0000b")")}},
      {"paths used as written",
       R"({"tempDir": "/run//x/../y/", "rootDir": "/"})",
       [](Config& c) { c.temp_dir = "/run//x/../y/"; },
       {}},
      {"relative", R"({"tempDir": "run/x"})", nullptr, {refused("tempDir", path, R"("run/x")")}},
      {"empty path", R"({"dataDir": ""})", nullptr, {refused("dataDir", path, R"("")")}},
      {"path with NUL",
       R"({"rootDir": "/x\u0000y"})",
       nullptr,
       {refused("rootDir", path, R"("/x\u0000y")")}},
      {"usb dir",
       R"({"usbEndpointDir": "/dev/ffs"})",
       [](Config& c) { c.usb_endpoint_dir = "/dev/ffs"; },
       {}},
      {"false",
       R"({"deleteCoreAfterBundle": false})",
       [](Config& c) { c.delete_core_after_bundle = false; },
       {}},
      {"string false",
       R"({"deleteCoreAfterBundle": "false"})",
       nullptr,
       {refused("deleteCoreAfterBundle", "true or false", R"("false")")}},
      {"zero",
       R"({"deleteCoreAfterBundle": 0})",
       nullptr,
       {refused("deleteCoreAfterBundle", "true or false", "0")}},
  });
}

// A top level that is not an object gives a single warning and all defaults; blanks around it, as
// in " 5 ", are still valid JSON. Unknown keys, including wrongly cased ones, are ignored without
// a warning both at the top level and inside limits. Of repeated keys only the last counts, even
// when it is invalid, so an earlier valid value is lost. Warnings follow the parser's key order
// (httpPort, rootDir, limits.maxConnections, limits.hookTimeoutMs), not the document's.
TEST(Config, DocumentShapes) {
  const std::string top = "top level is not an object, using defaults";
  run_cases({
      {"empty array", "[]", nullptr, {top}},
      {"number", " 5 ", nullptr, {top}},
      {"null", "null", nullptr, {top}},
      {"unknown keys are ignored at both levels",
       R"({"httpport": 1, "extra": {"a": []}, "limits": {"maxconnections": 0}})",
       nullptr,
       {}},
      {"the last of repeated keys counts",
       R"({"httpPort": 1, "httpPort": 2})",
       [](Config& c) { c.http_port = 2; },
       {}},
      {"a bad last repeat is refused",
       R"({"httpPort": 2, "httpPort": "x"})",
       nullptr,
       {refused("httpPort", "a port 1..65535", R"("x")")}},
      {"nested value written back compactly",
       R"({"httpPort": [1, {"a": true, "b": [ ]}]})",
       nullptr,
       {refused("httpPort", "a port 1..65535", R"([1,{"a":true,"b":[]}])")}},
      {"warnings follow the table, not the document",
       R"({"limits": {"hookTimeoutMs": 0, "maxConnections": 0}, "rootDir": 1, "httpPort": 0})",
       nullptr,
       {refused("httpPort", "a port 1..65535", "0"), refused("rootDir", "an absolute path", "1"),
        refused("limits.maxConnections", "a positive integer", "0"),
        refused("limits.hookTimeoutMs", "a positive integer of milliseconds", "0")}},
  });
}

// Followers idle for as long as the firmware runs, so their quota stays below
// the connection limit: half of it unless configured, and a configured quota
// that is not below it is refused for the half.
TEST(Config, FollowerQuotaIsHalfTheConnectionsUnlessConfiguredBelowThem) {
  // The default row has no change, so Config{}'s own follower quota must already agree with its
  // connection limit.
  run_cases({
      {"default", "{}", nullptr, {}},
      {"half of a configured limit",
       R"({"limits": {"maxConnections": 10}})",
       [](Config& c) {
         // 10 / 2 = 5 followers.
         c.limits.max_connections = 10;
         c.limits.max_followers = 5;
       },
       {}},
      {"configured below the limit",
       R"({"limits": {"maxConnections": 10, "maxFollowers": 9, "followIdleTimeoutMs": 250}})",
       [](Config& c) {
         c.limits.max_connections = 10;
         // 9 is below 10, so the configured quota stands, and the idle timeout of 250 ms is taken
         // as given.
         c.limits.max_followers = 9;
         c.limits.follow_idle_timeout = 250ms;
       },
       {}},
      {"configured at the limit",
       R"({"limits": {"maxConnections": 10, "maxFollowers": 10}})",
       [](Config& c) {
         c.limits.max_connections = 10;
         // 10 is not below 10, so the quota falls back to 10 / 2 = 5, with its own warning.
         c.limits.max_followers = 5;
       },
       {"limits: maxFollowers 10 is not below maxConnections 10, using 5"}},
      {"refused value",
       R"({"limits": {"maxConnections": 6, "maxFollowers": 0}})",
       [](Config& c) {
         c.limits.max_connections = 6;
         // A refused quota takes the half, 6 / 2 = 3, and gives only the refusal warning, not a
         // second one for the fallback.
         c.limits.max_followers = 3;
       },
       {refused("limits.maxFollowers", "a positive integer", "0")}},
  });
}

TEST(Config, DeeplyNestedValueIsWrittenBackWithoutRecursion) {
  const std::size_t depth = 100000;  // deep enough to overflow a recursive writer
  // The value is 100000 nested empty arrays.
  std::string document =
      R"({"httpPort": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  Parsed got = parse_config(document);
  ASSERT_EQ(got.warnings.size(), 1u);
  // The written-back value is exactly the 2 * depth bracket characters, so only the warning's
  // length is compared: refused() with an empty `got` plus 200000.
  EXPECT_EQ(got.warnings[0].size(), refused("httpPort", "a port 1..65535", "").size() + 2 * depth);
}

// Limits are unsigned integers above zero, up to 2^64 - 1; durations are in milliseconds, and one
// too long for the duration type is kept as kMaxDuration instead of being refused. A number above
// 2^64 - 1 is held as a floating value, so it is written back as "1.8446744073709552e+19". A
// limits value that is not an object resets every limit to its default with one warning; the null
// in the last row also discards the earlier limits object, so its maxPackageBytes 1 is not
// applied.
TEST(Config, LimitsAcceptPositiveUnsignedIntegers) {
  const std::string_view count = "a positive integer";
  const std::string_view ms = "a positive integer of milliseconds";
  run_cases({
      {"count",
       R"({"limits": {"maxConnections": 1, "cacheMaxEntries": 9}})",
       [](Config& c) {
         c.limits.max_connections = 1;
         // Here the half is 1 / 2, which rounds down to 0 and is then raised to the floor of one.
         c.limits.max_followers = 1;  // half of it, at least one
         c.limits.cache_max_entries = 9;
       },
       {}},
      {"duration",
       R"({"limits": {"headTimeoutMs": 250, "commandTimeoutMs": 1}})",
       [](Config& c) {
         // Both durations are kept exactly, down to 1 ms.
         c.limits.head_timeout = 250ms;
         c.limits.command_timeout = 1ms;
       },
       {}},
      {"largest 64-bit value",
       R"({"limits": {"bundleCoreMaxBytes": 18446744073709551615}})",
       [](Config& c) { c.limits.bundle_core_max_bytes = kU64Max; },
       {}},
      {"a huge duration is kept as the longest one",
       R"({"limits": {"extractTimeoutMs": 18446744073709551615}})",
       [](Config& c) { c.limits.extract_timeout = kMaxDuration; },
       {}},
      {"zero",
       R"({"limits": {"maxHeadBytes": 0}})",
       nullptr,
       {refused("limits.maxHeadBytes", count, "0")}},
      {"negative",
       R"({"limits": {"maxHeadBytes": -1}})",
       nullptr,
       {refused("limits.maxHeadBytes", count, "-1")}},
      {"fraction",
       R"({"limits": {"hookTimeoutMs": 5.0}})",
       nullptr,
       {refused("limits.hookTimeoutMs", ms, "5.0")}},
      {"exponent",
       R"({"limits": {"hookTimeoutMs": 1e3}})",
       nullptr,
       {refused("limits.hookTimeoutMs", ms, "1000.0")}},
      {"above 2^64-1",
       R"({"limits": {"logKeepBytes": 18446744073709551616}})",
       nullptr,
       {refused("limits.logKeepBytes", count, "1.8446744073709552e+19")}},
      {"string",
       R"({"limits": {"logKeepBytes": "1"}})",
       nullptr,
       {refused("limits.logKeepBytes", count, R"("1")")}},
      {"limits as a number",
       R"({"limits": 5})",
       nullptr,
       {"limits: expected an object, using the default limits"}},
      {"limits as null, the last repeat",
       R"({"limits": {"maxPackageBytes": 1}, "limits": null})",
       nullptr,
       {"limits: expected an object, using the default limits"}},
  });
}

// The runtime and data budgets must each hold maxPackageBytes plus extractMaxBytes; a smaller
// budget is raised to that sum with a warning naming both addends. The check runs after all limits
// are parsed and their refusals applied, and the runtime budget is checked before the data budget.
TEST(Config, BudgetsAreRaisedToHoldOneUploadAndItsExtraction) {
  // Builds the expected warning text with every value in decimal bytes.
  auto below = [](std::string_view key, std::uint64_t value, std::uint64_t package,
                  std::uint64_t extract, std::uint64_t sum) {
    return "limits: " + std::string(key) + " " + std::to_string(value) +
           " is below maxPackageBytes " + std::to_string(package) + " plus extractMaxBytes " +
           std::to_string(extract) + ", using " + std::to_string(sum);
  };
  // A budget equal to the sum, 167772160 = 160 * kMiB, is not below it and stays without a
  // warning.
  run_cases({
      {"200 MiB package raises only the runtime budget",
       R"({"limits": {"maxPackageBytes": 209715200}})",
       [](Config& c) {
         // 200 MiB + 96 MiB = 296 MiB exceeds the 256 MiB runtime default, so that budget is
         // raised; the 1024 MiB data default already holds 296 MiB and is left alone.
         c.limits.max_package_bytes = 200 * kMiB;
         c.limits.runtime_budget_bytes = 296 * kMiB;
       },
       {below("runtimeBudgetBytes", 256 * kMiB, 200 * kMiB, 96 * kMiB, 296 * kMiB)}},
      {"both low: runtime first",
       R"({"limits": {"dataMaxBytes": 2, "runtimeBudgetBytes": 1}})",
       [](Config& c) {
         // 64 MiB + 96 MiB = 160 MiB; both budgets are below it and both are raised, the runtime
         // warning first although dataMaxBytes comes first in the document.
         c.limits.runtime_budget_bytes = 160 * kMiB;
         c.limits.data_max_bytes = 160 * kMiB;
       },
       {below("runtimeBudgetBytes", 1, 64 * kMiB, 96 * kMiB, 160 * kMiB),
        below("dataMaxBytes", 2, 64 * kMiB, 96 * kMiB, 160 * kMiB)}},
      {"a budget equal to the sum stands",
       R"({"limits": {"runtimeBudgetBytes": 167772160}})",
       [](Config& c) { c.limits.runtime_budget_bytes = 160 * kMiB; },
       {}},
      {"the sum saturates",
       R"({"limits": {"maxPackageBytes": 18446744073709551615, "extractMaxBytes": 5}})",
       [](Config& c) {
         // kU64Max + 5 would wrap around; the sum saturates at kU64Max, so both budgets are raised
         // to kU64Max.
         c.limits.max_package_bytes = kU64Max;
         c.limits.extract_max_bytes = 5;
         c.limits.runtime_budget_bytes = kU64Max;
         c.limits.data_max_bytes = kU64Max;
       },
       {below("runtimeBudgetBytes", 256 * kMiB, kU64Max, 5, kU64Max),
        below("dataMaxBytes", 1024 * kMiB, kU64Max, 5, kU64Max)}},
      {"a refused budget is checked at its default",
       R"({"limits": {"runtimeBudgetBytes": 0, "extractMaxBytes": 268435456}})",
       [](Config& c) {
         // The refused 0 falls back to the 256 MiB default, which is then below 64 MiB + 256 MiB =
         // 320 MiB and raised; the 1024 MiB data default holds 320 MiB and gives no warning.
         c.limits.extract_max_bytes = 256 * kMiB;
         c.limits.runtime_budget_bytes = 320 * kMiB;
       },
       {refused("limits.runtimeBudgetBytes", "a positive integer", "0"),
        below("runtimeBudgetBytes", 256 * kMiB, 64 * kMiB, 256 * kMiB, 320 * kMiB)}},
  });
}

// A syntax error gives one warning, "not JSON (line L, column C: message), using defaults", with
// 1-based line and column and all defaults. In these rows the column is that of the last character
// of the offending token: in "{} x" column 4 is the x, and for 1e400 column 18 is its last 0. A
// raw line feed inside a string is itself the error (column 9), comments are not accepted, and a
// number beyond the floating range is an error.
TEST(Config, NotJsonNamesLineAndColumn) {
  struct NotJson {
    const char* name;
    std::string document;
    std::string position;
  };
  const NotJson cases[] = {
      {"empty", "", "line 1, column 1: "},
      {"cut short", "{", "line 1, column 2: "},
      {"trailing text", "{} x", "line 1, column 4: "},
      {"trailing comma", "{\"a\": 1,}", "line 1, column 9: "},
      {"third line", "{\n  \"httpPort\": 80,\n  oops\n}", "line 3, column 3: "},
      {"line feed inside a string", "{\"a\": \"x\ny\"}", "line 1, column 9: "},
      {"comment", "// note\n{}", "line 1, column 1: "},
      {"number overflow", "{\"httpPort\": 1e400}", "line 1, column 18: "},
  };
  for (const NotJson& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed got = parse_config(c.document);
    // On any syntax error the whole Config stays default, whatever the document held before the
    // error.
    EXPECT_EQ(got.config, Config{});
    ASSERT_EQ(got.warnings.size(), 1u);
    EXPECT_THAT(got.warnings[0], StartsWith("not JSON (" + c.position));
    EXPECT_THAT(got.warnings[0], ::testing::EndsWith("), using defaults"));
    // The parser's own exception name must not leak into the warning.
    EXPECT_THAT(got.warnings[0], ::testing::Not(HasSubstr("json.exception")));
  }
}

TEST(Config, ParserMessageQuotingACutCharacterStaysValidUtf8) {
  // The parser stops inside the two-byte "é" and quotes only its first byte.
  Parsed got = parse_config("[\xC3\xA9]");
  // The raw bytes inside the array are not valid JSON, so exactly one not-JSON warning is
  // expected.
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_THAT(got.warnings[0], HasSubstr("\xEF\xBF\xBD"));
  // The warning as a whole must be valid UTF-8, so a cut character from the parser's message is
  // not copied on its own.
  EXPECT_TRUE(utf8::is_valid(got.warnings[0]));
}

// ---- Loading: the file, the environment and the log lines --------------------

class ConfigLoad : public ::testing::Test {
 protected:
  // Captures what loading writes to standard error, as lines.
  std::vector<std::string> load(const std::function<Config()>& body, Config& out) {
    ::testing::internal::CaptureStderr();
    // Capture has to start before `body` runs, and GetCapturedStderr ends it, so each call
    // captures only that one load.
    out = body();
    // Splits the captured text into lines; no output gives an empty list.
    return testing::split_lines(::testing::internal::GetCapturedStderr());
  }

  // A fresh temporary directory for each test, used for the files it writes.
  testing::TempDir dir_;
};

// With false, an unreadable file gives no output; with true, it gives one warning line at level 4
// naming the path and the system's reason. Either way the result is all defaults. A directory
// fails with EISDIR, an empty path with ENOENT, and invalid UTF-8 is reported by its byte offset.
TEST_F(ConfigLoad, UnreadableFileIsSilentOnlyAtTheDefaultPath) {
  // The byte after the opening quote of the serial value is at offset 12 counting from 0, which is
  // the offset the expected reason gives.
  testing::write_file(dir_.sub("bad-utf8.json"), "{\"serial\": \"\xFF\"}");
  std::filesystem::create_directories(dir_.sub("a-directory"));
  struct Unreadable {
    const char* name;
    std::string path;
    std::string reason;
  };
  const Unreadable cases[] = {
      {"missing", dir_.sub("missing.json"), "No such file or directory (os error 2)"},
      {"directory", dir_.sub("a-directory"), "Is a directory (os error 21)"},
      {"invalid UTF-8", dir_.sub("bad-utf8.json"), "not valid UTF-8 (byte offset 12)"},
      {"empty name", "", "No such file or directory (os error 2)"},
  };
  for (const Unreadable& c : cases) {
    SCOPED_TRACE(c.name);
    Config got;
    EXPECT_THAT(load([&] { return load_config_from(c.path, false); }, got), IsEmpty());
    EXPECT_EQ(got, Config{});
    EXPECT_THAT(load([&] { return load_config_from(c.path, true); }, got),
                ElementsAre("<4>vantic_gate::config: config " + c.path + ": " + c.reason +
                            ", using defaults"));
    EXPECT_EQ(got, Config{});
  }
}

// When the variable named by kPathVariable is set, load_config reads that file; a readable file
// with valid values gives no output. Set to the empty string, it is still taken as the path, so
// the empty path is reported (note "config : ") with all defaults.
TEST_F(ConfigLoad, VariableNamesTheFileEvenWhenEmpty) {
  const std::string path = dir_.sub("gate.json");
  testing::write_file(path,
                      R"({"httpPort": 8080, "host": "::1", "limits": {"maxConnections": 3}})");
  Config got;
  {
    // Set inside the block, so the first load sees the file's path and the second ScopedEnv below
    // sets the variable to "".
    testing::ScopedEnv env(std::string(kPathVariable), path);
    EXPECT_THAT(load([] { return load_config(); }, got), IsEmpty());
  }
  EXPECT_EQ(got.http_port, 8080);
  EXPECT_EQ(got.host, "::1");
  EXPECT_EQ(got.limits.max_connections, 3u);

  testing::ScopedEnv env(std::string(kPathVariable), "");
  EXPECT_THAT(load([] { return load_config(); }, got),
              ElementsAre("<4>vantic_gate::config: config : No such file or directory (os error "
                          "2), using defaults"));
  EXPECT_EQ(got, Config{});
}

// Each warning from parsing the file becomes its own level-4 line, prefixed with "config <path>:
// ", in the order parse_config gives them. In the second row, 67108864 = 64 MiB and 100663296 = 96
// MiB, so the raised data budget is 167772160 = 160 MiB; the not-JSON row shows the parser's full
// message for a missing comma, with column 12 at the closing quote of "httpPort".
TEST_F(ConfigLoad, WarningsAreLoggedInOrderWithThePath) {
  struct Logged {
    const char* name;
    std::string content;
    std::vector<std::string> warnings;
  };
  const Logged cases[] = {
      {"empty array", "[]", {"top level is not an object, using defaults"}},
      {"bad values and a low budget",
       R"({"loggingLevel": "trace", "limits": {"dataMaxBytes": 1}, "board": "Keembay"})",
       {refused("loggingLevel", "a logging level name", R"("trace")"),
        refused("board", "a board name (keembay, vela4, rid-av1, vela4-mainline)", R"("Keembay")"),
        "limits: dataMaxBytes 1 is below maxPackageBytes 67108864 plus extractMaxBytes "
        "100663296, using 167772160"}},
      {"not JSON",
       "{\n  \"host\": \"::1\"\n  \"httpPort\": 1\n}",
       {"not JSON (line 3, column 12: syntax error while parsing object - unexpected string "
        "literal; expected '}'), using defaults"}},
  };
  const std::string path = dir_.sub("gate.json");
  for (const Logged& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, c.content);
    std::vector<std::string> want;
    for (const std::string& w : c.warnings) {
      // Builds the expected line for each warning from the same path the file was written to.
      want.push_back("<4>vantic_gate::config: config " + path + ": " + w);
    }
    Config got;
    EXPECT_THAT(load([&] { return load_config_from(path, false); }, got), ElementsAreArray(want));
  }
}

}  // namespace
}  // namespace gate::config
