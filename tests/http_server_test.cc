/*
 * Tests the HTTP server end to end over real sockets. It covers route classification, the exact
 * wire form of written responses, the body reader, and the per-connection procedure that reads the
 * head, then answers, refuses or closes. Socket helpers put timeouts on every blocking call, so a
 * broken server fails a test instead of hanging it. Served runs serve_connection on its own thread
 * over an accepted loopback socket admitted to a private four-slot registry, and joins that thread
 * before the registry goes away. Listener drives accept_connection, which admits each peer and
 * answers it on a thread of its own. Tests that check log lines capture stderr and end the
 * connection thread before reading it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/registry.h"
#include "http/server.h"
#include "log.h"
#include "test_util.h"

namespace gate::http {
namespace {

using namespace std::chrono_literals;

// ---- Socket helpers ---------------------------------------------------------

// Bounds every blocking call of a test socket, so that a broken server fails
// the test instead of hanging it.
void guard(const UniqueFd& fd) {
  // Ten seconds for both receive and send. A call that times out fails with an error, and read_all
  // and send_text treat that as the end.
  const timeval tv{.tv_sec = 10, .tv_usec = 0};
  ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
}

// A listener on a free loopback port (bind_listener would log its address).
UniqueFd listen_loopback() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel assign a free port, which connect_to reads back with getsockname.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog holds clients that have connected but are not yet accepted.
  EXPECT_EQ(::listen(listener.get(), 16), 0);
  return listener;
}

UniqueFd connect_to(const UniqueFd& listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Returns once the connection sits in the backlog, before any accept.
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len), 0)
      << std::strerror(errno);
  guard(client);
  return client;
}

UniqueFd accept_from(const UniqueFd& listener) {
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(server.valid()) << std::strerror(errno);
  return server;
}

void send_text(const UniqueFd& fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process; EINTR is retried.
    const ssize_t n = ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server closed; the test reads what it answered
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the peer sends until it closes.
std::string read_all(const UniqueFd& fd) {
  std::string out;
  std::array<char, 4096> chunk;
  for (;;) {
    // Stops at end of stream or at any error, including a guard timeout, and returns whatever
    // arrived before that.
    const ssize_t n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// Exactly `count` bytes, or fewer when the peer closes first.
std::string read_exactly(const UniqueFd& fd, std::size_t count) {
  // Sized up front and cut back to what arrived, so a short result shows that the peer closed
  // early.
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::recv(fd.get(), out.data() + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::pair<UniqueFd, UniqueFd> socket_pair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The server's own page for `status` as it appears on the wire.
std::string page(std::uint16_t status, std::string_view reason) {
  // Built from server_error_page, so the expected text follows the server's own message. The
  // headers appear in the order the server writes them, and Content-Length is the body's byte
  // count.
  const std::string body = server_error_page(status).body;
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string ok_text(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Answers with the whole body it reads (or the read error's text).
Response echo_handler(const Route&, const Request&, BodyReader& body) {
  std::string text;
  std::array<std::uint8_t, 1000> chunk;
  for (;;) {
    // Reads 1000 bytes at a time until a read returns zero, which marks the end of the announced
    // body.
    Result<std::size_t> n = body.read(chunk);
    if (!n)
      return Response{
          .status = 422, .content_type = "text/plain", .headers = {}, .body = n.error().message};
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  return Response{
      .status = 200, .content_type = "text/plain", .headers = {}, .body = std::move(text)};
}

// The count one read delivered; -1 (with the failure reported) when it failed.
std::int64_t read_count(BodyReader& body, std::span<std::uint8_t> buffer) {
  Result<std::size_t> n = body.read(buffer);
  if (!n) {
    ADD_FAILURE() << n.error().message;
    // -1 can never be a count, so the caller's comparison fails as well.
    return -1;
  }
  return static_cast<std::int64_t>(*n);
}

// Waits until the connections a test started have ended, that is until their
// threads have dropped their entries and `registry` holds `want` entries.
void wait_for_registry(const ConnectionRegistry& registry, std::size_t want) {
  // Entries leave when the connection threads drop their tickets, and those threads cannot be
  // joined from here, so the loop polls until a deadline.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (registry.size() != want) {
    // A fatal failure here ends the wait and marks the test as failed.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a connection is still open";
    std::this_thread::yield();
  }
}

// One connection answered by serve_connection on its own thread, from an
// accepted loopback socket; the client end belongs to the test. `sent_first`
// is in the server's socket before the thread starts, so a short head
// deadline cannot pass before the bytes are there.
class Served {
 public:
  // The registry has four slots, no reserve, and the follower quota the test passes; by default no
  // follower is allowed.
  Served(ServerLimits limits, Handler handler, std::string_view sent_first = {},
         std::size_t max_followers = 0)
      : registry(4, 0, max_followers),
        limits_(limits),
        handler_(std::move(handler)),
        listener_(listen_loopback()) {
    // Connects before accepting: the connection is queued on the backlog, so accept_from returns
    // without another thread.
    client = connect_to(listener_);
    UniqueFd server = accept_from(listener_);
    send_text(client, sent_first);
    // Admitted as loopback into an empty four-slot registry. The ticket then moves into the thread
    // below, which drops it when serve_connection ends.
    Result<ConnectionTicket> ticket = registry.admit(server, true);
    EXPECT_TRUE(ticket.has_value());
    // The thread captures this and reads limits_ and handler_, so the object must stay in place
    // and alive until the join. The destructor joins, and copying is deleted.
    thread_ =
        std::thread([this, server = std::move(server), ticket = std::move(*ticket)]() mutable {
          serve_connection(std::move(server), std::move(ticket), limits_, handler_);
        });
  }
  // Joining ends the connection thread, and with it the ticket, before the registry member is
  // destroyed.
  ~Served() { join(); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  void join() {
    // The joinable check lets a test join early and the destructor call join again without effect.
    if (thread_.joinable()) thread_.join();
  }

  // Public, so tests can add their own entries and check the count after the connection ends.
  ConnectionRegistry registry;
  UniqueFd client;

 private:
  ServerLimits limits_;
  Handler handler_;
  UniqueFd listener_;
  std::thread thread_;
};

// Long timeouts and a 1024-byte head limit for the ordinary cases.
constexpr ServerLimits kLimits{
    .head_timeout = 5000ms, .body_idle_timeout = 5000ms, .max_head_bytes = 1024};
// The same limits with a 100 ms head timeout, for clients that never finish their head.
constexpr ServerLimits kShortHead{
    .head_timeout = 100ms, .body_idle_timeout = 5000ms, .max_head_bytes = 1024};

// ---- Routing ----------------------------------------------------------------

TEST(HttpClassify, RoutesRefusalsAndIds) {
  using M = Method;
  using K = RouteKind;
  struct Case {
    std::string_view target;
    Method method;
    std::expected<Route, std::uint16_t> want;
  };
  // A route has an optional id and query; refused holds the status that classify answers with
  // instead.
  const auto route = [](K kind, std::string id = {}, std::string query = {}) {
    return std::expected<Route, std::uint16_t>(Route{kind, std::move(id), std::move(query)});
  };
  const auto refused = [](std::uint16_t status) {
    return std::expected<Route, std::uint16_t>(std::unexpected(status));
  };
  // Paths match exactly and case-sensitively, with no trailing slash and no absolute form. A query
  // turns every route except the session log into a 404, and a known path with the wrong method is
  // a 405. An empty segment still counts as an id. A session id is kept as sent, such as a%20b. A
  // crash bundle name is percent-decoded with hex of either case, so %2F can put a slash inside
  // its one segment; a cut or non-hex escape is a 404.
  const Case cases[] = {
      {"/", M::Get, route(K::Index)},
      {"/", M::Other, refused(405)},
      {"/api/v1/status", M::Get, route(K::Status)},
      {"/api/v1/status", M::Post, refused(405)},
      {"/api/v1/status?x=1", M::Get, refused(404)},
      {"/api/v1/version", M::Get, route(K::Version)},
      {"/api/v1/version", M::Delete, refused(405)},
      {"/api/v1/sessions", M::Get, route(K::ListSessions)},
      {"/api/v1/sessions", M::Post, route(K::CreateSession)},
      {"/api/v1/sessions", M::Delete, refused(405)},
      {"/api/v1/update/os", M::Post, route(K::StartUpdate)},
      {"/api/v1/update/os", M::Get, route(K::UpdateStatus)},
      {"/api/v1/update/other", M::Get, refused(404)},
      {"/api/v1/sessions/a%20b", M::Get, route(K::ReadSession, "a%20b")},
      {"/api/v1/sessions/7", M::Delete, route(K::DeleteSession, "7")},
      {"/api/v1/sessions/7", M::Post, refused(405)},
      {"/api/v1/sessions/", M::Get, route(K::ReadSession, "")},
      {"/api/v1/sessions/7/fwp", M::Post, route(K::SessionFwp, "7")},
      {"/api/v1/sessions/7/start", M::Post, route(K::SessionStart, "7")},
      {"/api/v1/sessions/7/stop", M::Post, route(K::SessionStop, "7")},
      {"/api/v1/sessions/7/destroy", M::Post, route(K::SessionDestroy, "7")},
      {"/api/v1/sessions//destroy", M::Post, route(K::SessionDestroy, "")},
      {"/api/v1/sessions/7/core_dump", M::Get, route(K::SessionCoreDump, "7")},
      {"/api/v1/sessions/7/core_dump", M::Post, refused(405)},
      {"/api/v1/sessions/7/start", M::Get, refused(405)},
      {"/api/v1/sessions/7/pause", M::Post, refused(404)},
      {"/api/v1/sessions/7/start/", M::Post, refused(404)},
      {"/api/v1/sessions/7/start?now", M::Post, refused(404)},
      {"/api/v1/other/7/start", M::Post, refused(404)},
      {"/api/v1/status/", M::Get, refused(404)},
      {"/api/v1", M::Get, refused(404)},
      {"/api/v1/", M::Get, refused(404)},
      {"/?", M::Get, refused(404)},
      {"/API/v1/status", M::Get, refused(404)},
      {"http://gate/api/v1/status", M::Get, refused(404)},
      {"", M::Get, refused(404)},
      // The log route is the one that reads a query.
      {"/api/v1/sessions/7/log", M::Get, route(K::SessionLog, "7")},
      {"/api/v1/sessions/7/log?tail=10&follow=1", M::Get,
       route(K::SessionLog, "7", "tail=10&follow=1")},
      {"/api/v1/sessions/7/log?a/b", M::Get, route(K::SessionLog, "7", "a/b")},
      {"/api/v1/sessions/7/log?", M::Get, route(K::SessionLog, "7")},
      {"/api/v1/sessions/7/log", M::Post, refused(405)},
      {"/api/v1/sessions/7/log/x?follow=1", M::Get, refused(404)},
      {"/api/v1/sessions/7?follow=1", M::Get, refused(404)},
      {"/api/v1/sessions?follow=1", M::Get, refused(404)},
      {"/session", M::Get, route(K::SessionPage)},
      {"/session", M::Post, refused(405)},
      {"/session?x", M::Get, refused(404)},
      {"/session/", M::Get, refused(404)},
      // The read-only routes beside them; a kept bundle's name is one segment.
      {"/api/v1/sessions/7/end", M::Get, route(K::SessionEnd, "7")},
      {"/api/v1/sessions/7/end", M::Post, refused(405)},
      {"/api/v1/board", M::Get, route(K::Board)},
      {"/api/v1/crashes", M::Get, route(K::ListCrashes)},
      {"/api/v1/crashes/core_dump_x.tar.gz", M::Get, route(K::GetCrash, "core_dump_x.tar.gz")},
      {"/api/v1/crashes/..", M::Get, route(K::GetCrash, "..")},
      // A bundle name comes percent-encoded; a session id as it is.
      {"/api/v1/crashes/core_dump_cam%201_x.tar.gz", M::Get,
       route(K::GetCrash, "core_dump_cam 1_x.tar.gz")},
      {"/api/v1/crashes/caf%C3%a9%2Fx", M::Get, route(K::GetCrash, "caf\xC3\xA9/x")},
      {"/api/v1/crashes/x%2", M::Get, refused(404)},
      {"/api/v1/crashes/x%zz", M::Get, refused(404)},
      {"/api/v1/crashes/a/b", M::Get, refused(404)},
      {"/api/v1/crashes/../sessions", M::Get, refused(404)},
      {"/api/v1/crashes/x", M::Delete, refused(405)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(classify(c.target, c.method), c.want);
  }
}

// ---- Writing responses ------------------------------------------------------

TEST(HttpServer, WritesAnInMemoryResponseByteForByte) {
  auto [server, client] = socket_pair();
  Response response{.status = 201,
                    .content_type = "application/json",
                    .headers = {{"Location", "/api/v1/sessions/3"}, {"X-Empty", ""}},
                    .body = std::string("{}\n")};
  // The body idle timeout bounds each write; the whole answer fits in the socket pair's buffer.
  ASSERT_TRUE(write_response(server.get(), response, kLimits.body_idle_timeout).has_value());
  // Closing the server end lets read_all see end of stream after the answer.
  server.reset();
  // 201 is no status the server names, so its reason is the generic one.
  EXPECT_EQ(read_all(client),
            "HTTP/1.1 201 Internal Server Error\r\nContent-Type: application/json\r\n"
            "Content-Length: 3\r\nLocation: /api/v1/sessions/3\r\nX-Empty: \r\n"
            "Connection: close\r\n\r\n{}\n");
}

TEST(HttpServer, HeaderValuesOutsidePrintableAsciiBecomeOneUnderscorePerCharacter) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  // Printable ASCII from space to tilde passes through, and every other character becomes one
  // underscore. A CR LF pair becomes two, so a value cannot start a new header line. A whole,
  // well-formed UTF-8 character becomes one. Each byte of an invalid, cut, overlong or surrogate
  // sequence becomes its own underscore.
  const Case cases[] = {
      {"printable", "a b~!", "a b~!"},
      {"line break", "a\r\nX-Evil: 1", "a__X-Evil: 1"},
      {"tab and DEL", "\tx\x7f", "_x_"},
      {"two-byte character", "caf\xc3\xa9", "caf_"},
      {"four-byte character", "\xf0\x9f\x98\x80!", "_!"},
      {"invalid byte",
       "a\xff"
       "b",
       "a_b"},
      {"cut sequence", "\xe2\x82", "__"},
      {"overlong form", "\xc0\xaf", "__"},
      {"surrogate", "\xed\xa0\x80", "___"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [server, client] = socket_pair();
    Response response{.status = 200,
                      .content_type = "text/plain",
                      .headers = {{"X-Value", c.value}},
                      .body = std::string()};
    ASSERT_TRUE(write_response(server.get(), response, kLimits.body_idle_timeout).has_value());
    server.reset();
    EXPECT_EQ(read_all(client),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nX-Value: " +
                  c.want + "\r\nConnection: close\r\n\r\n");
  }
}

TEST(HttpServer, WritesAFileBodyFromItsPositionForEveryKindOfFile) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "data", "0123456789");
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n"
      "Connection: close\r\n\r\n";

  struct Case {
    const char* name;
    std::function<UniqueFd()> open;
    std::string want_body;
  };
  // The body starts at the descriptor's current offset, not at zero. The regular file was moved to
  // offset 3, so five bytes give 34567. The pipe holds eight bytes and only the first five are
  // sent.
  const Case cases[] = {
      {"regular file (sendfile)",
       [&] {
         UniqueFd f(::open((dir.path() / "data").c_str(), O_RDONLY | O_CLOEXEC));
         EXPECT_EQ(::lseek(f.get(), 3, SEEK_SET), 3);
         return f;
       },
       "34567"},
      {"pipe (splice)",
       [] {
         int p[2];
         EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
         UniqueFd writer(p[1]);
         // The write end closes when writer leaves this scope, so the pipe holds exactly these
         // eight bytes.
         EXPECT_EQ(::write(writer.get(), "abcdefgh", 8), 8);
         return UniqueFd(p[0]);
       },
       "abcde"},
      {"character device (copy)",
       [] { return UniqueFd(::open("/dev/zero", O_RDONLY | O_CLOEXEC)); }, std::string(5, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [server, client] = socket_pair();
    Response response{.status = 200,
                      .content_type = "application/octet-stream",
                      .headers = {},
                      .body = FileBody{.file = c.open(), .length = 5}};
    ASSERT_TRUE(write_response(server.get(), response, kLimits.body_idle_timeout).has_value());
    // After the write, the response's FileBody no longer holds a valid descriptor.
    EXPECT_FALSE(std::get<FileBody>(response.body).file.valid()) << "the file stays open";
    server.reset();
    EXPECT_EQ(read_all(client), head + c.want_body);
  }
}

// A body of unknown length is chunked, so that the peer can tell the writer's
// end from any other close: only a writer that succeeds gets the last chunk. A
// requester of HTTP/1.0 cannot read chunks and gets the bytes up to the close.
TEST(HttpServer, StreamWithoutLengthIsChunkedAndEndsWithTheLastChunkOnlyOnSuccess) {
  const std::string head_chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  const std::string head_plain =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
  const std::string sixteen(16, 'x');
  struct Case {
    const char* name;
    bool succeeds;
    bool http10;
    std::string want;
  };
  // Chunk sizes are written in hex: three bytes give 3 and sixteen give 10. The empty send adds no
  // chunk, since a zero-size chunk would end the body. A failed writer leaves off the final 0
  // chunk. HTTP/1.0 gets neither Transfer-Encoding nor chunk framing, so success and failure look
  // the same on the wire.
  const Case cases[] = {
      {"ended", true, false, head_chunked + "3\r\nab\n\r\n10\r\n" + sixteen + "\r\n0\r\n\r\n"},
      {"failed", false, false, head_chunked + "3\r\nab\n\r\n10\r\n" + sixteen + "\r\n"},
      {"HTTP/1.0, ended", true, true, head_plain + "ab\n" + sixteen},
      {"HTTP/1.0, failed", false, true, head_plain + "ab\n" + sixteen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [server, client] = socket_pair();
    Response response{
        .status = 200,
        .content_type = "text/plain",
        .headers = {},
        .body = StreamBody{.length = std::nullopt, .write = [&](StreamOut& out) -> Status {
                             for (std::string_view part : {"ab\n", "", sixteen.c_str()}) {
                               if (Status s = out.send(part); !s) return s;
                             }
                             if (c.succeeds) return {};
                             return std::unexpected(make_error(ErrorCode::Io, "the source broke"));
                           }}};
    // The last argument selects the HTTP/1.0 form of the answer.
    const Status written = write_response(server.get(), response, 1000ms, c.http10);
    // write_response passes on the writer's own failure.
    EXPECT_EQ(written.has_value(), c.succeeds);
    server.reset();
    EXPECT_EQ(read_all(client), c.want);
  }
}

// A follower is counted before its writer runs: over the quota it gets 503 and
// its writer never runs (nothing of what a follower holds is taken); within
// it, its socket has keepalive and no Nagle delay.
TEST(HttpServer, FollowerIsRefusedOverItsQuotaAndKeptAliveWithinIt) {
  // A quota of 0 refuses this follower; a quota of 1 admits it, since it is the only connection in
  // the registry.
  for (std::size_t quota : {0u, 1u}) {
    SCOPED_TRACE(quota);
    std::atomic<bool> ran{false};
    std::atomic<int> nodelay{-1};
    std::atomic<int> keepalive{-1};
    // The writer records whether it ran and which socket options it found. These are atomics
    // because the writer runs on the connection thread.
    Handler follow = [&](const Route&, const Request&, BodyReader&) {
      return Response{.status = 200,
                      .content_type = "text/plain",
                      .headers = {},
                      .body = StreamBody{
                          .length = std::nullopt,
                          .write = [&](StreamOut& out) -> Status {
                            ran = true;
                            int on = 0;
                            socklen_t len = sizeof on;
                            (void)::getsockopt(out.socket(), IPPROTO_TCP, TCP_NODELAY, &on, &len);
                            nodelay = on;
                            (void)::getsockopt(out.socket(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
                            keepalive = on;
                            return out.send("line\n");
                          },
                          .follower = true}};
    };
    Served served(kLimits, follow, "GET /api/v1/status HTTP/1.1\r\n\r\n", quota);
    const std::string got = read_all(served.client);
    // The join makes the thread's stores finished before the checks below read them.
    served.join();
    if (quota == 0) {
      // The follower is refused before its writer runs: the client gets the 503 page, and ran
      // stays false.
      EXPECT_EQ(got, page(503, "Service Unavailable"));
      EXPECT_FALSE(ran);
    } else {
      EXPECT_EQ(got,
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                "Connection: close\r\n\r\n5\r\nline\n\r\n0\r\n\r\n");
      EXPECT_EQ(nodelay, 1);
      EXPECT_EQ(keepalive, 1);
    }
  }
}

TEST(HttpServer, FileShorterThanAnnouncedFailsTheWrite) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "short", "abc");
  auto [server, client] = socket_pair();
  Response response{
      .status = 200,
      .content_type = "application/octet-stream",
      .headers = {},
      .body = FileBody{.file = UniqueFd(::open((dir.path() / "short").c_str(), O_RDONLY)),
                       .length = 10}};
  const Status written = write_response(server.get(), response, kLimits.body_idle_timeout);
  ASSERT_FALSE(written.has_value());
  // The head went out before the shortfall was found. The client gets Content-Length 10, three
  // bytes, then end of stream, which shows the body was cut.
  EXPECT_EQ(written.error().message, "the file is shorter than its announced length");
  server.reset();
  EXPECT_EQ(read_all(client),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 10\r\n"
            "Connection: close\r\n\r\nabc");
}

TEST(HttpServer, PeerThatStopsReadingFailsEveryKindOfAnswerWithinTheSendTimeout) {
  // Far more than a socket buffer holds, so that the writes must wait for
  // room the peer never makes.
  constexpr std::size_t kBig = 8 << 20;
  testing::TempDir dir;
  testing::write_file(dir.path() / "big", std::string(kBig, 'f'));
  struct Case {
    const char* name;
    std::function<ResponseBody()> body;
  };
  const Case cases[] = {
      {"in memory", [&] { return ResponseBody(std::string(kBig, 'm')); }},
      {"regular file (sendfile)",
       [&] {
         return ResponseBody(
             FileBody{.file = UniqueFd(::open((dir.path() / "big").c_str(), O_RDONLY | O_CLOEXEC)),
                      .length = kBig});
       }},
      {"character device (copy)",
       [&] {
         return ResponseBody(
             FileBody{.file = UniqueFd(::open("/dev/zero", O_RDONLY | O_CLOEXEC)), .length = kBig});
       }},
      {"stream writer's own sends",
       [&] {
         return ResponseBody(StreamBody{
             .length = kBig, .write = [&](StreamOut& out) -> Status {
               // One raw send of the whole 8 MiB waits on a full buffer. Whether it fails or stops
               // short when the timeout passes, the writer reports failure.
               const std::string chunk(kBig, 's');
               if (::send(out.socket(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
                 return std::unexpected(os_error_reason(errno));
               }
               return std::unexpected(make_error(ErrorCode::Io, "the send returned short"));
             }});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [server, client] = socket_pair();
    Response response{
        .status = 200, .content_type = "application/octet-stream", .headers = {}, .body = c.body()};
    // Each stalled write is bounded at 50 ms, and the client end is never read.
    EXPECT_FALSE(write_response(server.get(), response, 50ms).has_value());
  }
}

// ---- Body -------------------------------------------------------------------

TEST(HttpServer, BodyReaderServesBufferedBytesThenTheSocketUpToContentLength) {
  auto [server, client] = socket_pair();
  send_text(client, "defghNEXT");
  // Three bytes were already read with the head and the Content-Length is 8, so five bytes remain
  // in the socket.
  BodyReader body(server.get(), "abc", 8);
  EXPECT_FALSE(body.arrived());
  EXPECT_EQ(body.unreceived(), 5u);

  std::string got;
  // A two-byte buffer forces several reads that span the buffered bytes and the socket.
  std::array<std::uint8_t, 2> small;
  for (;;) {
    Result<std::size_t> n = body.read(small);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(small.data()), *n);
  }
  EXPECT_EQ(got, "abcdefgh");
  EXPECT_EQ(body.remaining_for_test(), 0u);
  // The bytes after the announced body stay in the socket.
  EXPECT_EQ(read_exactly(server, 4), "NEXT");
}

TEST(HttpServer, BodyReaderWithoutContentLengthIsEmpty) {
  // Descriptor -1, no buffered bytes and length 0: the body is complete at once and the socket is
  // never touched.
  BodyReader body(-1, "", 0);
  std::array<std::uint8_t, 8> buffer;
  EXPECT_TRUE(body.arrived());
  EXPECT_EQ(read_count(body, buffer), 0);
}

TEST(HttpServer, BodyReaderFailuresName) {
  std::array<std::uint8_t, 16> buffer;
  {
    SCOPED_TRACE("the peer closes early");
    auto [server, client] = socket_pair();
    send_text(client, "ab");
    // The client closes after sending two of the five bytes, so the first read returns them and
    // the next one fails.
    client.reset();
    BodyReader body(server.get(), "", 5);
    ASSERT_EQ(read_count(body, buffer), 2);
    const Result<std::size_t> n = body.read(buffer);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message, "the client closed the connection before the end of the body");
  }
  {
    SCOPED_TRACE("the peer stops sending");
    auto [server, client] = socket_pair();
    const timeval tv{.tv_sec = 0, .tv_usec = 20000};
    // A 20 ms receive timeout on the server end makes the wait for the last four bytes time out.
    ASSERT_EQ(::setsockopt(server.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    BodyReader body(server.get(), "x", 5);
    ASSERT_EQ(read_count(body, buffer), 1);
    const Result<std::size_t> n = body.read(buffer);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().code, ErrorCode::Timeout);
    EXPECT_EQ(n.error().message, "the client stopped sending the body");
  }
}

// ---- The connection procedure ------------------------------------------------

TEST(HttpServer, ConnectionAnswersOrClosesByTheHead) {
  struct Case {
    const char* name;
    ServerLimits limits;
    std::string request;
    std::string want;
  };
  // The request line is 16 bytes, the header name with its colon and space 7, and the CR LF 2. So
  // 999 pad bytes make the head exactly 1024 bytes, without the blank line that would end it.
  const std::string at_limit = "GET / HTTP/1.1\r\nX-Pad: " + std::string(1024 - 25, 'p') + "\r\n";
  ASSERT_EQ(at_limit.size(), 1024u);
  // A silent client is closed without a word, and a partial head gets 408. Transfer-Encoding is
  // refused with 411 even when a Content-Length is present. Two different Content-Length values
  // give 400, while equal ones are accepted. 1073741825 is one byte over 1 GiB, so it gets 413. In
  // the HTTP/1.0 row, only the first two bytes of hello reach the handler.
  const Case cases[] = {
      {"silent client is closed without an answer", kShortHead, "", ""},
      {"half a request line is 408", kShortHead, "GET /api/v1/sta",
       "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\nContent-Length: 51\r\n"
       "Connection: close\r\n\r\n{\"message\": \"The request did not arrive in time.\"}\n"},
      {"head of max bytes without its blank line is 431", kLimits, at_limit,
       page(431, "Request Header Fields Too Large")},
      {"transfer-encoding is 411 despite a content-length", kLimits,
       "POST /api/v1/sessions HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       page(411, "Length Required")},
      {"conflicting content-length is 400", kLimits,
       "POST /api/v1/sessions HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       page(400, "Bad Request")},
      {"repeated equal content-length is accepted", kLimits,
       "POST /api/v1/sessions HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       ok_text("hello")},
      {"body beyond content-length is not the body", kLimits,
       "POST /api/v1/sessions HTTP/1.0\r\nContent-Length: 2\r\n\r\nhello", ok_text("he")},
      {"query string is 404", kLimits, "GET /api/v1/status?x HTTP/1.1\r\n\r\n",
       page(404, "Not Found")},
      {"wrong method is 405", kLimits, "PUT / HTTP/1.1\r\n\r\n", page(405, "Method Not Allowed")},
      {"content-length above 1 GiB is 413", kLimits,
       "POST /api/v1/sessions HTTP/1.1\r\nContent-Length: 1073741825\r\n\r\n",
       page(413, "Payload Too Large")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served(c.limits, echo_handler, c.request);
    EXPECT_EQ(read_all(served.client), c.want);
    served.join();
    EXPECT_EQ(served.registry.size(), 0u) << "the entry outlives its connection";
  }
}

TEST(HttpServer, ClientClosingDuringTheHeadGetsNoAnswer) {
  Served served(kLimits, echo_handler);
  // Sends half a request line, then shuts the client's write side, so the server reads end of
  // stream in the middle of the head.
  send_text(served.client, "GET / HT");
  ASSERT_EQ(::shutdown(served.client.get(), SHUT_WR), 0);
  EXPECT_EQ(read_all(served.client), "");
}

TEST(HttpServer, EvictedConnectionClosesWithoutAnAnswer) {
  Served served(kLimits, echo_handler);
  // Filling the registry (four slots) with busy newcomers evicts the one idle
  // connection, the served one.
  ConnectionRegistry& registry = served.registry;
  std::vector<ConnectionTicket> held;
  std::vector<UniqueFd> sockets;
  // Each newcomer is marked busy at once. When the fourth arrives, the four slots are full and the
  // only idle entry is the served connection, which has sent nothing.
  for (int i = 0; i < 4; ++i) {
    auto [a, b] = socket_pair();
    Result<ConnectionTicket> ticket = registry.admit(a, true);
    ASSERT_TRUE(ticket.has_value());
    ASSERT_TRUE(ticket->mark_busy());
    held.push_back(std::move(*ticket));
    sockets.push_back(std::move(a));
  }
  // The served thread sees its socket shut down and ends without writing anything.
  EXPECT_EQ(read_all(served.client), "");
  served.join();
  // Only the four held tickets remain.
  EXPECT_EQ(registry.size(), 4u);
}

TEST(HttpServer, ExpectContinueGetsTheInterimLineOnlyOnAKnownRouteAwaitingItsBody) {
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  {
    SCOPED_TRACE("body not sent yet");
    Served served(kLimits, echo_handler);
    // Expect is matched without regard to case, as 100-Continue shows.
    send_text(
        served.client,
        "POST /api/v1/sessions HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n");
    // The interim line arrives before the body is sent; the final answer comes after the body.
    EXPECT_EQ(read_exactly(served.client, kContinue.size()), kContinue);
    send_text(served.client, "hello");
    EXPECT_EQ(read_all(served.client), ok_text("hello"));
  }
  {
    SCOPED_TRACE("body sent with the head");
    Served served(kLimits, echo_handler);
    // The body is already buffered with the head, so no interim line comes before the answer.
    send_text(served.client,
              "POST /api/v1/sessions HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"
              "hello");
    EXPECT_EQ(read_all(served.client), ok_text("hello"));
  }
  {
    SCOPED_TRACE("unknown path");
    Served served(kLimits, echo_handler);
    send_text(served.client,
              "POST /api/v2/x HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // Without the interim line the client gives up on its body.
    ASSERT_EQ(::shutdown(served.client.get(), SHUT_WR), 0);
    // The 404 is decided from the head alone, and no interim line comes before it.
    EXPECT_EQ(read_all(served.client), page(404, "Not Found"));
  }
}

TEST(HttpServer, LogsEveryAnswerAndAnswersAThrowingHandlerWith500) {
  testing::LevelGuard level(log::Level::Debug);
  const Handler handler = [](const Route& route, const Request& request, BodyReader& body) {
    // The version route throws; every other route echoes its body.
    if (route.kind == RouteKind::Version) throw std::runtime_error("broken");
    return echo_handler(route, request, body);
  };
  struct Case {
    std::string request;
    std::string want;
    std::vector<std::string> lines;
  };
  // Every answer logs one debug line with the method, the target as sent (query and escapes
  // included) and the status. PATCH shows up as Other. A throw adds an error-level line before the
  // debug line of the 500.
  const Case cases[] = {
      {"GET /api/v1/version HTTP/1.1\r\n\r\n",
       page(500, "Internal Server Error"),
       {"<3>vantic_gate::http::conn: a handler panicked on Get /api/v1/version",
        "<7>vantic_gate::http::conn: Get /api/v1/version -> 500"}},
      {"GET /api/v1/status HTTP/1.1\r\n\r\n",
       ok_text(""),
       {"<7>vantic_gate::http::conn: Get /api/v1/status -> 200"}},
      {"DELETE /nowhere?a=%20 HTTP/1.1\r\n\r\n",
       page(404, "Not Found"),
       {"<7>vantic_gate::http::conn: Delete /nowhere?a=%20 -> 404"}},
      {"PATCH / HTTP/1.1\r\n\r\n",
       page(405, "Method Not Allowed"),
       {"<7>vantic_gate::http::conn: Other / -> 405"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ::testing::internal::CaptureStderr();
    std::string answer;
    {
      Served served(kLimits, handler);
      send_text(served.client, c.request);
      answer = read_all(served.client);
    }
    const std::vector<std::string> lines =
        testing::split_lines(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(answer, c.want);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(HttpServer, UndeliveredFileResponseIsLoggedAndTheConnectionClosedShort) {
  testing::LevelGuard level(log::Level::Debug);
  testing::TempDir dir;
  testing::write_file(dir.path() / "shrunk", "abc");
  const std::string path = (dir.path() / "shrunk").string();
  const Handler handler = [&](const Route&, const Request&, BodyReader&) {
    // Announces nine bytes for a file that holds three.
    return Response{
        .status = 200,
        .content_type = "application/octet-stream",
        .headers = {},
        .body = FileBody{.file = UniqueFd(::open(path.c_str(), O_RDONLY)), .length = 9}};
  };
  ::testing::internal::CaptureStderr();
  std::string answer;
  {
    Served served(kLimits, handler);
    send_text(served.client, "GET /api/v1/sessions/1/core_dump HTTP/1.1\r\n\r\n");
    answer = read_all(served.client);
  }
  const std::vector<std::string> lines =
      testing::split_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\nabc");
  // The answer line is logged first, and the failure follows once the write stops short.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<7>vantic_gate::http::conn: Get /api/v1/sessions/1/core_dump -> 200",
                       "<7>vantic_gate::http::conn: response not delivered: the file is shorter "
                       "than its announced length"}));
}

TEST(HttpServer, UnreadBodyIsDrainedSoThePeerReadsTheAnswer) {
  // The handler answers without reading; megabytes of body are still on their
  // way. Closing under unread bytes would reset the connection and throw away
  // whatever of the (large) answer is still queued for sending.
  constexpr std::size_t kBody = 8 << 20;
  // A 4 MiB answer is larger than the socket buffers, so writing it requires the client to read.
  const std::string answer(4 << 20, 'a');
  const Handler handler = [&](const Route&, const Request&, BodyReader&) {
    return Response{.status = 200, .content_type = "text/plain", .headers = {}, .body = answer};
  };
  Served served(kLimits, handler);
  // The request goes out from a second thread because this thread must read the answer at the same
  // time. Otherwise both ends would stall on full buffers.
  std::thread sender([&] {
    send_text(served.client, "POST /api/v1/sessions HTTP/1.1\r\nContent-Length: " +
                                 std::to_string(kBody) + "\r\n\r\n");
    send_text(served.client, std::string(kBody, 'b'));
  });
  const std::string got = read_all(served.client);
  sender.join();
  EXPECT_EQ(got.size(), ok_text(answer).size());
  // EXPECT_TRUE on the equality keeps a failure from printing megabytes of text; the size check
  // above shows how far the answer got.
  EXPECT_TRUE(got == ok_text(answer));
}

TEST(HttpServer, PeerThatStopsReadingTheAnswerEndsTheConnectionAfterTheBodyIdleTimeout) {
  testing::LevelGuard level(log::Level::Debug);
  const Handler handler = [](const Route&, const Request&, BodyReader&) {
    return Response{.status = 200,
                    .content_type = "text/plain",
                    .headers = {},
                    .body = std::string(8 << 20, 'a')};
  };
  // A 100 ms limit for each stalled write of the 8 MiB answer.
  constexpr ServerLimits kShortSend{
      .head_timeout = 5000ms, .body_idle_timeout = 100ms, .max_head_bytes = 1024};
  ::testing::internal::CaptureStderr();
  {
    Served served(kShortSend, handler, "GET / HTTP/1.1\r\n\r\n");
    // The join returns once a write has waited past the idle timeout and the thread has given up.
    served.join();  // the client reads nothing
    EXPECT_EQ(served.registry.size(), 0u);
  }
  EXPECT_EQ(testing::split_lines(::testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{
                "<7>vantic_gate::http::conn: Get / -> 200",
                "<7>vantic_gate::http::conn: response not delivered: the client stopped reading"}));
}

// ---- Admission through the accept loop ---------------------------------------

// What one accepting thread shares with its connection threads. Leaked on
// purpose: an evicted connection's thread still drops its ticket after its
// peer has seen the end of the stream.
struct Listener {
  ConnectionRegistry* registry;
  ServerLimits limits = kLimits;
  Handler handler = echo_handler;
  UniqueFd socket = listen_loopback();

  Listener(std::size_t max, std::size_t reserve) : registry(new ConnectionRegistry(max, reserve)) {}

  // Connects a client and lets the server accept it.
  UniqueFd connect() {
    UniqueFd client = connect_to(socket);
    // accept_connection waits for this client on the listening socket, admits or refuses it, and
    // returns; the answer comes from the thread it starts.
    accept_connection(socket, *registry, limits, handler);
    return client;
  }
};

// Kept reachable for the rest of the process, so that leak checking does not
// count listeners whose connections all ended.
Listener& new_listener(std::size_t max, std::size_t reserve) {
  static auto* listeners = new std::vector<Listener*>;
  listeners->push_back(new Listener(max, reserve));
  return *listeners->back();
}

// What a non-blocking read on `fd` sees: "eof", "open" or "data".
std::string read_state(const UniqueFd& fd) {
  char byte = 0;
  // MSG_PEEK leaves any byte in the socket for a later read.
  const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  if (n == 0) return "eof";
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "open";
  return n > 0 ? "data" : std::string("error ") + std::strerror(errno);
}

TEST(HttpServer, AcceptedConnectionIsAnsweredOnItsOwnThread) {
  Listener& listener = new_listener(4, 0);
  UniqueFd client = listener.connect();
  send_text(client, "POST /api/v1/sessions/x/start HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(read_all(client), ok_text("hi"));
  // The entry leaves only when the connection thread ends, after the client has read the answer.
  wait_for_registry(*listener.registry, 0u);
}

TEST(HttpServer, FullListenerEvictsTheOldestIdleConnection) {
  // Every test peer is on loopback: one slot plus one of reserve.
  Listener& listener = new_listener(1, 1);
  UniqueFd oldest = listener.connect();
  UniqueFd second = listener.connect();
  // The two slots open to loopback peers are both taken by idle connections, so this third
  // connection evicts the oldest.
  UniqueFd newcomer = listener.connect();

  // The oldest connection is closed without an answer.
  EXPECT_EQ(read_all(oldest), "");
  EXPECT_EQ(read_state(second), "open");
  send_text(newcomer, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_all(newcomer), ok_text(""));
  // Closing the second connection lets its thread end, so the registry empties.
  second.reset();
  wait_for_registry(*listener.registry, 0u);
}

TEST(HttpServer, BusyListenerAnswers503AndLoopbackUsesTheReserve) {
  struct Case {
    const char* name;
    std::size_t reserve;
    bool admitted;
    std::string want;
  };
  const Case cases[] = {
      {"no reserve left", 0, false, page(503, "Service Unavailable")},
      {"the reserve admits a loopback peer", 1, true, ok_text("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener& listener = new_listener(1, c.reserve);
    // A remote connection being answered holds the only ordinary slot.
    auto [remote, remote_peer] = socket_pair();
    Result<ConnectionTicket> busy = listener.registry->admit(remote, false);
    ASSERT_TRUE(busy.has_value());
    // Marked busy, so the newcomer cannot evict it.
    ASSERT_TRUE(busy->mark_busy());

    UniqueFd client = listener.connect();
    // A refused peer is answered at once; a request sent after that would
    // meet a closed socket and reset the connection under the answer.
    if (c.admitted) send_text(client, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_all(client), c.want);
    // The busy ticket held by the test keeps one entry after the client's thread ends.
    wait_for_registry(*listener.registry, 1u);
  }
}

TEST(HttpServer, NonIpPeerIsClosedAndReportedAsAnAcceptFailure) {
  testing::TempDir dir;
  const std::string path = dir.sub("sock");
  UniqueFd unix_listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(unix_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(unix_listener.get(), 4), 0);
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  guard(client);

  ConnectionRegistry registry(4, 0);
  ::testing::internal::CaptureStderr();
  // The Unix peer has no IP address. accept_connection logs the failure as a warning and closes
  // the accepted socket without admitting it.
  accept_connection(unix_listener, registry, kLimits, echo_handler);
  const std::vector<std::string> lines =
      testing::split_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "<4>vantic_gate::http: http accept failed: Invalid argument (os error 22)"}));
  // The client sees end of stream and no answer.
  EXPECT_EQ(read_all(client), "");
  EXPECT_EQ(registry.size(), 0u);
}

// ---- Listeners ---------------------------------------------------------------

TEST(HttpServer, BindListenerListensCloseOnExecAndSaysWhere) {
  testing::LevelGuard level(log::Level::Info);
  ::testing::internal::CaptureStderr();
  // Port 0 is logged as given, not as the port the kernel chose.
  const UniqueFd listener = bind_listener("http version listener", "127.0.0.1", 0);
  const std::vector<std::string> lines =
      testing::split_lines(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(listener.valid());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<6>vantic_gate::sys: http version listener listening on 127.0.0.1:0"}));
  int listening = 0;
  socklen_t len = sizeof listening;
  // SO_ACCEPTCONN confirms that the socket is listening, not just bound.
  ASSERT_EQ(::getsockopt(listener.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
  EXPECT_EQ(listening, 1);
  EXPECT_NE(::fcntl(listener.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(HttpServer, VersionListenerIsNeededUnlessTheMainOneCoversIt) {
  struct Case {
    std::string_view host;
    std::uint16_t port;
    bool want;
  };
  const Case cases[] = {
      {"0.0.0.0", 11492, false},  {"::", 11492, false},       {"127.0.0.1", 11492, false},
      {"127.0.0.1", 11491, true}, {"192.0.2.1", 11492, true}, {"::1", 11492, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    EXPECT_EQ(version_listener_needed(c.host, c.port), c.want);
  }
}

}  // namespace
}  // namespace gate::http
