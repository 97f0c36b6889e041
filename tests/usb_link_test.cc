#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "usb/link.h"

namespace gate::usb {
namespace {

using namespace std::chrono_literals;
using Status = IoResult::Status;

// One scripted endpoint call.
struct Step {
  Status status = Status::Ok;
  std::string data;  // a read's bytes (handed out as far as the buffer allows)
  int err = 0;
  std::chrono::milliseconds takes{0};  // how far the call moves the clock
};

Step data(std::string bytes) { return Step{Status::Ok, std::move(bytes), 0, 0ms}; }
Step timeout() { return Step{Status::TimedOut, {}, 0, 0ms}; }

// An endpoint that plays a script. A timed-out call moves the fake clock to
// its deadline, so deadlines show up as time passed; a read past the end of
// the script is the host going away.
class FakeEndpoint final : public Endpoint {
 public:
  explicit FakeEndpoint(FakeClock& clock) : clock_(clock) {}

  IoResult read(std::span<std::uint8_t> buffer, std::optional<MonoTime> deadline) override {
    read_sizes.push_back(buffer.size());
    read_deadlines.push_back(deadline ? std::optional(*deadline - clock_.now()) : std::nullopt);
    if (reads.empty()) return IoResult{Status::Gone, 0, 0};
    Step& s = reads.front();
    clock_.advance(s.takes);
    if (s.status == Status::TimedOut) {
      if (deadline && *deadline > clock_.now()) clock_.advance(*deadline - clock_.now());
      reads.pop_front();
      return IoResult{Status::TimedOut, 0, 0};
    }
    if (s.status != Status::Ok) {
      const IoResult r{s.status, 0, s.err};
      reads.pop_front();
      return r;
    }
    const std::size_t n = std::min(buffer.size(), s.data.size());
    std::memcpy(buffer.data(), s.data.data(), n);
    s.data.erase(0, n);
    if (s.data.empty()) reads.pop_front();
    return IoResult{Status::Ok, n, 0};
  }

  IoResult write(std::span<const std::uint8_t> bytes, MonoTime deadline) override {
    write_deadlines.push_back(deadline);
    write_sizes.push_back(bytes.size());
    if (!writes.empty()) {
      const Step s = writes.front();
      writes.pop_front();
      if (s.status != Status::Ok) return IoResult{s.status, 0, s.err};
    }
    written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return IoResult{Status::Ok, bytes.size(), 0};
  }

  LinkResult<PacketSizes> packet_sizes() override { return packets; }
  // An empty scripted read is a zero-length packet.
  IoResult read_or_zero_length(std::span<std::uint8_t> buffer, MonoTime deadline) override {
    written_at_probe.push_back(written.size());
    if (!reads.empty() && reads.front().status == Status::Ok && reads.front().data.empty()) {
      reads.pop_front();
      return IoResult{Status::Ok, 0, 0};
    }
    return read(buffer, deadline);
  }
  bool halt_responses() override {
    ++halts;
    return true;
  }

  PacketSizes packets;
  int halts = 0;
  std::vector<std::size_t> written_at_probe;  // answer bytes out when a probe began
  std::deque<Step> reads;
  std::deque<Step> writes;  // empty: every write succeeds
  std::vector<std::size_t> read_sizes;
  std::vector<std::size_t> write_sizes;
  std::vector<std::optional<MonoClock::duration>> read_deadlines;  // relative to the call
  std::vector<MonoTime> write_deadlines;
  std::string written;

