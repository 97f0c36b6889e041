/*
 * Checks the USB client's framing against FakeGate, a scripted Device whose queued packets stand
 * for what the gate sends and whose recorded writes are what the host sent. Each test queues
 * answers with answers() or raw packets, builds a Client (or a transport over an owned FakeGate),
 * makes calls, then compares the written transfers, the results and the recovery steps (resets,
 * cleared halts) with what the framing requires. An answer is a header from header() followed by
 * its payload; the packet-filling cases show the header is 8 bytes. Every read pops packets from
 * the front, so answers must be queued in the order of the calls.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/fd.h"
#include "host/transport.h"
#include "host/usb_client.h"
#include "test_util.h"

namespace gate::host::usb {
namespace {

using proto::UsbCommand;

// Bulk packet size the fake reports; every split into packets and every buffer check in FakeGate
// uses it.
constexpr std::size_t kPacket = 512;

// Wraps proto::usb_header as a string so it can be compared with or appended to recorded writes
// and queued packets; the first value carries the command in requests (10 for GetState here) and
// the status in answers (0 ok, 1 failure).
std::string header(std::uint32_t first, std::uint32_t length) {
  const auto h = proto::usb_header(first, length);
  return std::string(h.begin(), h.end());
}

// The gate's side of the cable as packets: what the gate wrote waits in
// packets (an empty one is a zero-length packet), and a host read takes
// packets as a bulk IN transfer does: until a short or empty packet or a full
// buffer. What the host wrote is kept transfer by transfer.
class FakeGate final : public Device {
 public:
  [[nodiscard]] std::size_t packet_size() const override { return kPacket; }

  Transfer write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds) override {
    // A failed write still appends an empty entry, so the number of writes keeps matching the
    // index that fail_write_at is compared with, and the next write is not failed again.
    if (fail_write_at == writes.size()) {
      writes.emplace_back();
      return Transfer{write_failure, 0, "injected"};
    }
    writes.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Transfer{Transfer::Status::Ok, bytes.size(), {}};
  }

  Transfer read(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override {
    // An injected read failure takes precedence over queued packets, which stay in place.
    if (read_failure != Transfer::Status::Ok) return Transfer{read_failure, 0, "injected"};
    // Any client read whose buffer is not a whole number of packets fails here.
    if (buffer.size() % kPacket != 0) return Transfer{Transfer::Status::Failed, 0, "not packets"};
    // No queued packet stands for a gate that sends nothing: the read times out rather than
    // returning zero bytes.
    if (packets.empty()) return Transfer{Transfer::Status::TimedOut, 0, {}};
    std::size_t got = 0;
    // Each packet is at most kPacket and the buffer is a packet multiple, so a packet always fits
    // while got is below the buffer size.
    while (!packets.empty() && got < buffer.size()) {
      const std::string p = packets.front();
      packets.pop_front();
      std::memcpy(buffer.data() + got, p.data(), p.size());
      got += p.size();
      // A short packet, the empty zero-length one included, ends the transfer; a full packet lets
      // the loop take the next one.
      if (p.size() < kPacket) break;
    }
    return Transfer{Transfer::Status::Ok, got, {}};
  }

  // Records the direction so tests can check which endpoint the client cleared after a stall.
  bool clear_halt(Direction d) override {
    halts_cleared.push_back(d);
    return true;
  }
  bool reset() override {
    ++resets;
    return true;
  }

  // One write of the gate: whole packets, a short last one, and a
  // zero-length packet when it fills its last packet.
  void sends(const std::string& bytes) {
    // For 1030 bytes this queues 512, 512 and 6 bytes; for 1024 it queues two full packets and
    // then an empty one, and for an empty string a single empty packet.
    for (std::size_t at = 0; at < bytes.size(); at += kPacket) {
      packets.push_back(bytes.substr(at, kPacket));
    }
    if (bytes.size() % kPacket == 0) packets.push_back("");
  }
  void answers(bool ok, const std::string& payload) {
    // The header is shorter than a packet, so it always arrives as its own short transfer; the
    // payload is sent only when there is one, so an empty answer is a single header packet.
    sends(header(ok ? 0 : 1, static_cast<std::uint32_t>(payload.size())));
    if (!payload.empty()) sends(payload);
  }
  // Joins all writes regardless of transfer boundaries, for comparing with a whole expected frame.
  [[nodiscard]] std::string written() const {
    std::string all;
    for (const std::string& w : writes) all += w;
    return all;
  }

  std::deque<std::string> packets;
  std::vector<std::string> writes;
  // SIZE_MAX means no write fails; any other value fails the write made when that many writes are
  // recorded.
  std::size_t fail_write_at = SIZE_MAX;
  Transfer::Status write_failure = Transfer::Status::TimedOut;
  Transfer::Status read_failure = Transfer::Status::Ok;
  std::vector<Direction> halts_cleared;
  int resets = 0;
};

// Header plus payload is one request; a zero-length packet must follow only when that total is a
// whole number of packets: 8 + 504 = 512 gets one, 8 + 505 = 513 does not, and 8 + 1528 = 1536
// fills three packets.
TEST(HostUsb, RequestIsOneTransferAndAZeroLengthPacketOnlyWhenItFillsItsLastPacket) {
  struct Case {
    const char* name;
    std::size_t payload;
    bool zlp;
  } cases[] = {
      {"empty", 0, false},
      {"short", 100, false},
      {"fills one packet", kPacket - 8, true},
      {"one byte more", kPacket - 7, false},
      {"fills three packets", 3 * kPacket - 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGate gate;
    // One empty answer is enough, since only the request side is examined.
    gate.answers(true, "");
    Client client(gate, UsbLimits{});
    const std::string payload(c.payload, 'x');
    auto a = client.call(UsbCommand::GetState, payload);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_TRUE(a->ok);
    ASSERT_EQ(gate.writes.size(), c.zlp ? 2u : 1u);
    // The whole request, header and payload, must be a single transfer.
    EXPECT_EQ(gate.writes[0], header(10, static_cast<std::uint32_t>(c.payload)) + payload);
    if (c.zlp) {
      EXPECT_EQ(gate.writes[1], "");
    }
  }
}

TEST(HostUsb, AnswerIsReadWholeWithNothingLeftForTheNextRequest) {
  // A zero-length packet left unread would be taken as the next answer's
  // header; a payload cut at the wrong place would lose or borrow bytes.
  struct Case {
    const char* name;
    std::size_t payload;
  } cases[] = {
      {"no payload", 0},
      {"short", 17},
      {"exactly one packet", kPacket},
      {"two packets and a bit", 2 * kPacket + 3},
      {"one transfer exactly", kTransferBytes},
      {"beyond one transfer", kTransferBytes + kPacket},
      {"beyond one transfer, short end", kTransferBytes + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGate gate;
    std::string payload(c.payload, '\0');
    // i * 7 gives a byte pattern in which a shifted, lost or borrowed byte shows up as a mismatch.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    gate.answers(true, payload);
    // This second answer is the one the follow-up IsOkay call must receive.
    gate.answers(true, "{\"status\": true}");
    Client client(gate, UsbLimits{});
    // The big cases go through the raw download, whose payload may exceed
    // what a call holds in memory.
    if (c.payload > kMaxBodyBytes) {
      std::string got;
      // The two answers already queued are dropped and replaced by a raw answer: a four-byte
      // prefix as the raw-download test below builds it, the name "nm", then the payload.
      gate.packets.clear();
      std::string raw = std::string("\x02\0\0\0", 4) + "nm" + payload;
      gate.answers(true, raw);
      gate.answers(true, "{\"status\": true}");
      // The head callback accepts only the name "nm"; the sink collects every chunk into got and
      // always accepts.
      auto r = client.get_file_raw(
          "/p", [](const RawHead& h) { return h.name == "nm"; },
          [&got](std::string_view b) {
            got.append(b);
            return true;
          },
          {});
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->bytes, payload.size());
      EXPECT_EQ(got, payload);
    } else {
      auto a = client.call(UsbCommand::GetVersion, "");
      ASSERT_TRUE(a) << a.error().message;
      EXPECT_EQ(a->payload, payload);
    }
    auto next = client.call(UsbCommand::IsOkay, "");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->payload, "{\"status\": true}");
    // No packet, in particular no trailing zero-length packet, may remain queued, and the client
    // must not have needed a reset to read everything.
    EXPECT_TRUE(gate.packets.empty());
    EXPECT_EQ(gate.resets, 0);
  }
}

// A status-1 answer with no payload is a successful call whose ok is false, not an error result.
TEST(HostUsb, FailureAnswerIsNotAnError) {
  FakeGate gate;
  gate.answers(false, "");
  Client client(gate, UsbLimits{});
  auto a = client.call(UsbCommand::StartSession, "3");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->payload, "");
}

// Each case queues one packet that breaks the framing; header(0, 0) + "more" makes a 12-byte first
// transfer, which the message names, and every case must give BadAnswer and exactly one reset.
TEST(HostUsb, AnswerThatBreaksTheFramingResetsTheDevice) {
  struct Case {
    const char* name;
    std::string packet;
    const char* says;
  } cases[] = {
      {"long header", header(0, 0) + "more", "header is 12 bytes"},
      {"unknown status", header(2, 0), "status is 2"},
      {"failure with a payload", header(1, 4), "failure answer announces 4 bytes"},
      {"beyond the memory limit", header(0, static_cast<std::uint32_t>(kMaxBodyBytes + 1)),
       "more than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGate gate;
    // The packet is pushed directly, bypassing sends(), so no zero-length packet follows it.
    gate.packets.push_back(c.packet);
    Client client(gate, UsbLimits{});
    auto a = client.call(UsbCommand::GetVersion, "");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, Failure::BadAnswer);
    EXPECT_NE(a.error().message.find(c.says), std::string::npos) << a.error().message;
    EXPECT_NE(a.error().message.find("the device was reset"), std::string::npos);
    EXPECT_EQ(gate.resets, 1);
  }
}

// Timeouts lead to a device reset, stalls to a cleared halt on the stalled endpoint's direction
// only, and a gone device to neither; every case is Unreachable with a one-line message.
TEST(HostUsb, FailedTransferPutsTheDeviceBackAndSaysSoInOneLine) {
  struct Case {
    const char* name;
    bool on_write;
    Transfer::Status status;
    const char* says;
    int resets;
    std::vector<Direction> cleared;
  } cases[] = {
      {"answer timed out",
       false,
       Transfer::Status::TimedOut,
       "USB GetState: the answer timed out after 5 s; the device was reset",
       1,
       {}},
      {"answer stalled",
       false,
       Transfer::Status::Stalled,
       "USB GetState: the answer failed: the gate stalled the endpoint; the halt was cleared",
       0,
       {Direction::In}},
      {"request timed out",
       true,
       Transfer::Status::TimedOut,
       "USB GetState: sending the request timed out after 5 s; the device was reset",
       1,
       {}},
      {"request stalled",
       true,
       Transfer::Status::Stalled,
       "USB GetState: sending the request failed: the gate stalled the endpoint; the halt was "
       "cleared",
       0,
       {Direction::Out}},
      {"device gone",
       false,
       Transfer::Status::Gone,
       "USB GetState: the answer failed: the gate's device is gone",
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGate gate;
    if (c.on_write) {
      // Failing write 0 fails the request itself, before any answer is read.
      gate.fail_write_at = 0;
      gate.write_failure = c.status;
    } else {
      gate.read_failure = c.status;
    }
    Client client(gate, UsbLimits{});
    auto a = client.call(UsbCommand::GetState, "7");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, Failure::Unreachable);
    EXPECT_EQ(a.error().message, c.says);
    EXPECT_EQ(a.error().message.find('\n'), std::string::npos);
    EXPECT_EQ(gate.resets, c.resets);
    EXPECT_EQ(gate.halts_cleared, c.cleared);
  }
}

// Gives each upload test a package file in a temporary directory and an open descriptor to it,
// which upload() reads from.
class HostUsbUpload : public ::testing::Test {
 protected:
  // A package file of `size` bytes of a pattern.
  std::string package(std::size_t size) {
    std::string bytes(size, '\0');
    // i * 13 + 1 makes each byte depend on its offset, so a dropped or repeated chunk changes the
    // frame.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + 1);
    path_ = dir_.sub("pkg.tar");
    gate::testing::write_file(path_, bytes);
    // A fresh descriptor per call, so every case starts reading at offset 0.
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    return bytes;
  }

  gate::testing::TempDir dir_;
  std::string path_;
  UniqueFd fd_;
};

// The frame is the header announcing 4 + id length + package size, the four-byte prefix and id,
// then the package; it must go out as transfers of exactly kTransferBytes except the last data
// one, with a trailing zero-length packet only when the frame is a packet multiple.
TEST_F(HostUsbUpload, FrameStreamsInWholePacketTransfersAndEndsAsTheGateExpects) {
  const std::string id = "12";
  struct Case {
    const char* name;
    std::size_t size;
  } cases[] = {
      {"small", 1000},
      {"two transfers", kTransferBytes + 5},
      // 8 + 4 + 2 + size fills whole packets: an empty packet ends it.
      {"fills its last packet", 2 * kTransferBytes - 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = package(c.size);
    FakeGate gate;
    gate.answers(true, "");
    Client client(gate, UsbLimits{});
    // The progress callback's last call must report the whole package as both done and total.
    std::uint64_t last_done = 0, last_total = 0;
    auto a = client.upload(id, fd_.get(), c.size, [&](std::uint64_t done, std::uint64_t total) {
      last_done = done;
      last_total = total;
    });
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_TRUE(a->ok);
    const std::string frame = header(4, static_cast<std::uint32_t>(4 + id.size() + c.size)) +
                              std::string("\x02\0\0\0", 4) + id + bytes;
    EXPECT_EQ(gate.written(), frame);
    const bool zlp = frame.size() % kPacket == 0;
    EXPECT_EQ(gate.writes.back().empty(), zlp);
    // Skips the last data transfer, and the trailing empty one when present, since only those may
    // be shorter.
    for (std::size_t i = 0; i + 1 < gate.writes.size() - (zlp ? 1 : 0); ++i) {
      EXPECT_EQ(gate.writes[i].size(), kTransferBytes) << "transfer " << i;
    }
    EXPECT_EQ(last_done, c.size);
    EXPECT_EQ(last_total, c.size);
  }
}

// The file holds kTransferBytes + 100 bytes while 3 * kTransferBytes are announced, so reading
// runs out after part of the frame has been sent; the client must report a Local failure and reset
// once.
TEST_F(HostUsbUpload, PackageThatShrinksMidUploadResetsTheGatesHalfFrame) {
  package(kTransferBytes + 100);
  FakeGate gate;
  Client client(gate, UsbLimits{});
  auto a = client.upload("1", fd_.get(), 3 * kTransferBytes, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, Failure::Local);
  EXPECT_NE(a.error().message.find("the device was reset"), std::string::npos);
  EXPECT_EQ(gate.resets, 1);
}

// The sink refuses every chunk, yet the result still counts the whole body and the next call reads
// its own answer, so the client keeps draining the download after the refusal.
TEST(HostUsb, RawDownloadThatTheSinkRefusesIsStillReadToItsEnd) {
  FakeGate gate;
  const std::string name = "core_dump_x_20260101_000000.tar.gz";
  const std::string body(kTransferBytes + 3000, 'b');
  std::string raw(4, '\0');
  // The raw answer starts with the name's length stored as a little-endian 32-bit value, then the
  // name, then the body.
  proto::store_le32(reinterpret_cast<std::uint8_t*>(raw.data()),
                    static_cast<std::uint32_t>(name.size()));
  gate.answers(true, raw + name + body);
  gate.answers(true, "{\"status\": true}");
  Client client(gate, UsbLimits{});
  std::string seen_name;
  std::size_t sunk = 0;
  auto r = client.get_file_raw(
      "/api/v1/sessions/1/core_dump",
      [&](const RawHead& h) {
        seen_name = h.name;
        return true;
      },
      [&](std::string_view b) {
        sunk += b.size();
        return false;  // a full disk, say
      },
      {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(seen_name, name);
  EXPECT_EQ(r->bytes, body.size());
  // The sink saw at least one chunk but not the whole body, so the rest was not handed to it after
  // the refusal.
  EXPECT_GT(sunk, 0u);
  EXPECT_LT(sunk, body.size());
  auto next = client.call(UsbCommand::IsOkay, "");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->payload, "{\"status\": true}");
}

TEST(HostUsb, TransportReadsTheEndAndTheBoardThroughTheirKinds) {
  // The transport takes ownership of the FakeGate, so a reference is kept before the move; the
  // four answers below are queued in the order of the four calls.
  auto owned = std::make_unique<FakeGate>();
  FakeGate& gate = *owned;
  Globals g;
  g.usb = "";
  auto transport = usb_transport(g, std::move(owned));
  gate.answers(true, R"({"id": 3, "state": "CRASHED", "ended": true, "exit_code": null, )"
                     R"("signal": "SIGSEGV", "core_dumped": true, "termination": null, )"
                     R"("ended_unix_ms": 1766000000000})");
  gate.answers(true, R"({"board": "vela4", "entry": "vantic-device-vela4"})");
  gate.answers(false, "");
  gate.answers(true, R"({"board": 4})");

  auto end = transport->end("3");
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(std::tie(end->state, end->signal, end->core_dumped),
            std::tuple(std::string("CRASHED"), std::string("SIGSEGV"), std::optional(true)));
  // end("3") sends command 14 with the one-byte id as payload.
  EXPECT_EQ(gate.writes.back(), header(14, 1) + "3");
  auto board = transport->board();
  ASSERT_TRUE(board) << board.error().message;
  EXPECT_EQ(board->entry, "vantic-device-vela4");
  // board() sends command 15 with no payload.
  EXPECT_EQ(gate.writes.back(), header(15, 0));

  // A session the gate does not have is missing, as over HTTP; an answer
  // that is not the board's record is unreadable, not unavailable.
  auto gone = transport->end("9");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().missing);
  EXPECT_FALSE(gone.error().unavailable);
  // This call gets the {"board": 4} answer, whose board field is a number instead of a string.
  auto bad = transport->board();
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().unavailable);
  EXPECT_EQ(bad.error().status, Status::Failed);
}

}  // namespace
}  // namespace gate::host::usb
