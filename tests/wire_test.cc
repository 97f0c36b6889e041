/*
 * Checks the JSON helpers: string escaping, number text, the Writer's separators, the exact text
 * of each response body, local datetime text and the streamed file view. Most tests compare whole
 * output strings, so any change to key order, spacing or framing shows up as a mismatch. Bodies
 * are encoded with an HTTP framing that ends in a line feed or a USB framing that does not. Tests
 * that format times pin TZ with LocalZone first, because datetime text follows the local zone of
 * the process.
 */
#include "wire.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "controller.h"
#include "crashes.h"
#include "test_util.h"

namespace gate::wire {
namespace {

using session::SessionState;

// Sets the local time zone for one test; the zone of the process comes back
// (and is re-read) when it ends.
class LocalZone {
 public:
  // env_ sets TZ before the body runs, and tzset makes the C library read the new zone.
  explicit LocalZone(std::string zone) : env_("TZ", std::move(zone)) { tzset(); }

 private:
  struct Reread {
    Reread() = default;
    Reread(const Reread&) = delete;
    Reread& operator=(const Reread&) = delete;
    ~Reread() { tzset(); }
  };
  // Members are destroyed in reverse order of declaration, so reread_ must be declared before
  // env_. If they were swapped, tzset would run while the test zone was still set and would leave
  // that zone in effect.
  Reread reread_;  // destroyed after env_ restores TZ
  gate::testing::ScopedEnv env_;
};

// Wraps append_string so that a case can compare the quoted, escaped result as one string.
std::string json_string(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

TEST(WireString, EscapesEverythingOutsidePrintableAscii) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"printable ASCII is copied", "a Z~/{}", R"("a Z~/{}")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short control escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls as lowercase \\u00XX", std::string("\x00\x01\x0b\x1f", 4),
       R"("\u0000\u0001\u000b\u001f")"},
      {"DEL", "\x7f", R"("\u007f")"},
      {"two-byte character", "\xc3\xbc", R"("\u00fc")"},
      {"three-byte character", "\xe2\x82\xac", R"("\u20ac")"},
      {"last BMP character", "\xef\xbf\xbf", R"("\uffff")"},
      {"non-BMP as surrogate pair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      {"escapes between plain runs", "x\xc3\xbcy\tz", R"("x\u00fcy\tz")"},
      // Ill-formed UTF-8: one U+FFFD per maximal ill-formed subsequence, and
      // the bytes after it decode on their own.
      {"lone continuation byte",
       "a\x80"
       "b",
       R"("a\ufffdb")"},
      {"byte never used in UTF-8", "\xff", R"("\ufffd")"},
      {"overlong two-byte form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte form", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"truncated sequence before ASCII",
       "\xe2\x82"
       "a",
       R"("\ufffda")"},
      {"truncated sequence at the end", "\xf0\x9f\x98", R"("\ufffd")"},
      {"truncated sequence before another", "\xe2\xc3\xbc", R"("\ufffd\u00fc")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Non-BMP characters split into a surrogate pair. For the last code point, 0x10FFFF - 0x10000
    // = 0xFFFFF; its top ten bits give 0xD800 + 0x3FF = 0xDBFF and its low ten bits give 0xDC00 +
    // 0x3FF = 0xDFFF.
    EXPECT_EQ(json_string(c.in), c.want);
  }
}

TEST(WireNumber, ShortestRoundTripWithFractionOrExponent) {
  struct Case {
    const char* name;
    double in;
    const char* want;
  };
  const Case cases[] = {
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"one", 1.0, "1.0"},
      {"half", 0.5, "0.5"},
      {"tenth", 0.1, "0.1"},
      {"third", 1.0 / 3.0, "0.3333333333333333"},
      {"negative", -2.5, "-2.5"},
      {"large whole number", 9007199254740992.0, "9007199254740992.0"},
      {"exponent form", 1e21, "1e+21"},
      {"small exponent form", 1e-7, "1e-07"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_number(out, c.in);
    // Whole numbers keep a .0, exponents carry a sign and at least two digits, and non-finite
    // values become null.
    EXPECT_EQ(out, c.want);
    if (std::isfinite(c.in)) {
      const double back = std::strtod(out.c_str(), nullptr);
      EXPECT_EQ(back, c.in);
      // -0.0 compares equal to 0.0, so the sign bit is checked too, to prove that negative zero
      // survives the round trip.
      EXPECT_EQ(std::signbit(back), std::signbit(c.in));
    }
  }
}

TEST(WireWriter, PlacesSeparatorsByStyle) {
  // The same calls run under each style, so only the separators may differ. Spaced puts a space
  // after each comma and colon, Compact puts none, and empty containers get none in either style.
  const auto write = [](Style style) {
    std::string out;
    Writer w(out, style);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.integer(-1);
    w.begin_object();
    w.key("b");
    w.null();
    w.end_object();
    w.begin_array();
    w.end_array();
    // The largest 64-bit value must come out with all twenty digits.
    w.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
    w.end_array();
    w.key("c");
    w.begin_object();
    w.end_object();
    w.key("d");
    w.number(0.5);
    w.end_object();
    // Balanced begin and end calls bring the nesting depth back to zero.
    EXPECT_EQ(w.depth(), 0);
    return out;
  };
  EXPECT_EQ(write(Style::Spaced),
            R"({"a": [-1, {"b": null}, [], 18446744073709551615], "c": {}, "d": 0.5})");
  EXPECT_EQ(write(Style::Compact),
            R"({"a":[-1,{"b":null},[],18446744073709551615],"c":{},"d":0.5})");
}

TEST(WireBody, HttpBodiesAreExactAndEndInALineFeed) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"message", encode(MessageBody{"The method is not allowed for the requested URL."}),
       "{\"message\": \"The method is not allowed for the requested URL.\"}\n"},
      {"error is compact", encode(ErrorBody{"Session with given id: 7 does not exist"}),
       "{\"error\":\"Session with given id: 7 does not exist\"}\n"},
      {"error text is escaped", encode(ErrorBody{"bad \"x\"\n"}),
       "{\"error\":\"bad \\\"x\\\"\\n\"}\n"},
      {"result true", encode(ResultTrue{}), "{\"result\": true}\n"},
      {"result null", encode(ResultNull{}), "{\"result\": null}\n"},
      {"hailo", encode(HailoIncompatible{}),
       "{\"result\": false, \"message\": \"Vantic is not compatible with Hailo - either vantic "
       "needs to be updated or OS downgraded\"}\n"},
      {"status", encode(StatusBody{}, Framing::Http), "{\"status\": true}\n"},
      {"version", encode(VersionBody{"0.1.0", "4.2 <beta>"}, Framing::Http),
       "{\"version_gate\": \"0.1.0\", \"version_os\": \"4.2 <beta>\"}\n"},
      {"validation", encode(ValidationBody{}),
       "{\"message\": {\"library_version\": \"No library version specified\"}}\n"},
      {"update in process", encode(UpdateStatus{true, 0.25, ""}),
       "{\"inprocess\": true, \"progress\": 0.25, \"last_message\": \"\"}\n"},
      {"update done", encode(UpdateStatus{false, 1.0, "Done! Rebooting..."}),
       "{\"inprocess\": false, \"progress\": 1.0, \"last_message\": \"Done! Rebooting...\"}\n"},
      {"update without progress",
       encode(UpdateStatus{true, std::numeric_limits<double>::quiet_NaN(), ""}),
       "{\"inprocess\": true, \"progress\": null, \"last_message\": \"\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body is encoded while the table is built, so the loop only compares. ErrorBody is the
    // only compact body here, and a NaN progress is written as null.
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(WireBody, UsbAnswersHaveNoLineFeed) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"status", encode(StatusBody{}, Framing::Usb), R"({"status": true})"},
      {"version", encode(VersionBody{"0.1.0", "4.2"}, Framing::Usb),
       R"({"version_gate": "0.1.0", "version_os": "4.2"})"},
      {"state", encode(StateView{SessionState::Crashed}), R"({"state": "CRASHED"})"},
      {"created", encode(CreatedBody{"12", false}), R"({"id": "12", "fwp_exists": false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These encodings stop at the closing brace, with no line feed.
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(WireDatetime, LocalCivilTimeWithMicrosecondsWhenNotZero) {
  // UTC makes the expected text hold on any host.
  LocalZone utc("UTC0");
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"epoch", datetime_text(0, 0), "1970-01-01T00:00:00"},
      {"whole second has no fraction", datetime_text(1797426309, 0), "2026-12-16T13:05:09"},
      {"below a microsecond has no fraction", datetime_text(1797426309, 999),
       "2026-12-16T13:05:09"},
      {"1500 ns is one microsecond", datetime_text(1797426309, 1500), "2026-12-16T13:05:09.000001"},
      {"largest fraction", datetime_text(1797426309, 999'999'999), "2026-12-16T13:05:09.999999"},
      {"record milliseconds", datetime_text(session::WallMs{1797426309'120}),
       "2026-12-16T13:05:09.120000"},
      {"milliseconds before 1970", datetime_text(session::WallMs{-1}),
       "1969-12-31T23:59:59.999000"},
      {"year padded to four digits", datetime_text(-30610224001, 0), "0999-12-31T23:59:59"},
      // The C library cannot hold this year; the text is still the right date.
      {"year beyond broken-down time", datetime_text(67768050460640523, 0),
       "2147486000-03-01T01:02:03"},
  };
  // Nanoseconds are cut down to microseconds: 1500 ns gives 000001, and 999 ns gives zero, which
  // drops the fraction. Milliseconds round down, so WallMs -1 is second -1 plus 999 ms, which
  // gives .999000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(WireDatetime, FollowsTheLocalZone) {
  LocalZone east("XYZ-2");  // two hours ahead of UTC
  // The same instants read two hours later than in UTC, so WallMs -1 falls after the epoch in
  // local time.
  EXPECT_EQ(datetime_text(1797426309, 0), "2026-12-16T15:05:09");
  EXPECT_EQ(datetime_text(session::WallMs{-1}), "1970-01-01T01:59:59.999000");
}

// The name mixes a non-ASCII character and a tab to exercise escaping. created has no milliseconds
// and started has 500, so only the start time gets a fraction.
controller::SessionInfo sample_info() {
  controller::SessionInfo info;
  info.id = "3";
  info.library_version = "2.1";
  info.name = "m\xc3\xbcnch\tcam";
  info.checksum = std::string(64, 'a');
  info.fwp_version = std::nullopt;
  info.created = 1797426309'000;
  info.started = 1797426310'500;
  info.package_present = true;
  info.is_protected = true;
  info.state = SessionState::Running;
  return info;
}

TEST(WireSessionView, WritesEveryKeyInOrderWithNullForAbsentValues) {
  LocalZone utc("UTC0");
  // Keys are written in a fixed order. connection_information and owner are empty strings in both
  // cases, and the unset fwp_version is null.
  const std::string full = encode(session_view(sample_info()));
  EXPECT_EQ(full, "{\"id\": \"3\", \"name\": \"m\\u00fcnch\\tcam\", \"fwp_checksum\": \"" +
                      std::string(64, 'a') +
                      "\", \"fwp_version\": null, \"library_version\": \"2.1\", "
                      "\"connection_information\": \"\", \"owner\": \"\", \"protected\": true, "
                      "\"create_datetime\": \"2026-12-16T13:05:09\", "
                      "\"start_datetime\": \"2026-12-16T13:05:10.500000\", "
                      "\"stop_datetime\": null, \"destroy_datetime\": null, "
                      "\"fwp_exists\": true, \"state\": \"RUNNING\"}\n");

  // A hand-built view leaves name, checksum and protected unset, and these come out as null. The
  // untouched creation time prints as the epoch, and stopped at 1000 ms reads one second past it.
  SessionView bare;
  bare.id = "4";
  bare.library_version = "1";
  bare.stopped = 1000;
  bare.destroyed = 2000;
  bare.state = SessionState::Destroyed;
  EXPECT_EQ(encode(bare),
            "{\"id\": \"4\", \"name\": null, \"fwp_checksum\": null, \"fwp_version\": null, "
            "\"library_version\": \"1\", \"connection_information\": \"\", \"owner\": \"\", "
            "\"protected\": null, \"create_datetime\": \"1970-01-01T00:00:00\", "
            "\"start_datetime\": null, \"stop_datetime\": \"1970-01-01T00:00:01\", "
            "\"destroy_datetime\": \"1970-01-01T00:00:02\", \"fwp_exists\": false, "
            "\"state\": \"DESTROYED\"}\n");
}

TEST(WireSessionView, ListHoldsTheCurrentSessionOrNothing) {
  LocalZone utc("UTC0");
  EXPECT_EQ(encode(SessionList{}), "{\"sessions\": []}\n");

  const SessionView view = session_view(sample_info());
  std::string one = encode(view);
  one.pop_back();  // the line feed
  // The list embeds the view's own encoding without its line feed and adds one line feed at the
  // end.
  EXPECT_EQ(encode(SessionList{view}), "{\"sessions\": [" + one + "]}\n");
}

TEST(WireSessionView, CreatedBodyCarriesTheViewsIdAndPackageFlag) {
  controller::SessionInfo info = sample_info();
  info.package_present = false;
  // Only id and fwp_exists are carried over, and this body has no line feed.
  EXPECT_EQ(encode(created_body(info)), R"({"id": "3", "fwp_exists": false})");
}

// The end body from the session as the controller holds it, so that the
// snapshot's copy of the exit and stop reason is checked with the text.
TEST(WireEndBody, SaysHowTheFirmwareEndedOnlyOnceItHas) {
  using session::ExitStatus;
  using store::Termination;
  // Builds an Ended phase from an exit status and an optional termination reason.
  const auto ended = [](ExitStatus status, std::optional<Termination> termination) {
    return session::SessionPhase{session::Ended{std::move(status), termination}};
  };
  struct Case {
    const char* name;
    session::SessionPhase phase;
    std::optional<session::WallMs> destroyed;
    std::string want;  // between the state and the line feed
  } cases[] = {
      {"running", session::Running{}, std::nullopt,
       R"("RUNNING", "ended": false, "exit_code": null, "signal": null, "core_dumped": null, )"
       R"("termination": null, "ended_unix_ms": null})"},
      {"stop asked, firmware still up", session::Running{session::StopRequest{Termination::Stop}},
       std::nullopt,
       R"("STOPPING", "ended": false, "exit_code": null, "signal": null, "core_dumped": null, )"
       R"("termination": "Stop", "ended_unix_ms": null})"},
      {"exit 7 by itself", ended(ExitStatus{ExitStatus::Code{7}}, std::nullopt), std::nullopt,
       R"("CRASHED", "ended": true, "exit_code": 7, "signal": null, "core_dumped": false, )"
       R"("termination": null, "ended_unix_ms": 1797426312345})"},
      {"SIGSEGV with a core", ended(ExitStatus{ExitStatus::Signal{11, true}}, std::nullopt),
       std::nullopt,
       R"("CRASHED", "ended": true, "exit_code": null, "signal": "SIGSEGV", "core_dumped": true, )"
       R"("termination": null, "ended_unix_ms": 1797426312345})"},
      {"stopped by SIGTERM", ended(ExitStatus{ExitStatus::Signal{15, false}}, Termination::Stop),
       std::nullopt,
       R"("STOPPED", "ended": true, "exit_code": null, "signal": "SIGTERM", )"
       R"("core_dumped": false, "termination": "Stop", "ended_unix_ms": 1797426312345})"},
      {"watchdog kill", ended(ExitStatus{ExitStatus::Signal{9, false}}, Termination::Watchdog),
       std::nullopt,
       R"("CRASHED", "ended": true, "exit_code": null, "signal": "SIGKILL", )"
       R"("core_dumped": false, "termination": "Watchdog", "ended_unix_ms": 1797426312345})"},
      {"status lost", ended(ExitStatus{ExitStatus::Lost{}}, Termination::Destroy), 1000,
       R"("DESTROYED", "ended": true, "exit_code": null, "signal": null, "core_dumped": null, )"
       R"("termination": "Destroy", "ended_unix_ms": 1797426312345})"},
      {"destroyed before start", session::DestroyedBeforeStart{}, 1000,
       R"("DESTROYED", "ended": true, "exit_code": null, "signal": null, "core_dumped": null, )"
       R"("termination": null, "ended_unix_ms": null})"},
  };
  // State follows phase and reason. A stop request on a running session reads STOPPING. An exit or
  // signal with no reason, or with Watchdog, reads CRASHED. A signal after Stop reads STOPPED, and
  // a set destroy time reads DESTROYED.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session::SessionData s;
    s.id = "12";
    s.phase = c.phase;
    s.destroyed = c.destroyed;
    // ended is only set for an Ended phase, so every other phase shows a null ended_unix_ms.
    if (std::holds_alternative<session::Ended>(c.phase)) s.ended = 1797426312345;
    const EndBody body = end_body(controller::session_info(s));
    // The id is written as a number, even though the session holds it as the text 12.
    const std::string head = R"({"id": 12, "state": )";
    // Both framings give the same text apart from the final line feed.
    EXPECT_EQ(encode(body, Framing::Http), head + c.want + "\n");
    EXPECT_EQ(encode(body, Framing::Usb), head + c.want);
  }
  // Real-time signals are named by their offset from SIGRTMIN.
  EXPECT_EQ(session::signal_name(SIGRTMIN + 2), "SIGRTMIN+2");
}

TEST(WireBody, BoardAndCrashListingAreExact) {
  // The serial is escaped like any other string.
  EXPECT_EQ(
      encode(BoardBody{"rid-av1", "vantic-device-vela4", "a\"b"}, Framing::Http),
      "{\"board\": \"rid-av1\", \"entry\": \"vantic-device-vela4\", \"serial\": \"a\\\"b\"}\n");
  EXPECT_EQ(encode(CrashList{}), "{\"bundles\": []}\n");
  CrashList list;
  list.bundles.push_back({"core_dump_b_20261217_010203.tar.gz", 9, 1797426312000, 4096});
  list.bundles.push_back({"core_dump_a_20261216_010203.tar.gz", 8, 1797339912000, 10});
  // Bundles are written in the order they were added, not sorted by name.
  EXPECT_EQ(encode(list),
            "{\"bundles\": [{\"name\": \"core_dump_b_20261217_010203.tar.gz\", \"session_id\": 9, "
            "\"created_unix_ms\": 1797426312000, \"size\": 4096}, {\"name\": "
            "\"core_dump_a_20261216_010203.tar.gz\", \"session_id\": 8, \"created_unix_ms\": "
            "1797339912000, \"size\": 10}]}\n");
}

TEST(WireFileView, StreamsBytesAsNumbersAndMatchesItsPrecomputedLength) {
  std::vector<std::uint8_t> every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
  struct Case {
    const char* name;
    std::string file_name;
    std::vector<std::uint8_t> content;
  };
  const Case cases[] = {
      {"empty file", "core.tar.gz", {}},
      {"one byte", "a", {7}},
      {"one-, two- and three-digit bytes", "a", {0, 99, 100, 255, 10}},
      {"every byte value", "lite-20261216T130509-3.tar.gz", every},
      {"escaped name", "b\xc3\xbc\"ndle", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = "{\"filename\": " + json_string(c.file_name) + ", \"data\": [";
    // digit_sum counts the decimal digits of every byte, which lets file_view_length size the text
    // without the content. For 0, 99, 100, 255 and 10 it is 1+2+3+3+2 = 11, and four two-character
    // separators add 8.
    std::uint64_t digit_sum = 0;
    for (std::size_t i = 0; i < c.content.size(); ++i) {
      const std::string number = std::to_string(c.content[i]);
      want += (i == 0 ? "" : ", ") + number;
      digit_sum += number.size();
    }
    want += "]}";

    EXPECT_EQ(encode_file_view(c.file_name, c.content), want);
    // The length is checked from the counts alone, and again from a bundle record that carries the
    // same counts.
    EXPECT_EQ(file_view_length(c.file_name, c.content.size(), digit_sum), want.size());
    const crashes::BundleFile record{
        .path = "/x", .name = c.file_name, .bytes = c.content.size(), .digit_sum = digit_sum};
    EXPECT_EQ(file_view_length(record), want.size());

    // Chunk boundaries anywhere give the same text.
    for (std::size_t cut = 0; cut <= c.content.size(); ++cut) {
      // Every split point from 0 to the size is tried, so each chunk may be empty. Each chunk is
      // passed its position in the file, and the joined text must match the one-shot encoding,
      // separators included.
      std::string streamed = file_view_prefix(c.file_name);
      const std::span<const std::uint8_t> bytes(c.content);
      append_file_bytes(streamed, bytes.first(cut), 0);
      append_file_bytes(streamed, bytes.subspan(cut), cut);
      streamed.append(kFileViewEnd);
      EXPECT_EQ(streamed, want) << "cut at " << cut;
    }
  }
}

TEST(WireRequest, TextAndTruthOfEveryValueKind) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
    std::optional<bool> truth;
  };
  const Case cases[] = {
      {"null", std::nullopt, std::nullopt},
      {R"("abc")", "abc", true},
      {R"("")", "", false},
      {R"("no")", "no", true},
      {R"("false")", "false", true},
      {R"("m\u00fcnch")", "m\xc3\xbcnch", true},  // a string is taken unchanged
      {"true", "true", true},
      {"false", "false", false},
      {"0", "0", false},
      {"2", "2", true},
      {"-3", "-3", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"2.1", "2.1", true},
      {"0.0", "0.0", false},
      {"-0.0", "-0.0", false},
      {"1e2", "100.0", true},
      {"[]", "[]", false},
      {"{}", "{}", false},
      {R"([1, "a", null])", R"([1,"a",null])", true},
      {R"({"k": "\u00fc", "n": {"x": [0.5]}})", R"({"k":"\u00fc","n":{"x":[0.5]}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // With exceptions off, bad input gives a discarded value, which the assert rules out.
    const nlohmann::json value = nlohmann::json::parse(c.json, nullptr, false);
    ASSERT_FALSE(value.is_discarded());
    // Strings come back unchanged, and null gives no text. Every other value is written as compact
    // JSON, so 1e2 reads 100.0.
    EXPECT_EQ(request_text(value), c.text);
    // Truth is false for an empty string, for zero including -0.0, for false and for empty
    // containers. Any non-empty string is true, even no or false, and null has no truth.
    EXPECT_EQ(request_truth(value), c.truth);
  }
}

}  // namespace
}  // namespace gate::wire