 private:
  FakeClock& clock_;
};

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string header(std::uint32_t kind, std::uint32_t length) { return le32(kind) + le32(length); }

class StringReader final : public StreamReader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::memcpy(buffer.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

class UsbLink : public ::testing::Test {
 protected:
  FakeClock clock_;
  FakeEndpoint ep_{clock_};
  Link link_{ep_, clock_};
};

TEST(UsbHeader, KindsAndLimitsAreChecked) {
  struct Case {
    const char* name;
    Header header;
    std::expected<Command, std::string> want;
  } cases[] = {
      {"lowest kind", {2, 0}, Command::CreateSession},
      {"highest enumerated kind", {13, 0}, Command::GetFileRaw},
      {"session end", {14, 0}, proto::kUsbGetSessionEnd},
      {"board, the highest kind", {15, 0}, proto::kUsbGetBoard},
      {"kind 1", {1, 0}, std::unexpected("UnknownId(1)")},
      {"kind 16", {16, 0}, std::unexpected("UnknownId(16)")},
      {"2 MiB for GetBoard",
       {15, 2097152},
       std::unexpected("Oversize { kind: GetBoard, size: 2097152 }")},
      {"kind far out", {0xFFFFFFFF, 0}, std::unexpected("UnknownId(4294967295)")},
      {"1 MiB for GetState", {10, 1048576}, Command::GetState},
      {"2 MiB for GetState",
       {10, 2097152},
       std::unexpected("Oversize { kind: GetState, size: 2097152 }")},
      {"2 MiB for UploadFwp", {4, 2097152}, Command::UploadFwp},
      {"512 MiB for UploadFwp", {4, 536870912}, Command::UploadFwp},
      {"one byte more for UploadFwp",
       {4, 536870913},
       std::unexpected("Oversize { kind: UploadFwp, size: 536870913 }")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_header(c.header), c.want);
  }
  const std::string raw = header(0x0A, 0x01020304);
  EXPECT_EQ(decode_header(std::span<const std::uint8_t, 8>(
                reinterpret_cast<const std::uint8_t*>(raw.data()), 8)),
            (Header{10, 0x01020304}));
}

TEST(UsbEndpointResults, ClassificationFollowsTheSystemCall) {
  struct Case {
    const char* name;
    long returned;
    int err;
    bool is_read;
    IoResult want;
  } cases[] = {
      {"bytes read", 5, 0, true, {Status::Ok, 5, 0}},
      {"end of file", 0, 0, true, {Status::Gone, 0, 0}},
      {"zero bytes written", 0, 0, false, {Status::Ok, 0, 0}},
      {"interrupted", -1, EINTR, true, {Status::TimedOut, 0, 0}},
      {"no device", -1, ENODEV, true, {Status::Gone, 0, ENODEV}},
      {"broken pipe", -1, EPIPE, false, {Status::Gone, 0, EPIPE}},
      {"shut down", -1, ESHUTDOWN, true, {Status::Gone, 0, ESHUTDOWN}},
      {"other error", -1, EIO, true, {Status::Io, 0, EIO}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.returned, c.err, c.is_read), c.want);
  }
  EXPECT_EQ(link_error_text({LinkError::Kind::Gone, {}}), "endpoint gone");
  EXPECT_EQ(link_error_text({LinkError::Kind::WriteTimeout, {}}), "response write timed out");
  EXPECT_EQ(link_error_text({LinkError::Kind::Io, "Input/output error (os error 5)"}),
            "endpoint I/O error: Input/output error (os error 5)");
  EXPECT_EQ(link_error_text(protocol_error("UnknownId(14)")),
            "request stream out of sync (UnknownId(14))");
}

TEST_F(UsbLink, HeaderSplitAcrossTwoWritesIsReadWhole) {
  const std::string h = header(10, 3);
  ep_.reads = {data(h.substr(0, 3)), data(h.substr(3))};
  auto request = link_.read_request();
  ASSERT_TRUE(request.has_value()) << link_error_text(request.error());
  EXPECT_EQ(request->first, Command::GetState);
  EXPECT_EQ(request->second, 3u);
  // The first read waits for ever; the rest of the header has a deadline.
  // Each asks for one whole packet.
  ASSERT_EQ(ep_.read_deadlines.size(), 2u);
  EXPECT_FALSE(ep_.read_deadlines[0].has_value());
  EXPECT_EQ(ep_.read_deadlines[1], std::optional<MonoClock::duration>(kReadChunkTime));
  EXPECT_EQ(ep_.read_sizes, (std::vector<std::size_t>{512, 512}));
}

// A host writes a whole frame in one transfer: reading the 8-byte header alone
// from an endpoint file fails (EOVERFLOW), and what the packet holds beyond
// the frame is the next request.
TEST_F(UsbLink, FrameWithTheNextRequestBehindItInOnePacketLosesNothing) {
  ep_.reads = {data(header(10, 3) + "abc" + header(8, 0) + header(9, 2) + "x"), data("y")};
  auto first = link_.read_request();
  ASSERT_TRUE(first.has_value()) << link_error_text(first.error());
  EXPECT_EQ(*first, std::pair(Command::GetState, 3u));
  std::array<std::uint8_t, 3> payload{};
  ASSERT_TRUE(link_.read_exact(payload).has_value());
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "abc");
  auto second = link_.read_request();
  ASSERT_TRUE(second.has_value()) << link_error_text(second.error());
  EXPECT_EQ(*second, std::pair(Command::IsOkay, 0u));
  auto third = link_.read_request();
  ASSERT_TRUE(third.has_value()) << link_error_text(third.error());
  EXPECT_EQ(*third, std::pair(Command::GetVersion, 2u));
  std::array<std::uint8_t, 2> rest{};
  ASSERT_TRUE(link_.read_exact(rest).has_value());
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "xy");
  EXPECT_EQ(ep_.read_sizes.size(), 2u) << "buffered bytes are served without a read";
  EXPECT_EQ(link_.buffered(), 0u);
}

