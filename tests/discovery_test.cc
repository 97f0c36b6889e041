/*
 * Tests the discovery responder in two layers: pure helpers first, then real UDP sockets on
 * loopback. The pure layer covers the request check, the byte layout of the encoded answer, the
 * device-state decision and the address text. The socket layer runs `serve` on its own thread
 * through `RunningResponder` and talks to it with a connected `Client`. One `Channels` object is
 * shared by the responder and the test, so a test changes the answer by setting a new snapshot.
 * `bind_with_retries` is driven by an injected `Pause` callback, which counts the retries and
 * stops them without real waiting.
 */
#include "discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "test_util.h"

namespace gate::discovery {
namespace {

using controller::SessionInfo;
using controller::Snapshot;
using session::SessionState;
using Bytes = std::vector<std::uint8_t>;

using gate::testing::LevelGuard;

// Builds an identity for the keembay board rooted at a temporary directory, so setup-marker files
// are looked up under that directory. Both ports are 11492.
board::DeviceIdentity keembay_identity(const std::string& root, std::string serial = "SN-0001") {
  return board::DeviceIdentity{.serial = std::move(serial),
                               .root_dir = root,
                               .board = board::lookup_board("keembay"),
                               .platform_id = 3,
                               .http_port = 11492,
                               .https_port = 11492};
}

// With `state` empty, `current` stays unset, which stands for "no session". `busy` is set
// independently of `current`, which is how the cases model a retired session that is still in
// process.
std::shared_ptr<const Snapshot> snapshot_with(std::optional<SessionState> state, bool in_process,
                                              bool busy) {
  Snapshot snap;
  if (state) {
    SessionInfo info;
    info.id = "1";
    info.state = *state;
    info.in_process = in_process;
    snap.current = info;
  }
  snap.busy = busy;
  return std::make_shared<const Snapshot>(std::move(snap));
}

// ---- Pure parts -------------------------------------------------------------

TEST(Discovery, RequestIsExactlyFourBytesHoldingLittleEndianOne) {
  // Each case is one datagram and whether `is_request` must accept it.
  struct Case {
    const char* name;
    Bytes datagram;
    bool want;
  };
  // Only the exact four bytes 01 00 00 00 pass. Wrong length in either direction, another value,
  // the same value in big-endian order, and a value with extra high bits all fail.
  const Case cases[] = {
      {"01 00 00 00", {1, 0, 0, 0}, true},   {"empty", {}, false},
      {"three bytes", {1, 0, 0}, false},     {"five bytes", {1, 0, 0, 0, 0}, false},
      {"value 2", {2, 0, 0, 0}, false},      {"value 0", {0, 0, 0, 0}, false},
      {"big-endian 1", {0, 0, 0, 1}, false}, {"1 plus 2^8", {1, 1, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_request(c.datagram), c.want);
  }
}

// The odd-looking field values (0x01020304, 0x1122, 0x3344) make every byte distinct, so a field
// written in the wrong byte order or at the wrong offset shows up as a mismatch.
TEST(Discovery, AnswerLaysOutEveryFieldLittleEndian) {
  const board::DeviceIdentity identity{
      .serial = "SN-0001", .platform_id = 0x01020304, .http_port = 0x1122, .https_port = 0x3344};
  const Answer got = encode_answer(identity, DeviceState::NotSetUp);
  // A four-byte word holding 4, then the serial text zero-padded up to offset 36.
  Bytes want = {4, 0, 0, 0, 'S', 'N', '-', '0', '0', '0', '1'};
  want.resize(36, 0);
  // The remaining bytes are the NotSetUp state code 7, a word holding 4, platform_id low byte
  // first, a zero word, then the http and https ports as 16-bit little-endian values. The whole
  // answer comes to 56 bytes.
  for (std::uint8_t b : {7, 0, 0, 0, 4, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0x22, 0x11, 0x44, 0x33}) {
    want.push_back(b);
  }
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);
}

// The serial occupies offsets 4 to 35, a 32-byte field. At most 31 bytes of serial are copied, so
// the last byte is always zero. A 32-byte or 40-byte serial is cut to its first 31 bytes.
TEST(Discovery, SerialFieldKeepsAtMost31BytesAndEndsWithZero) {
  struct Case {
    const char* name;
    std::string serial;
    std::string want;  // the field's non-zero prefix
  };
  const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
  const Case cases[] = {
      {"empty", "", ""},
      {"31 bytes", forty.substr(0, 31), forty.substr(0, 31)},
      {"32 bytes", forty.substr(0, 32), forty.substr(0, 31)},
      {"40 bytes", forty, forty.substr(0, 31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board::DeviceIdentity identity{.serial = c.serial};
    const Answer got = encode_answer(identity, DeviceState::Free);
    // Extracts the 32-byte serial field so it can be compared against the expected prefix padded
    // with zeros.
    std::string field(got.begin() + 4, got.begin() + 36);
    std::string padded = c.want;
    padded.resize(32, '\0');
    EXPECT_EQ(field, padded);
    // The field after the serial still starts at offset 36 whatever the serial length. Free
    // encodes as 5.
    EXPECT_EQ(got[36], 5);
  }
}

// Uses the ports from a default-constructed `Config`. The expected tail bytes E4 2C E4 2C mean
// both defaults equal 0x2CE4 (11492), each written low byte first.
TEST(Discovery, DefaultPortsEndTheAnswer) {
  const config::Config config;
  board::DeviceIdentity identity;
  identity.http_port = config.http_port;
  identity.https_port = config.https_port;
  const Answer got = encode_answer(identity, DeviceState::Free);
  EXPECT_EQ(Bytes(got.end() - 4, got.end()), (Bytes{0xE4, 0x2C, 0xE4, 0x2C}));
}

// Any in-process current session, or a busy snapshot, gives InUse. Otherwise the answer is
// NotSetUp when the board uses setup markers and the marker file is absent, and Free in every
// other case. The rid-av1 board has no markers, so it is Free even without the file.
TEST(Discovery, StateFollowsTheSnapshotThenTheSetupMarkers) {
  testing::TempDir dir;
  const board::DeviceIdentity keembay = keembay_identity(dir.path().string());
  board::DeviceIdentity rid = keembay;
  rid.board = board::lookup_board("rid-av1");
  // The marker path is resolved under the temporary root, so creating or removing it never touches
  // the real filesystem.
  const std::string marker = board::under_root(dir.path().string(), "/persist/factory/enabled");
  const controller::Channels channels = controller::make_channels();

  struct Case {
    const char* name;
    std::optional<SessionState> state;
    bool in_process;
    bool busy;
    bool marker;
    const board::DeviceIdentity* identity;
    DeviceState want;
  };
  const Case cases[] = {
      {"no session, no marker", std::nullopt, false, false, false, &keembay, DeviceState::NotSetUp},
      {"no session, marker", std::nullopt, false, false, true, &keembay, DeviceState::Free},
      {"no session, board without markers", std::nullopt, false, false, false, &rid,
       DeviceState::Free},
      {"created", SessionState::Created, true, false, false, &keembay, DeviceState::InUse},
      {"running", SessionState::Running, true, false, true, &keembay, DeviceState::InUse},
      {"stopping", SessionState::Stopping, true, false, true, &keembay, DeviceState::InUse},
      {"stopped", SessionState::Stopped, false, false, true, &keembay, DeviceState::Free},
      {"crashed, no marker", SessionState::Crashed, false, false, false, &keembay,
       DeviceState::NotSetUp},
      {"destroyed, firmware still running", SessionState::Destroyed, true, false, true, &keembay,
       DeviceState::InUse},
      {"destroyed, retired session in process", SessionState::Destroyed, false, true, true,
       &keembay, DeviceState::InUse},
      {"no current session, retired one in process", std::nullopt, false, true, false, &keembay,
       DeviceState::InUse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the marker left by the previous case. The error_code overload keeps a missing file
    // from throwing.
    std::filesystem::remove(marker, ec);
    if (c.marker) testing::write_file(marker, "");
    // The snapshot is published before `discovery_state` reads it, so every case sees only its own
    // session state.
    channels.snapshot->set(snapshot_with(c.state, c.in_process, c.busy));
    EXPECT_EQ(discovery_state(channels, *c.identity), c.want);
  }
}

// IPv4 text is kept as given. IPv6 is bracketed and normalised, so "fd00:0:0::2" becomes
// "[fd00::2]", while an IPv4-mapped address keeps its dotted tail.
TEST(Discovery, AddressTextBracketsIpv6) {
  struct Case {
    const char* host;
    std::uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"0.0.0.0", 11491, "0.0.0.0:11491"},
      {"192.0.2.7", 1, "192.0.2.7:1"},
      {"::", 11491, "[::]:11491"},
      {"fd00:0:0::2", 80, "[fd00::2]:80"},
      {"::ffff:10.0.0.1", 9, "[::ffff:10.0.0.1]:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(address_text(c.host, c.port), c.want);
  }
}

// ---- Sockets ----------------------------------------------------------------

int family_of(const std::string& host) {
  // Any colon in the text means IPv6. Otherwise the address is treated as IPv4.
  return host.find(':') == std::string::npos ? AF_INET : AF_INET6;
}

// A UDP socket bound to `host` and `port` (0: any free port).
UniqueFd bound_socket(const std::string& host, std::uint16_t port) {
  // EXPECT failures do not abort, so a failed parse or bind still returns the socket and the
  // caller's later checks report the problem.
  UniqueFd sock(::socket(family_of(host), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family_of(host) == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, host.c_str(), &v4->sin_addr), 1);
    len = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr), 1);
    len = sizeof(sockaddr_in6);
  }
  EXPECT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), len), 0)
      << host << ": " << std::strerror(errno);
  return sock;
}

