/*
 * Tests the USB command layer: payload texts and session ids, the JSON create body, the core-dump
 * path, the upload id length check, the discovery record, raw-stream time budgets, and `UploadFwp`
 * run against a threaded controller. `ScriptedHost` plays a fixed byte script and then times out
 * or reports the host gone. The `UsbUpload` fixture creates one USB session so that refused or
 * broken uploads can be checked to leave the request stream at a frame boundary and the incoming
 * directory empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "controller_fakes.h"
#include "test_util.h"
#include "usb/commands.h"

namespace gate::usb {
namespace {

using namespace std::chrono_literals;

// Views the string's storage without copying; each call's string outlives its use in the same
// expression.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Blanks are trimmed at both ends only, and a truncated UTF-8 sequence such as "7\xC3" is refused
// by both helpers. `session_id` additionally refuses a text that trims to empty.
TEST(UsbPayload, TextsAreUtf8AndTrimmed) {
  struct Case {
    const char* name;
    std::string payload;
    std::expected<std::string, std::string> text;
    std::expected<std::string, std::string> id;
  } cases[] = {
      {"plain", "7", "7", "7"},
      {"trailing line feed", "7\n", "7", "7"},
      {"surrounding blanks", " \t 12 \r\n", "12", "12"},
      {"inner blank stays", "a b", "a b", "a b"},
      {"non-ASCII", "s\xC3\xBC", "s\xC3\xBC", "s\xC3\xBC"},
      {"empty", "", "", std::unexpected("session id not provided")},
      {"blanks only", " \n", "", std::unexpected("session id not provided")},
      {"bad UTF-8", "7\xC3", std::unexpected("payload is not UTF-8"),
       std::unexpected("payload is not UTF-8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payload_text(bytes_of(c.payload)), c.text);
    EXPECT_EQ(session_id(bytes_of(c.payload)), c.id);
  }
}

// A null checksum means no claimed checksum, `protected` 1 reads as true, and a numeric
// `library_version` becomes its text. `stop_qmmf_server` comes out true even when the body says
// false.
TEST(UsbPayload, CreateBodyFollowsTheUsbMemberRules) {
  const std::string full =
      R"({"name": "cam", "fwp_checksum": null, "fwp_version": "1.2", "library_version": "L",
          "protected": 1})";
  auto spec = decode_create(bytes_of(full));
  ASSERT_TRUE(spec.has_value()) << spec.error();
  EXPECT_EQ(spec->name, std::optional<std::string>("cam"));
  EXPECT_EQ(spec->claimed_checksum, std::nullopt);
  EXPECT_EQ(spec->fwp_version, std::optional<std::string>("1.2"));
  EXPECT_EQ(spec->library_version, "L");
  EXPECT_EQ(spec->is_protected, std::optional<bool>(true));
  EXPECT_TRUE(spec->stop_qmmf_server) << "USB always stops the camera service";

  // Null `name`, `fwp_version` and `protected` are accepted as absent. A missing member or a null
  // `library_version` is refused, with the member's name as the reason.
  auto nulls = decode_create(bytes_of(
      R"({"name": null, "fwp_version": null, "library_version": 3, "protected": null,
          "stop_qmmf_server": false})"));
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_EQ(nulls->name, std::nullopt);
  EXPECT_EQ(nulls->fwp_version, std::nullopt);
  EXPECT_EQ(nulls->library_version, "3");
  EXPECT_EQ(nulls->is_protected, std::nullopt);
  EXPECT_TRUE(nulls->stop_qmmf_server);

  struct Case {
    const char* name;
    std::string payload;
    std::string reason;
  } refusals[] = {
      {"not JSON", "{", "create body is not JSON"},
      {"two documents", "{} {}", "create body is not JSON"},
      {"nested too deep", std::string(200, '[') + std::string(200, ']'), "create body is not JSON"},
      {"array", "[]", "create body is not an object"},
      {"no name", R"({"fwp_version": "1", "library_version": "L", "protected": true})", "name"},
      {"no fwp_version", R"({"name": "n", "library_version": "L", "protected": true})",
       "fwp_version"},
      {"null library_version",
       R"({"name": "n", "fwp_version": "1", "library_version": null, "protected": true})",
       "library_version"},
      {"no protected", R"({"name": "n", "fwp_version": "1", "library_version": "L"})", "protected"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = decode_create(bytes_of(c.payload));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.reason);
  }
}

// The match is exact and case-sensitive, and needs the leading slash. The id between the prefix
// and "/core_dump" may contain slashes, a trailing slash is unmanaged, and an empty id is its own
// refusal, distinct from an unmanaged path.
TEST(UsbPayload, OnlyTheCoreDumpPathOfASessionIsManaged) {
  struct Case {
    const char* path;
    std::expected<std::string, PathRefusal> want;
  } cases[] = {
      {"/api/v1/sessions/7/core_dump", "7"},
      {"/api/v1/sessions/a/b/core_dump", "a/b"},
      {"/api/v1/sessions/7/core_dump/", std::unexpected(PathRefusal::Unmanaged)},
      {"/api/v1/sessions//core_dump", std::unexpected(PathRefusal::EmptyId)},
      {"/api/v1/sessions/core_dump", std::unexpected(PathRefusal::Unmanaged)},
      {"/API/v1/sessions/7/core_dump", std::unexpected(PathRefusal::Unmanaged)},
      {"api/v1/sessions/7/core_dump", std::unexpected(PathRefusal::Unmanaged)},
      {"", std::unexpected(PathRefusal::Unmanaged)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(core_dump_id(c.path), c.want);
  }
}

// The id may be at most 64 bytes and must fit after the 4-byte length prefix. For example, (5, 8)
// needs 4 + 5 = 9 > 8 bytes, and (0, 3) cannot even hold the prefix.
TEST(UsbPayload, UploadIdLengthMustFitItsPayload) {
  EXPECT_TRUE(upload_id_length_ok(64, 68));
  EXPECT_TRUE(upload_id_length_ok(0, 4));
  EXPECT_FALSE(upload_id_length_ok(65, 1000));
  EXPECT_FALSE(upload_id_length_ok(5, 8));
  EXPECT_FALSE(upload_id_length_ok(0, 3));
}

TEST(UsbAnswers, DiscoveryRecordAndRawBudget) {
  // The serial is cut to 31 bytes and NUL-terminated in a 32-byte field, followed by three
  // little-endian 32-bit words, the first and last being the arguments.
  const auto record = discovery_record("0123456789abcdef0123456789abcdefXYZ", 6, 3);
  std::string want = "0123456789abcdef0123456789abcde";
  want += std::string(1, '\0');
  want += std::string("\x06\0\0\0\x07\0\0\0\x03\0\0\0", 12);
  EXPECT_EQ(std::string(record.begin(), record.end()), want);

  const auto short_serial = discovery_record("s1", 5, 0);
  EXPECT_EQ(short_serial[0], 's');
  EXPECT_EQ(short_serial[2], 0);
  EXPECT_EQ(short_serial[32], 5);

  // These three points match 2 s plus 62.5 ms per MiB: 8 MiB adds 0.5 s, and 32 MiB adds 2 s.
  EXPECT_EQ(raw_stream_budget(0), 2s);
  EXPECT_EQ(raw_stream_budget(32u << 20), 4s);
  EXPECT_EQ(raw_stream_budget(8u << 20), 2500ms);
}

// ---- UploadFwp against a controller --------------------------------------------

// A host that sends `script` and then goes quiet for good (each read past
// the script times out) or away (`gone_after`).
class ScriptedHost final : public Endpoint {
 public:
  // Chunks are consumed from the front; a chunk larger than the reader's buffer is handed out over
  // several reads.
  std::deque<std::string> chunks;
  bool gone_after = false;
  std::size_t read_total = 0;

  // The deadline is ignored: once the script is used up, a read returns at once as timed out, or
  // as gone when `gone_after` is set.
  IoResult read(std::span<std::uint8_t> buffer, std::optional<MonoTime> /*deadline*/) override {
    if (chunks.empty()) {
      return gone_after ? IoResult{IoResult::Status::Gone, 0, 0}
                        : IoResult{IoResult::Status::TimedOut, 0, 0};
    }
    std::string& c = chunks.front();
    const std::size_t n = std::min(buffer.size(), c.size());
    std::memcpy(buffer.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks.pop_front();
    read_total += n;
    return IoResult{IoResult::Status::Ok, n, 0};
  }
  // Every write is accepted whole and discarded; these tests look only at the answer value and
  // what was read.
  IoResult write(std::span<const std::uint8_t> bytes, MonoTime /*deadline*/) override {
    return IoResult{IoResult::Status::Ok, bytes.size(), 0};
  }
};

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

class UsbUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Setup makes the run directory's sessions folder, a 100-byte package limit over an ample
    // budget and a 1 s timeout, then creates a USB session whose id serves cases with an empty
    // `id`.
    std::filesystem::create_directories(tmp_.sub("run/sessions"));
    fwcache::Limits limits;
    limits.max_package_bytes = 100;
    setup_.channels = ctl_.ch;
    setup_.upload = upload::Context{
        std::make_shared<fwcache::PackageCache>(tmp_.sub("data"), "fw_main", limits,
                                                std::make_shared<budget::Budget>(100000),
                                                std::make_shared<SystemClock>()),
        ctl_.ch, ops::make_context({}, ""), 1s};
    store::SessionSpec spec;
    spec.library_version = "L";
    auto created = controller::create(ctl_.ch, spec, store::Transport::Usb);
    ASSERT_TRUE(created.has_value()) << created.error();
    id_ = created->id;
  }

  testing::TempDir tmp_;
  testing::ThreadedController ctl_{tmp_.sub("run"), std::make_shared<testing::FakeJobs>(),
                                   std::make_shared<testing::FakeCache>(std::nullopt)};
  CommandSetup setup_;
  std::string id_;
  FakeClock clock_;
};

TEST_F(UsbUpload, BrokenTransfersAndRefusalsKeepTheStreamInStep) {
  testing::LevelGuard quiet(log::Level::Error);
  struct Case {
    const char* name;
    std::uint32_t id_length;
    std::string id;  // empty: the fixture's session
    std::uint32_t package;
    std::uint32_t sent;  // package bytes the host sends
    bool gone_after;
    std::optional<LinkError> error;  // else a failure answer
  } cases[] = {
      {"id length 65", 65, std::string(65, '1'), 10, 10, false, std::nullopt},
      {"id not UTF-8", 1, "\xFF", 10, 10, false, std::nullopt},
      {"package over the limit", 0, "", 200, 200, false, std::nullopt},
      {"host stalls", 0, "", 50, 20, false,
       protocol_error("UPLOAD_FWP stalled with 30 of 50 bytes missing")},
      {"host goes away", 0, "", 50, 20, true, LinkError{LinkError::Kind::Gone, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.id.empty() ? id_ : c.id;
    // The fixture's session sends its real id length, while the other cases send their own
    // declared length.
    const std::uint32_t n = c.id.empty() ? static_cast<std::uint32_t>(id.size()) : c.id_length;
    ScriptedHost host;
    host.gone_after = c.gone_after;
    // The host sends the length prefix, the id cut to the declared length, then `sent` package
    // bytes. When `sent` is below `package`, the host falls silent or goes away partway through.
    host.chunks = {le32(n), id.substr(0, std::min<std::size_t>(id.size(), n)),
                   std::string(c.sent, 'p')};
    // An id length over 64 sends the whole payload as one chunk after the prefix, so draining it
    // is tested without relying on the id's own read.
    if (c.id_length == 65) host.chunks = {le32(n), id + std::string(c.package, 'p')};
    // The frame length the command is told: for "host stalls" it is 4 + id + 50 while only 20
    // package bytes arrive, hence "30 of 50 bytes missing".
    const std::uint32_t length = 4 + n + c.package;
    Link link(host, clock_);
    auto r = execute(setup_, Command::UploadFwp, length, link);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << link_error_text(r.error());
      EXPECT_TRUE(std::holds_alternative<FailureResponse>(*r));
      // Refusals still consume the rest of the frame before answering, so the next read starts at
      // a header.
      EXPECT_EQ(host.read_total, length) << "the whole payload left the stream";
    }
    // The directory may never have been created, which counts as empty.
    EXPECT_EQ(
        std::filesystem::is_directory(tmp_.sub("data/incoming"))
            ? std::distance(std::filesystem::directory_iterator(tmp_.sub("data/incoming")), {})
            : 0,
        0)
        << "nothing of the upload stays";
  }
}

}  // namespace
}  // namespace gate::usb