// A read completes at a short packet or a full buffer: asking for more whole
// packets than the frame still needs would wait for bytes the host never
// sends when the frame ends on a packet boundary.
TEST_F(UsbLink, ReadsAskForTheFewestWholePacketsTheFrameNeeds) {
  struct Case {
    const char* name;
    std::size_t packet;
    std::size_t needed;
    std::size_t want;
  } cases[] = {
      {"header at full speed", 64, 8, 64},
      {"header at high speed", 512, 8, 512},
      {"header at super speed", 1024, 8, 1024},
      {"exactly two packets", 512, 1024, 1024},
      {"one byte into the third", 512, 1025, 1536},
      {"capped at the buffer", 512, 3 * kChunk, kChunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint ep(clock_);
    ep.packets = PacketSizes{c.packet, c.packet};
    ep.reads = {data(header(4, static_cast<std::uint32_t>(c.needed)))};
    ep.reads.push_back(data(std::string(std::min(c.needed, kChunk), 'p')));
    Link link(ep, clock_);
    ASSERT_TRUE(link.read_request().has_value());
    std::vector<std::uint8_t> payload(std::min(c.needed, kChunk));
    ASSERT_TRUE(link.read_exact(payload).has_value());
    ASSERT_EQ(ep.read_sizes.size(), 2u);
    EXPECT_EQ(ep.read_sizes[0], c.packet);
    EXPECT_EQ(ep.read_sizes[1], c.want);
  }
}

TEST_F(UsbLink, PayloadThatStopsArrivingIsAProtocolErrorAfterItsChunkDeadline) {
  ep_.reads = {data(std::string(10, 'x')), timeout()};
  std::vector<std::uint8_t> payload(100);
  const MonoTime before = clock_.now();
  auto r = link_.read_exact(payload);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), protocol_error("payload read timed out after 10 of 100 bytes"));
  EXPECT_EQ(clock_.now() - before, kReadChunkTime);
}

TEST_F(UsbLink, ReadsMoveAtMostOneMebibytePerCallEachWithItsOwnDeadline) {
  const std::size_t n = 2 * kChunk + 10;
  // Each call takes 1.5 s: within its own 2 s, not within one shared 2 s.
  for (int i = 0; i < 3; ++i) {
    ep_.reads.push_back(Step{Status::Ok, std::string(i < 2 ? kChunk : 10, 'a'), 0, 1500ms});
  }
  ASSERT_TRUE(link_.discard(n).has_value());
  EXPECT_EQ(ep_.read_sizes, (std::vector<std::size_t>{kChunk, kChunk, 512}));
  for (const auto& d : ep_.read_deadlines) EXPECT_EQ(d, std::optional<MonoClock::duration>(2s));
}