// Reads back the port the kernel chose, which is how a port-0 bind learns its actual port.
std::uint16_t port_of(const UniqueFd& sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

// A port that was free a moment ago.
std::uint16_t free_port(const std::string& host) { return port_of(bound_socket(host, 0)); }

// A host's socket connected to the responder: a request that reaches no bound
// socket comes back as ECONNREFUSED, which tells "not bound yet" apart from
// "not answered" without waiting for a timeout.
class Client {
 public:
  // The client's own socket is bound to the same loopback host, so it has the same family and
  // source address as the responder's. `target` exists only to have `getsockname` fill a correctly
  // formed address for `host`; its port is then replaced by the responder's.
  explicit Client(const std::string& host, std::uint16_t port) : sock_(bound_socket(host, 0)) {
    UniqueFd target = bound_socket(host, 0);  // only to build the address
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::getsockname(target.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    if (addr.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
    }
    // Connecting a UDP socket is what makes an ICMP "port unreachable" surface as ECONNREFUSED on
    // the next `recv`.
    EXPECT_EQ(::connect(sock_.get(), reinterpret_cast<const sockaddr*>(&addr), len), 0);
    // Only a safety net against a hung responder; answers take microseconds.
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    EXPECT_EQ(::setsockopt(sock_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
  }

  void send(const Bytes& datagram) const {
    EXPECT_EQ(::send(sock_.get(), datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
  }

  // The next answer, waiting for it.
  [[nodiscard]] std::optional<Bytes> receive(int flags = 0) const {
    // 2048 bytes is far more than one answer, and a datagram longer than the buffer would be
    // truncated.
    std::uint8_t buf[2048];
    for (;;) {
      const ssize_t n = ::recv(sock_.get(), buf, sizeof(buf), flags);
      // A zero-length datagram gives an empty vector, not nullopt.
      if (n >= 0) return Bytes(buf, buf + n);
      // Every failure other than EINTR gives nullopt: a timeout (EAGAIN), ECONNREFUSED, or nothing
      // queued under MSG_DONTWAIT. `errno` is left for the caller to inspect.
      if (errno != EINTR) return std::nullopt;
    }
  }

  // Sends requests until the responder has bound its socket, and returns the
  // first answer.
  [[nodiscard]] std::optional<Bytes> first_answer() const {
    // ECONNREFUSED means the responder has not bound yet, so the loop sends again after yielding.
    // Any answer, or any other error such as the 10 s timeout, ends the loop at once. After 100000
    // refusals the result is nullopt.
    for (int attempt = 0; attempt < 100000; ++attempt) {
      send({1, 0, 0, 0});
      std::optional<Bytes> got = receive();
      if (got || errno != ECONNREFUSED) return got;
      std::this_thread::yield();
    }
    return std::nullopt;
  }

  // Whether a datagram is queued now.
  [[nodiscard]] bool pending() const { return receive(MSG_DONTWAIT).has_value(); }

 private:
  // `pending` receives with MSG_DONTWAIT, so it consumes a queued datagram if there is one, and
  // returns false when nothing is queued.
  UniqueFd sock_;
};

// The responder on its own thread; stopped and joined on destruction.
class RunningResponder {
 public:
  // `stop_` is declared before `thread_`, so it is constructed first and its token is valid by the
  // time the thread's lambda runs.
  RunningResponder(Listen listen, const board::DeviceIdentity& identity,
                   const controller::Channels& channels)
      : thread_([this, listen = std::move(listen), &identity, channels] {
          // `identity` is captured by reference and must outlive the responder. `channels` is
          // copied into the lambda.
          serve(listen, identity, channels, wait_unless_stopped, stop_.get_token());
        }) {}
  ~RunningResponder() {
    // Destruction depends on `serve` returning once stop is requested, which `wait_unless_stopped`
    // is passed to allow. Without that return, `join` would hang.
    stop_.request_stop();
    thread_.join();
  }

 private:
  std::stop_source stop_;
  std::thread thread_;
};

TEST(Discovery, ResponderAnswersValidRequestsOnly) {
  testing::TempDir dir;
  const board::DeviceIdentity identity = keembay_identity(dir.path().string());
  const controller::Channels channels = controller::make_channels();
  // The same `channels` object serves both hosts, which is why the loop body resets the snapshot
  // at its end.
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // The port is released before the responder binds it, so another process could take it in
    // between.
    const std::uint16_t port = free_port(host);
    RunningResponder responder({host, port}, identity, channels);
    const Client client(host, port);

    std::optional<Bytes> first = client.first_answer();
    const Answer not_set_up = encode_answer(identity, DeviceState::NotSetUp);
    // A fresh snapshot has no session, and the keembay board's marker is absent under the
    // temporary root, so the first answer is NotSetUp.
    ASSERT_EQ(first, Bytes(not_set_up.begin(), not_set_up.end()));

    // The responder handles datagrams in order, so once the answer to the last
    // request is here, any answer to the ignored ones would be queued too.
    client.send({1, 0, 0, 0, 0});
    // Too long, a wrong value, empty, and (next) 1600 bytes of ones: none of these is a valid
    // request, so each must be ignored silently.
    client.send({2, 0, 0, 0});
    client.send({});
    client.send(Bytes(1600, 1));
    // The state changes before the last valid request, so the answer must reflect the snapshot at
    // the moment of reply, not a value cached from the first answer.
    channels.snapshot->set(snapshot_with(SessionState::Running, true, false));
    client.send({1, 0, 0, 0});
    std::optional<Bytes> second = client.receive();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), kAnswerSize);
    // 6 is the InUse code: a running session that is in process.
    EXPECT_EQ((*second)[36], 6) << "the state of the moment";
    // Nothing may follow the answer, which shows the four invalid datagrams got no reply.
    EXPECT_FALSE(client.pending());
    // Restores the empty snapshot so the next host's first answer is NotSetUp again.
    channels.snapshot->set(snapshot_with(std::nullopt, false, false));
  }
}

// Info level is needed so the "<6>" listening line is printed along with the warnings.
TEST(Discovery, BindFailureWarnsOnFirstAndEvery30thAttempt) {
  LevelGuard level(log::Level::Info);
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // `occupier` holds the port so that every bind attempt fails with EADDRINUSE until it is
    // reset.
    UniqueFd occupier = bound_socket(host, 0);
    const std::uint16_t port = port_of(occupier);
    std::vector<std::chrono::milliseconds> pauses;
    // Frees the port after failure number 30, so attempt 31 binds.
    const Pause pause = [&](std::chrono::milliseconds delay, std::stop_token) {
      // The pause is called once after each failed bind. Returning true asks for another attempt.
      pauses.push_back(delay);
      // The port is freed inside the 31st pause, so the bind that follows it succeeds.
      if (pauses.size() == 31) occupier.reset();
      return true;
    };
    ::testing::internal::CaptureStderr();
    // The default-constructed stop token never requests stop, so only the pause callback can end
    // the retries.
    std::optional<UniqueFd> sock = bind_with_retries({host, port}, pause, {});
    const std::vector<std::string> lines =
        testing::split_lines(::testing::internal::GetCapturedStderr());

    ASSERT_TRUE(sock && sock->valid());
    EXPECT_EQ(port_of(*sock), port);
    // Exactly 31 failures occurred, each followed by a pause of `kRetryDelay`.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(31, kRetryDelay));
    const std::string addr = address_text(host, port);
    const std::string warn = "<4>vantic_gate::sys: discovery cannot bind " + addr +
                             ": Address already in use (os error 98); retrying every second";
    // Of the 31 failures, only two produce a warning, followed by the listening line. The error
    // text embeds the OS message and errno 98.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         warn, warn, "<6>vantic_gate::sys: discovery listening on " + addr}));
    int broadcast = 0;
    socklen_t len = sizeof(broadcast);
    // The socket that finally binds has SO_BROADCAST enabled.
    ASSERT_EQ(::getsockopt(sock->get(), SOL_SOCKET, SO_BROADCAST, &broadcast, &len), 0);
    EXPECT_EQ(broadcast, 1);
  }
}

TEST(Discovery, BindRetriesEndWhenStopped) {
  // An address this machine does not have (documentation range).
  int pauses = 0;
  // Returns false on its third call, which stands for a stop request, after three failed binds.
  const Pause pause = [&](std::chrono::milliseconds, std::stop_token) { return ++pauses < 3; };
  ::testing::internal::CaptureStderr();
  const std::optional<UniqueFd> sock = bind_with_retries({"192.0.2.1", 11491}, pause, {});
  const std::vector<std::string> lines =
      testing::split_lines(::testing::internal::GetCapturedStderr());
  // A stopped retry loop returns nullopt, not an invalid descriptor.
  EXPECT_FALSE(sock);
  EXPECT_EQ(pauses, 3);
  // Three failures produce a single warning.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<4>vantic_gate::sys: discovery cannot bind 192.0.2.1:11491: Cannot assign "
                       "requested address (os error 99); retrying every second"}));
}

}  // namespace
}  // namespace gate::discovery
