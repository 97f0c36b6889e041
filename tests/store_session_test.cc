/*
 * Tests the JSON form of a session record and the scan of session directories at start-up.
 * fresh_record and full_record build a minimal and a maximal SessionRecord, and kFreshText is the
 * exact encoding of the minimal one. The helpers without and with edit kFreshText one key at a
 * time, giving the partial and broken inputs that decode_session_record must accept or reject. The
 * last tests lay out a sessions/ tree in a TempDir and check which directories load_sessions
 * returns, in id order, and which it only lists for removal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "firmware_records.h"
#include "store.h"
#include "test_util.h"

namespace gate::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A session created over HTTP with nothing optional given.
SessionRecord fresh_record() {
  // Sets only the fields kFreshText shows as non-null; stop_qmmf_server and detached are left at
  // their defaults, which the expected text shows as false.
  SessionRecord r;
  r.id = "3";
  r.spec.library_version = "2.4.0";
  r.transport = Transport::Http;
  r.created_unix_ms = 1700000000123;
  return r;
}

// Fills every optional field with edge values: an id one below the 64-bit maximum, a name needing
// escapes, and a destruction time at the maximum itself.
SessionRecord full_record() {
  SessionRecord r;
  // The id is a string in the record, so even a value near the 64-bit limit travels as text.
  r.id = "18446744073709551614";
  // The quote and line feed in the name must come out escaped as \" and \n in the encoding.
  r.spec = SessionSpec{.name = "cam \"one\"\n",
                       .claimed_checksum = std::string(64, 'a'),
                       .fwp_version = "1.0",
                       .library_version = "2.4.0",
                       .is_protected = true,
                       .stop_qmmf_server = true};
  r.transport = Transport::Usb;
  r.created_unix_ms = 1;
  r.checksum = std::string(64, 'b');
  r.started_unix_ms = 2;
  r.stopped_unix_ms = 3;
  // 18446744073709551615 is UINT64_MAX; the encoding must print it digit for digit, so it cannot
  // pass through a double on the way.
  r.destroyed_unix_ms = 18446744073709551615U;
  // Termination names are written capitalised ("Watchdog"), unlike transports ("usb").
  r.termination = Termination::Watchdog;
  r.detached = true;
  return r;
}

// The exact bytes expected: two-space indent, a fixed key order starting with "v": 1, every
// optional key present as null, and no final line feed. It is also the base text for without and
// with, and the expected content of a written session.json.
constexpr const char* kFreshText = R"({
  "v": 1,
  "id": "3",
  "name": null,
  "claimed_checksum": null,
  "fwp_version": null,
  "library_version": "2.4.0",
  "protected": null,
  "stop_qmmf_server": false,
  "transport": "http",
  "created_unix_ms": 1700000000123,
  "checksum": null,
  "started_unix_ms": null,
  "stopped_unix_ms": null,
  "destroyed_unix_ms": null,
  "termination": null,
  "detached": false
})";

// Both comparisons are exact string matches, so any change in whitespace, key order or escaping
// fails here.
TEST(StoreSession, EncodesTheExactRecordForm) {
  EXPECT_EQ(encode_session_record(fresh_record()), kFreshText);
  EXPECT_EQ(encode_session_record(full_record()),
            R"({
  "v": 1,
  "id": "18446744073709551614",
  "name": "cam \"one\"\n",
  "claimed_checksum": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "fwp_version": "1.0",
  "library_version": "2.4.0",
  "protected": true,
  "stop_qmmf_server": true,
  "transport": "usb",
  "created_unix_ms": 1,
  "checksum": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "started_unix_ms": 2,
  "stopped_unix_ms": 3,
  "destroyed_unix_ms": 18446744073709551615,
  "termination": "Watchdog",
  "detached": true
})");
}

TEST(StoreSession, RecordsRoundTrip) {
  std::vector<SessionRecord> records = {fresh_record(), full_record()};
  // Adds full_record with Stop and Destroy terminations and protected false, so those termination
  // names and a false flag also make the trip.
  for (Termination t : {Termination::Stop, Termination::Destroy}) {
    SessionRecord r = full_record();
    r.termination = t;
    r.spec.is_protected = false;
    records.push_back(r);
  }
  for (const SessionRecord& r : records) {
    // On failure the trace shows the encoded text that failed to come back.
    SCOPED_TRACE(encode_session_record(r));
    Result<SessionRecord> back = decode_session_record(encode_session_record(r));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, r);
  }
}

TEST(StoreSession, DecodeAcceptsAnyOrderUnknownKeysAndMissingOptionals) {
  // Keys out of order, whitespace around the object, an unknown key with a nested value, and every
  // optional key left out; the result must still equal fresh_record.
  Result<SessionRecord> r = decode_session_record(
      R"(  {"stop_qmmf_server": false, "created_unix_ms": 1700000000123, "transport": "http",
          "note": {"x": [1, 2]}, "library_version": "2.4.0", "id": "3", "v": 1}  )");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, fresh_record());
}

// kFreshText with `key`'s line taken out.
std::string without(const std::string& key) {
  std::string text = kFreshText;
  // The line feed and two-space indent in the pattern anchor the match to the start of a key's
  // line. For "v", `at` is the line feed after "{" and `end` the line feed after `"v": 1,`, so
  // erasing [at, end) drops the whole line.
  std::size_t at = text.find("\n  \"" + key + "\"");
  std::size_t end = text.find('\n', at + 1);
  text.erase(at, end - at);
  // The last member has no comma; keep the object well-formed.
  if (key == "detached") text.erase(text.rfind(','), 1);
  return text;
}

// kFreshText with the value of `key` replaced by `value`.
std::string with(const std::string& key, const std::string& value) {
  std::string text = kFreshText;
  // Skips the two quotes, the colon and the space. With key "v" the match starts at the quote
  // before v, so `at` lands on the "1".
  std::size_t at = text.find("\"" + key + "\": ") + key.size() + 4;
  // The value ends at its comma, or at the line feed for the last key; with("v", "2") therefore
  // turns `"v": 1,` into `"v": 2,`.
  std::size_t end = text.find_first_of(",\n", at);
  text.replace(at, end - at, value);
  return text;
}

TEST(StoreSession, DecodeRejectsRecordsThatBreakTheRules) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // substring of the error
  };
  // Each case gives a name, an input and a piece of the expected message. The out-of-range case,
  // 4294967297 (2^32 + 1), fails as out of range rather than as an unsupported version, so the
  // range check on `v` comes before the version check. Null is refused for detached and
  // stop_qmmf_server, although detached may be left out entirely.
  std::vector<Case> cases = {
      {"duplicate key", R"({"id": "3", "v": 1, "id": "4"})", "duplicate field `id`"},
      {"transport ftp", with("transport", R"("ftp")"),
       "unknown variant `ftp` for `transport`: expected `http` or `usb`"},
      {"termination Kill", with("termination", R"("Kill")"), "unknown variant `Kill`"},
      {"termination lower case", with("termination", R"("stop")"), "unknown variant `stop`"},
      {"version 2", with("v", "2"), "unsupported session record version 2"},
      {"version 0", with("v", "0"), "unsupported session record version 0"},
      {"version beyond 32 bits", with("v", "4294967297"), "number out of range for `v`"},
      {"id as a number", with("id", "3"), "invalid type for `id`: expected a string"},
      {"negative creation time", with("created_unix_ms", "-1"),
       "number out of range for `created_unix_ms`"},
      {"fractional time", with("started_unix_ms", "1.5"),
       "invalid type for `started_unix_ms`: expected an integer"},
      {"protected as a string", with("protected", R"("yes")"),
       "invalid type for `protected`: expected a boolean"},
      {"detached null", with("detached", "null"), "invalid type for `detached`"},
      {"stop_qmmf_server null", with("stop_qmmf_server", "null"),
       "invalid type for `stop_qmmf_server`"},
      {"trailing garbage", std::string(kFreshText) + " }", "expected end of input"},
      {"top-level array", "[" + std::string(kFreshText) + "]", "expected a JSON object"},
      {"empty file", "", "unexpected end of input"},
  };
  // These six keys are required. The other ten keys of kFreshText are covered by
  // DecodeTreatsEveryOptionalKeyAsNullable.
  for (const char* key :
       {"v", "id", "transport", "created_unix_ms", "library_version", "stop_qmmf_server"}) {
    cases.push_back(
        {std::string("missing ") + key, without(key), std::string("missing field `") + key + "`"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SessionRecord> r = decode_session_record(c.text);
    ASSERT_FALSE(r.has_value());
    // Every rejection, whatever its cause, carries ErrorCode::Invalid; only the message tells the
    // causes apart.
    EXPECT_EQ(r.error().code, ErrorCode::Invalid);
    EXPECT_THAT(r.error().message, ::testing::HasSubstr(c.want));
  }
}

// Leaving an optional key out must decode the same as writing it as null; for detached that means
// false.
TEST(StoreSession, DecodeTreatsEveryOptionalKeyAsNullable) {
  for (const char* key :
       {"name", "claimed_checksum", "fwp_version", "protected", "checksum", "started_unix_ms",
        "stopped_unix_ms", "destroyed_unix_ms", "termination", "detached"}) {
    SCOPED_TRACE(key);
    Result<SessionRecord> r = decode_session_record(without(key));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, fresh_record());
  }
}

TEST(StoreSession, WriteSessionRecordCreatesTheSessionDirectory) {
  TempDir tmp;
  // Neither sessions/ nor sessions/3 exists yet; write_session_record must create them.
  const std::string dir = tmp.sub("sessions/3");
  ASSERT_TRUE(write_session_record(dir, fresh_record()).has_value());
  EXPECT_EQ(testing::read_file(dir + "/session.json"), kFreshText);
}

// Directories 2, 10, 11 and 0042 are adoptable, each for a different reason; tmp, 5, 6, 7 and 8
// are not. A directory qualifies here through a decodable record, a run record, or a launch.json,
// even an unparsable one. An exit record alone, or a record of another version, does not qualify.
TEST(StoreSession, LoadSessionsSortsAdoptableDirectoriesAndListsTheRest) {
  TempDir tmp;
  auto session = [&](const std::string& name) { return tmp.sub("sessions/" + name); };
  // Arbitrary values; they only need to read back equal.
  const firmware::FwIdent run{.firmware_pid = 100, .start_ticks = 5, .runner_pid = 99};
  firmware::ExitRecord exit;
  exit.code = 0;
  exit.ended_unix_ms = 7;

  SessionRecord r11 = fresh_record();
  r11.id = "11";
  ASSERT_TRUE(write_session_record(session("11"), r11).has_value());
  // Garbage run and exit records read as absent; the record keeps it.
  write_file(session("11/run.json"), "{");
  write_file(session("11/exit.json"), "[]");

  // Only launch.json: a launch was under way.
  write_file(session("10/launch.json"), "not even json");

  // Run and exit but no record.
  ASSERT_TRUE(firmware::write_fw_ident(session("2"), run).has_value());
  ASSERT_TRUE(firmware::write_exit_record(session("2"), exit).has_value());

  // Leading zeros; the record of another version counts as absent.
  write_file(session("0042/session.json"), with("v", "2"));
  ASSERT_TRUE(firmware::write_fw_ident(session("0042"), run).has_value());

  // Nothing adoptable.
  write_file(session("tmp/session.json"), kFreshText);
  // The only file is a version 2 record, which counts as absent, so nothing remains to adopt.
  write_file(session("5/session.json"), with("v", "2"));
  // An exit record without a run or a record is not enough.
  write_file(session("6/exit.json"), "{}");
  fs::create_directories(session("7"));
  // A plain file named like an id is not a session directory.
  write_file(session("8"), "a plain file");

  // The root is given; load_sessions looks in its sessions/ subdirectory.
  LoadResult loaded = load_sessions(tmp.path().string());

  ASSERT_EQ(loaded.sessions.size(), 4u);
  std::vector<std::uint64_t> ids;
  for (const LoadedSession& s : loaded.sessions) ids.push_back(s.id);
  // Ordered by numeric id: a string sort would put 10 and 11 before 2, and "0042" is parsed as 42.
  EXPECT_THAT(ids, ::testing::ElementsAre(2, 10, 11, 42));

  const LoadedSession& s2 = loaded.sessions[0];
  EXPECT_EQ(s2.dir, session("2"));
  EXPECT_EQ(s2.record, std::nullopt);
  EXPECT_EQ(s2.run, run);
  EXPECT_EQ(s2.exit, exit);

  const LoadedSession& s10 = loaded.sessions[1];
  EXPECT_EQ(s10.record, std::nullopt);
  EXPECT_EQ(s10.run, std::nullopt);
  EXPECT_EQ(s10.exit, std::nullopt);

  const LoadedSession& s11 = loaded.sessions[2];
  EXPECT_EQ(s11.record, r11);
  EXPECT_EQ(s11.run, std::nullopt);
  EXPECT_EQ(s11.exit, std::nullopt);

  const LoadedSession& s42 = loaded.sessions[3];
  // The directory path keeps the name as found on disk, zeros included.
  EXPECT_EQ(s42.dir, session("0042"));
  EXPECT_EQ(s42.record, std::nullopt);
  EXPECT_EQ(s42.run, run);

  // Everything that cannot be adopted is listed for the caller to remove; the order is not fixed.
  EXPECT_THAT(loaded.remove,
              ::testing::UnorderedElementsAre(session("tmp"), session("5"), session("6"),
                                              session("7"), session("8")));
  // The load itself deletes nothing.
  EXPECT_TRUE(fs::exists(session("tmp")));
}

// A missing sessions/ directory gives two empty lists, not an error.
TEST(StoreSession, LoadSessionsWithoutASessionsDirectoryIsEmpty) {
  TempDir tmp;
  LoadResult loaded = load_sessions(tmp.path().string());
  EXPECT_THAT(loaded.sessions, ::testing::IsEmpty());
  EXPECT_THAT(loaded.remove, ::testing::IsEmpty());
}

}  // namespace
}  // namespace gate::store