TEST_F(UsbLink, EndpointFailuresPassThroughReadsAndWrites) {
  ep_.reads = {Step{Status::Gone, {}, ENODEV, 0ms}};
  std::vector<std::uint8_t> buf(4);
  EXPECT_EQ(link_.read_exact(buf).error(), (LinkError{LinkError::Kind::Gone, {}}));
  ep_.reads = {Step{Status::Io, {}, EIO, 0ms}};
  EXPECT_EQ(link_.read_exact(buf).error().kind, LinkError::Kind::Io);

  ep_.writes = {Step{Status::TimedOut, {}, 0, 0ms}};
  EXPECT_EQ(link_.send_response(BytesResponse{"x"}).error().kind, LinkError::Kind::WriteTimeout);
  ep_.writes = {Step{Status::Gone, {}, EPIPE, 0ms}};
  EXPECT_EQ(link_.send_response(FailureResponse{}).error().kind, LinkError::Kind::Gone);
}

TEST_F(UsbLink, ResponseFormsWriteTheirFramesWithTheirDeadlines) {
  const MonoTime t0 = clock_.now();
  ASSERT_TRUE(link_.send_response(BytesResponse{"{\"status\": true}"}).has_value());
  EXPECT_EQ(ep_.written, header(0, 16) + "{\"status\": true}");
  ASSERT_EQ(ep_.write_deadlines.size(), 2u);
  EXPECT_EQ(ep_.write_deadlines[0], t0 + kHeaderWriteTime);
  EXPECT_EQ(ep_.write_deadlines[1], t0 + kPayloadWriteTime);

  ep_.written.clear();
  ep_.write_deadlines.clear();
  ASSERT_TRUE(link_.send_response(BytesResponse{}).has_value());
  EXPECT_EQ(ep_.written, header(0, 0));
  EXPECT_EQ(ep_.write_deadlines.size(), 1u) << "an empty payload is not written";

  ep_.written.clear();
  ASSERT_TRUE(link_.send_response(FailureResponse{}).has_value());
  EXPECT_EQ(ep_.written, header(1, 0));

  // A stream shares one deadline over all its chunks, and over the
  // zero-length packet that ends it (it fills its last packet).
  ep_.written.clear();
  ep_.write_deadlines.clear();
  const std::string body(kChunk + kChunk / 2, 'z');
  ASSERT_TRUE(
      link_.send_response(StreamResponse{body.size(), 3s, std::make_unique<StringReader>(body)})
          .has_value());
  EXPECT_EQ(ep_.written, header(0, static_cast<std::uint32_t>(body.size())) + body);
  ASSERT_EQ(ep_.write_deadlines.size(), 4u);
  EXPECT_EQ(ep_.write_deadlines[1], t0 + 3s);
  EXPECT_EQ(ep_.write_deadlines[2], t0 + 3s);
  EXPECT_EQ(ep_.write_deadlines[3], t0 + 3s);
}

TEST_F(UsbLink, StreamsThatBreakTheirAnnouncementAreRefusedOrResetTheLink) {
  testing::LevelGuard quiet(log::Level::Error);
  // Beyond 32 bits: a failure frame instead, and the link stays.
  ASSERT_TRUE(link_
                  .send_response(StreamResponse{std::uint64_t{1} << 32, 1s,
                                                std::make_unique<StringReader>("")})
                  .has_value());
  EXPECT_EQ(ep_.written, header(1, 0));

  struct Case {
    const char* name;
    std::uint64_t announced;
    std::string produced;
  } cases[] = {{"shorter", 10, "12345"}, {"longer", 3, "12345"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ep_.written.clear();
    auto r = link_.send_response(
        StreamResponse{c.announced, 1s, std::make_unique<StringReader>(c.produced)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, LinkError::Kind::Gone);
    EXPECT_LE(ep_.written.size(), 8 + c.announced) << "never more than announced";
  }
}

// A host reads an answer with a buffer larger than the answer; its read ends
// at a short packet, so a payload that fills its last packet is followed by a
// zero-length one (an empty write).
TEST_F(UsbLink, PayloadsThatFillTheirLastPacketEndWithAZeroLengthPacket) {
  struct Case {
    const char* name;
    std::size_t packet;
    std::size_t payload;
    bool stream;
    bool zlp;
  } cases[] = {
      {"empty answer", 512, 0, false, false},
      {"short last packet", 512, 100, false, false},
      {"one whole packet", 512, 512, false, true},
      {"whole packets at super speed", 1024, 3072, false, true},
      {"half a super-speed packet", 1024, 512, false, false},
      {"stream of whole packets", 512, kChunk + 512, true, true},
      {"stream with a short tail", 512, kChunk + 7, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint ep(clock_);
    ep.packets = PacketSizes{c.packet, c.packet};
    ep.reads = {data(header(8, 0))};
    Link link(ep, clock_);
    ASSERT_TRUE(link.read_request().has_value());
    const std::string body(c.payload, 'z');
    Response response = BytesResponse{body};
    if (c.stream) response = StreamResponse{body.size(), 3s, std::make_unique<StringReader>(body)};
    ASSERT_TRUE(link.send_response(std::move(response)).has_value());
    EXPECT_EQ(ep.written, header(0, static_cast<std::uint32_t>(c.payload)) + body);
    ASSERT_FALSE(ep.write_sizes.empty());
    EXPECT_EQ(ep.write_sizes.back() == 0, c.zlp);
    EXPECT_EQ(std::count(ep.write_sizes.begin(), ep.write_sizes.end(), 0u), c.zlp ? 1 : 0);
    EXPECT_EQ(ep.halts, 0);
  }
}

// An answer the host has begun to wait for and that cannot be finished used
// to leave the host's read pending for ever; the response endpoint is halted
// so that the read fails with a stall. A gone endpoint has no one to tell.
TEST_F(UsbLink, UnfinishedAnswersHaltTheResponseEndpoint) {
  testing::LevelGuard quiet(log::Level::Error);
  struct Case {
    const char* name;
    std::deque<Step> writes;
    std::uint64_t announced;
    std::string produced;
    LinkError::Kind error;
    int halts;
  } cases[] = {
      {"header write deadline",
       {Step{Status::TimedOut, {}, 0, 0ms}},
       5,
       "12345",
       LinkError::Kind::WriteTimeout,
       1},
      {"payload write deadline",
       {data(""), Step{Status::TimedOut, {}, 0, 0ms}},
       5,
       "12345",
       LinkError::Kind::WriteTimeout,
       1},
      {"stream shorter than announced", {}, 10, "12345", LinkError::Kind::Gone, 1},
      {"endpoint I/O error",
       {data(""), Step{Status::Io, {}, EIO, 0ms}},
       5,
       "12345",
       LinkError::Kind::Io,
       1},
      {"endpoint gone",
       {data(""), Step{Status::Gone, {}, ESHUTDOWN, 0ms}},
       5,
       "12345",
       LinkError::Kind::Gone,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint ep(clock_);
    ep.writes = c.writes;
    Link link(ep, clock_);
    auto r = link.send_response(
        StreamResponse{c.announced, 1s, std::make_unique<StringReader>(c.produced)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.error);
    EXPECT_EQ(ep.halts, c.halts);
  }
}

TEST_F(UsbLink, ResyncDrainsUntilTheHostFallsSilentOrThreeSecondsPass) {
  ep_.reads = {data(std::string(70000, 'g')), data("tail"), timeout(), data("next request")};
  auto dropped = link_.resync();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped, 70004u);
  EXPECT_EQ(ep_.read_sizes.front(), kResyncRead);
  EXPECT_EQ(ep_.read_deadlines.front(), std::optional<MonoClock::duration>(kResyncQuiet));
  EXPECT_EQ(ep_.reads.size(), 1u) << "the bytes after the silence are the next request";

  // What the input buffer held behind a bad header is dropped with the rest.
  ep_.reads = {data(header(16, 0) + "junk"), timeout()};
  ASSERT_FALSE(link_.read_request().has_value());
  dropped = link_.resync();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped, 4u);
  EXPECT_EQ(link_.buffered(), 0u);

  // A host that never stops talking is cut off after 3 s.
  ep_.reads.clear();
  for (int i = 0; i < 100; ++i) ep_.reads.push_back(Step{Status::Ok, "x", 0, 90ms});
  const MonoTime before = clock_.now();
  dropped = link_.resync();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped, 34u);  // 34 reads of 90 ms reach 3.06 s
  EXPECT_GE(clock_.now() - before, kResyncTime);

  ep_.reads = {Step{Status::Gone, {}, 0, 0ms}};
  EXPECT_EQ(link_.resync().error().kind, LinkError::Kind::Gone);
}

TEST_F(UsbLink, ServeDrainsABadHeaderThenServesTheNextRequest) {
  testing::LevelGuard quiet(log::Level::Error);
  ep_.reads = {data(header(16, 0) + "junk"), timeout(), data(header(8, 2) + "ab")};
  std::vector<std::pair<Command, std::uint32_t>> executed;
  const LinkError closed = serve(link_, [&](Command c, std::uint32_t n, Link& link) {
    executed.emplace_back(c, n);
    std::vector<std::uint8_t> payload(n);
    if (auto r = link.read_exact(payload); !r)
      return LinkResult<Response>(std::unexpected(r.error()));
    return LinkResult<Response>(BytesResponse{"ok"});
  });
  EXPECT_EQ(closed.kind, LinkError::Kind::Gone) << "the script ends: the host went away";
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0], std::pair(Command::IsOkay, 2u));
  EXPECT_EQ(ep_.written, header(0, 2) + "ok") << "nothing answers the bad header";
}

// Found on the real kernel: a host that ends a frame filling its last packet
// with a zero-length packet waits for that transfer to complete before it
// reads the answer, and the answer's write timed out. The packet is taken
// before the answer; a frame that ends short is answered at once.
TEST_F(UsbLink, AZeroLengthPacketAfterAWholePacketFrameIsTakenBeforeTheAnswer) {
  ep_.reads = {data(header(8, 504) + std::string(504, 'p')), data(""), data(header(8, 3) + "abc")};
  const LinkError closed = serve(link_, [](Command, std::uint32_t n, Link& link) {
    std::vector<std::uint8_t> payload(n);
    if (auto r = link.read_exact(payload); !r)
      return LinkResult<Response>(std::unexpected(r.error()));
    return LinkResult<Response>(BytesResponse{"ok"});
  });
  EXPECT_EQ(closed.kind, LinkError::Kind::Gone);
  EXPECT_EQ(ep_.written, header(0, 2) + "ok" + header(0, 2) + "ok");
  EXPECT_EQ(ep_.written_at_probe, (std::vector<std::size_t>{0}))
      << "one probe, before the first answer; none after the short frame";
}

TEST(UsbDuration, TextPicksAUnit) {
  EXPECT_EQ(duration_text(999ns), "999ns");
  EXPECT_EQ(duration_text(1500ns), "1.500us");
  EXPECT_EQ(duration_text(12345678ns), "12.346ms");
  EXPECT_EQ(duration_text(2500ms), "2.500s");
}

// The real endpoint over a pipe: the companion thread's signal ends blocked
// calls at their deadline.
class UsbFileEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_wakeup_signal();
    int to_gate[2], from_gate[2];
    ASSERT_EQ(::pipe2(to_gate, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_gate, O_CLOEXEC), 0);
    host_out_.reset(to_gate[1]);
    host_in_.reset(from_gate[0]);
    auto ep = FileEndpoint::start(EndpointFiles{
        .in = UniqueFd(to_gate[0]), .out = UniqueFd(from_gate[1]), .in_path = {}, .fifo = true});
    ASSERT_TRUE(ep.has_value()) << ep.error().message;
    ep_ = std::move(*ep);
  }

  UniqueFd host_out_;  // the host's write end of "ep2"
  UniqueFd host_in_;   // the host's read end of "ep1"
  std::unique_ptr<FileEndpoint> ep_;
  SystemClock clock_;
};

TEST_F(UsbFileEndpoint, BlockedCallsEndAtTheirDeadline) {
  std::vector<std::uint8_t> buf(16);
  IoResult r = ep_->read(buf, clock_.now() + 50ms);
  EXPECT_EQ(r.status, Status::TimedOut);
  EXPECT_GE(ep_->signalled_for_test(), 1u);

  // A write larger than the pipe holds blocks once the pipe is full; the
  // signal cuts it short and the common deadline ends the transfer.
  Link link(*ep_, clock_);
  const std::vector<std::uint8_t> big(kChunk, 1);
  auto w = link.write_all(big, clock_.now() + 50ms);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, LinkError::Kind::WriteTimeout);
}

TEST_F(UsbFileEndpoint, DataArrivesAndAClosedHostIsGone) {
  ASSERT_EQ(::write(host_out_.get(), "hello", 5), 5);
  std::vector<std::uint8_t> buf(16);
  IoResult r = ep_->read(buf, std::nullopt);
  EXPECT_EQ(r, (IoResult{Status::Ok, 5, 0}));
  host_out_.reset();
  EXPECT_EQ(ep_->read(buf, clock_.now() + 2s).status, Status::Gone);
  host_in_.reset();
  const std::uint8_t byte = 0;
  // SIGPIPE is ignored by the daemon; the test ignores it too.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  EXPECT_EQ(ep_->write(std::span(&byte, 1), clock_.now() + 2s).status, Status::Gone);
  ASSERT_EQ(::sigaction(SIGPIPE, &old, nullptr), 0);
}

// Each call arms its own deadline, but only one that ends before the
// companion next wakes needs to wake it: a stream of calls costs no thread
// switch per call, and a shorter deadline after longer ones still ends its
// call on time.
TEST_F(UsbFileEndpoint, CallsWakeTheCompanionOnlyForAnEarlierDeadline) {
  std::vector<std::uint8_t> buf(16);
  // The first call finds the companion idle.
  ASSERT_EQ(::write(host_out_.get(), "x", 1), 1);
  ASSERT_EQ(ep_->read(buf, clock_.now() + 10s).status, Status::Ok);
  const MonoTime give_up = MonoClock::now() + 5s;
  while (!ep_->watching_for_test() && MonoClock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(ep_->watching_for_test());
  const std::uint64_t before = ep_->wakeups_for_test();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(::write(host_out_.get(), "x", 1), 1);
    ASSERT_EQ(ep_->read(buf, clock_.now() + 10s + std::chrono::milliseconds(i)).status, Status::Ok);
  }
  EXPECT_LE(ep_->wakeups_for_test() - before, 2u);

  const MonoTime started = MonoClock::now();
  EXPECT_EQ(ep_->read(buf, clock_.now() + 50ms).status, Status::TimedOut);
  EXPECT_LT(MonoClock::now() - started, 5s);
}

// Whether thread `tid` of this process sleeps in a blocking call, and how
// often it has blocked so far.
struct Sleep {
  bool sleeping = false;
  long blocked = -1;
};
Sleep thread_sleep(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  const std::optional<std::string> stat = testing::read_file(task + "/stat");
  const std::optional<std::string> status = testing::read_file(task + "/status");
  Sleep out;
  if (!stat || !status) return out;
  const std::size_t close = stat->rfind(')');
  out.sleeping =
      close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'S';
  const std::string key = "voluntary_ctxt_switches:";
  const std::size_t at = status->find("\n" + key);
  if (at != std::string::npos) out.blocked = std::stol(status->substr(at + 1 + key.size()));
  return out;
}

// SIGUSR1 is process-wide: any other sender's signal used to end a healthy
// read as timed out. Only the deadline's own signal may end it.
TEST_F(UsbFileEndpoint, AStraySignalDuringAHealthyReadIsRetried) {
  const pid_t reader = ::gettid();
  const pthread_t reader_thread = ::pthread_self();
  std::thread host([&] {
    const MonoTime give_up = MonoClock::now() + 5s;
    auto wait_for = [&](auto&& done) {
      while (!done() && MonoClock::now() < give_up) std::this_thread::yield();
    };
    // Interrupt the read twice while it is blocked, each time waiting until
    // it has blocked again, then deliver the data.
    for (int i = 0; i < 2; ++i) {
      wait_for([&] { return thread_sleep(reader).sleeping; });
      const long before = thread_sleep(reader).blocked;
      ASSERT_EQ(::pthread_kill(reader_thread, SIGUSR1), 0);
      wait_for([&] {
        const Sleep now = thread_sleep(reader);
        return now.sleeping && now.blocked > before;
      });
    }
    ASSERT_EQ(::write(host_out_.get(), "frame", 5), 5);
  });
  std::vector<std::uint8_t> buf(16);
  const IoResult r = ep_->read(buf, clock_.now() + 10s);
  host.join();
  EXPECT_EQ(r, (IoResult{Status::Ok, 5, 0}));
  EXPECT_EQ(ep_->signalled_for_test(), 0u);
}

// On an endpoint file a read of 0 bytes is a zero-length packet from a host
// that ended a transfer, not a host that went away: the read goes on until
// data or its deadline. A regular file at its end stands in for it.
TEST(UsbEndpointFiles, AZeroLengthReadOnAnEndpointFileIsNotAGoneHost) {
  prepare_wakeup_signal();
  testing::TempDir dir;
  for (const char* name : {"ep1", "ep2"}) testing::write_file(dir.sub(name), "");
  auto files = open_endpoints(dir.path().string());
  ASSERT_TRUE(files.has_value()) << files.error().message;
  EXPECT_FALSE(files->fifo);
  EXPECT_EQ(::fcntl(files->out.get(), F_GETFL) & O_ACCMODE, O_RDWR)
      << "the response endpoint is halted by a read on it";
  auto ep = FileEndpoint::start(std::move(*files));
  ASSERT_TRUE(ep.has_value()) << ep.error().message;
  std::vector<std::uint8_t> buf(512);
  SystemClock clock;
  EXPECT_EQ((*ep)->read(buf, clock.now() + 50ms).status, Status::TimedOut);
}

TEST(UsbEndpointFiles, OpenFailsPerFileAndFifosOpenReadWrite) {
  testing::TempDir dir;
  auto missing = open_endpoints(dir.sub("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("ep1"), std::string::npos) << missing.error().message;

  ASSERT_EQ(::mkfifo(dir.sub("ep1").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.sub("ep2").c_str(), 0600), 0);
  // Opening a FIFO write-only or read-only would block without a peer.
  auto files = open_endpoints(dir.path().string());
  ASSERT_TRUE(files.has_value()) << files.error().message;
  EXPECT_EQ(::fcntl(files->in.get(), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_EQ(::fcntl(files->out.get(), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_NE(::fcntl(files->in.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(files->fifo);

  // FIFOs behind symbolic links open one direction each, and stay FIFOs: a
  // read of 0 bytes is a hang-up there.
  testing::TempDir linked;
  ASSERT_EQ(::symlink(dir.sub("ep1").c_str(), linked.sub("ep1").c_str()), 0);
  ASSERT_EQ(::symlink(dir.sub("ep2").c_str(), linked.sub("ep2").c_str()), 0);
  UniqueFd reader(::open(dir.sub("ep1").c_str(), O_RDWR | O_CLOEXEC));
  auto one_way = open_endpoints(linked.path().string());
  ASSERT_TRUE(one_way.has_value()) << one_way.error().message;
  EXPECT_EQ(::fcntl(one_way->out.get(), F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(::fcntl(one_way->in.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(one_way->fifo);
}

}  // namespace
}  // namespace gate::usb
