// The gate's HTTP/1.1 server: one accepting thread per listening socket and
// one `http-conn` thread per connection, each connection carrying exactly one
// request and one response. The server reads and checks the head, classifies
// the target into a Route, lends the Request and a BodyReader to the
// listener's handler, writes the handler's Response and closes. Every phase is
// bounded by a timeout; admission is bounded by the listener's
// ConnectionRegistry. Logs under vantic_gate::http, vantic_gate::http::conn
// and vantic_gate::sys.
//
// Threads: `serve` runs on the listener's accepting thread for the life of the
// daemon; a connection's Request, BodyReader and Response belong to its own
// connection thread. Handlers run concurrently on connection threads and share
// only what their owners synchronise.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "http/head.h"
#include "http/multipart.h"
#include "http/registry.h"

namespace gate::http {

// ---- Routes ----------------------------------------------------------------

// One route per path and method: the route table in server.cc is the only
// place that knows which methods a path takes, so a handler never checks the
// method again.
enum class RouteKind : std::uint8_t {
  Index,            // GET /
  Status,           // GET /api/v1/status
  Version,          // GET /api/v1/version
  ListSessions,     // GET /api/v1/sessions
  CreateSession,    // POST /api/v1/sessions
  ReadSession,      // GET /api/v1/sessions/{id}
  DeleteSession,    // DELETE /api/v1/sessions/{id}
  SessionFwp,       // POST /api/v1/sessions/{id}/fwp
  SessionStart,     // POST /api/v1/sessions/{id}/start
  SessionStop,      // POST /api/v1/sessions/{id}/stop
  SessionDestroy,   // POST /api/v1/sessions/{id}/destroy
  SessionCoreDump,  // GET /api/v1/sessions/{id}/core_dump
  UpdateStatus,     // GET /api/v1/update/os
  StartUpdate,      // POST /api/v1/update/os
  SessionLog,       // GET /api/v1/sessions/{id}/log, the one route that takes a query
  SessionPage,      // GET /session
  SessionEnd,       // GET /api/v1/sessions/{id}/end
  Board,            // GET /api/v1/board
  ListCrashes,      // GET /api/v1/crashes
  GetCrash,         // GET /api/v1/crashes/{id}, the id being a kept bundle's name
};

// A classified request target. `id` is the session path segment as received
// (not decoded, possibly empty), or a kept bundle's name percent-decoded;
// empty for the routes without one. `query` is
// the text after the first "?", which only the log route takes.
struct Route {
  RouteKind kind = RouteKind::Index;
  std::string id;
  std::string query = {};

  bool operator==(const Route&) const = default;
};

// The route of a request target and method, or the status that refuses it:
// 404 for an unknown path (a query string included, except on the log route)
// and for a bundle name with a "%" not followed by two hex digits, 405 for a
// known path with a method it does not take.
[[nodiscard]] std::expected<Route, std::uint16_t> classify(std::string_view target, Method method);

// ---- Request and body --------------------------------------------------------

// The parsed head, owned by the connection thread and lent to the handler.
struct Request {
  std::optional<std::uint64_t> content_length;
  std::string path;                         // the request target exactly as received
  std::optional<std::string> content_type;  // the first Content-Type, trimmed
  bool expect_continue = false;
  Method method = Method::Other;
};

// The request body as a byte stream: the bytes that arrived with the head
// first, then the socket, never more than the announced Content-Length in
// total. Belongs to its connection thread.
class BodyReader final : public BodySource {
 public:
  // `buffered` holds the body bytes that came with the head (already cut at
  // the announced length); `socket` may be -1 when they are the whole body.
  BodyReader(int socket, std::string buffered, std::uint64_t content_length);

  // Fills a prefix of `buffer` and returns its length; 0 at the end of the
  // announced body. Fails with Timeout "the client stopped sending the body"
  // when the socket's read timeout passes, with "the client closed the
  // connection before the end of the body" when the peer closes early, or
  // with the socket's error.
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

  // Body bytes announced and not yet delivered.
  [[nodiscard]] std::uint64_t remaining_for_test() const { return remaining_; }
  // Whether every announced byte has arrived (delivered or buffered).
  [[nodiscard]] bool arrived() const;
  // Body bytes announced and neither delivered nor buffered: still on their
  // way through the socket.
  [[nodiscard]] std::uint64_t unreceived() const;

 private:
  int socket_;
  std::string buffered_;
  std::size_t position_ = 0;  // in buffered_
  std::uint64_t remaining_;
};

// ---- Response ----------------------------------------------------------------

// An open file sent from its current position; `length` is announced as the
// Content-Length and is the most that is sent.
struct FileBody {
  UniqueFd file;
  std::uint64_t length = 0;
};

// Where a stream body's writer sends its bytes, on the connection's thread.
// A body with a length goes to the socket as it is. A body without one goes
// out in the chunked transfer coding: each send is one chunk, and the last
// chunk, which tells the peer that the body is complete, is sent by the server
// only when the writer returns success. Every other end of the writer closes
// the connection without it, so the peer can tell a whole body from a cut one.
// A requester of HTTP/1.0 cannot read chunks; its body ends with the close.
class StreamOut {
 public:
  StreamOut(int socket, bool chunked) : socket_(socket), chunked_(chunked) {}

  // The connection's socket, for waiting on it (poll); bytes go through send.
  [[nodiscard]] int socket() const { return socket_; }
  // Sends all of `bytes` (one chunk when chunked; nothing for an empty view).
  // Fails with the socket's error, or with Timeout when the peer has left no
  // room for the socket's write timeout.
  [[nodiscard]] Status send(std::string_view bytes);
  // The last chunk, when chunked; nothing otherwise.
  [[nodiscard]] Status finish();

 private:
  int socket_;
  bool chunked_;
};

// A body the handler writes itself, through a StreamOut, on the connection's
// thread. With a length, the writer must send exactly that many bytes; without
// one, the head has no Content-Length (see StreamOut). The socket has the
// connection's write timeout when the writer gets it, so a peer that stops
// reading fails the writer's sends.
struct StreamBody {
  std::optional<std::uint64_t> length;
  std::function<Status(StreamOut& out)> write;
  // The writer holds the connection for as long as its source grows (a log
  // follower): the connection counts against the listener's follower quota,
  // is the first to be evicted when the listener is full, and gets TCP
  // keepalive and TCP_NODELAY. Refused with 503 when the quota is full, before
  // the writer runs.
  bool follower = false;
};

using ResponseBody = std::variant<std::string, FileBody, StreamBody>;

struct Response {
  std::uint16_t status = 200;
  std::string content_type;
  // Written in order after Content-Length; characters outside printable
  // ASCII in a value are written as "_".
  std::vector<std::pair<std::string, std::string>> headers;
  ResponseBody body;
};

// A response carrying a page of the server (error_page of registry.h).
[[nodiscard]] Response page_response(ErrorPage page);

// The server's own page for a status it answers itself.
[[nodiscard]] Response server_error_response(std::uint16_t status);

// A JSON body (already encoded, with its line feed) as application/json.
[[nodiscard]] Response json_response(std::uint16_t status, std::string body);

// Called on the connection's thread; may read the body fully, partly or not
// at all. An exception escaping it is answered with the 500 page.
using Handler = std::function<Response(const Route&, const Request&, BodyReader&)>;

// Writes `response` to `socket` with "Connection: close". An in-memory body
// goes out with its head in one write; a file body is copied by the kernel
// (sendfile, or splice from a pipe, else through a small buffer) and fails
// with "the file is shorter than its announced length" when it ends early; a
// stream body is handed a StreamOut after the head, with `send_timeout` as the
// socket's write timeout; one without a length is chunked unless `http10` (the
// request was HTTP/1.0). Fails with Timeout "the client stopped reading" when
// the peer leaves no room for `send_timeout`.
[[nodiscard]] Status write_response(int socket, Response& response,
                                    std::chrono::milliseconds send_timeout, bool http10 = false);

// ---- Serving -----------------------------------------------------------------

// The limits of every connection of a listener (from the configuration).
struct ServerLimits {
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds body_idle_timeout{10000};
  std::size_t max_head_bytes = kDefaultMaxHeadBytes;
};

// The address of the version listener; the port is the versionPort setting,
// whose default this is.
inline constexpr std::string_view kVersionHost = "127.0.0.1";
inline constexpr std::uint16_t kVersionPort = 11492;

// Whether the version listener is needed beside a main listener on this host
// and port (it is not when the main listener already covers 127.0.0.1 on the
// version port).
[[nodiscard]] bool version_listener_needed(std::string_view host, std::uint16_t port,
                                           std::uint16_t version_port = kVersionPort);

// Binds a close-on-exec TCP listener (address reuse, backlog 128) to an IPv4
// or IPv6 address text and port, retrying every second for as long as it
// fails; logs each failure at WARN on failures 0, 30, 60, ..., and the bound
// address once bound.
[[nodiscard]] UniqueFd bind_listener(std::string_view name, std::string_view host,
                                     std::uint16_t port);

// The accept loop of one listener: admits each connection through `registry`
// (503 when it is full) and answers it on its own `http-conn` thread. Never
// returns. `registry` and `handler` must live as long as the process.
[[noreturn]] void serve(UniqueFd listener, ConnectionRegistry& registry, const ServerLimits& limits,
                        Handler handler);

// One turn of the accept loop: accepts one connection and admits it (503 when
// `registry` is full) and starts its `http-conn` thread, or logs the accept
// failure and pauses 100 ms. `registry`, `limits` and `handler` must outlive
// every connection thread it starts.
void accept_connection(const UniqueFd& listener, ConnectionRegistry& registry,
                       const ServerLimits& limits, const Handler& handler);

// One connection, from the head to the close, on the calling thread: the
// connection procedure every `http-conn` thread runs. `ticket` is its entry
// in the registry.
void serve_connection(UniqueFd socket, ConnectionTicket ticket, const ServerLimits& limits,
                      const Handler& handler);

}  // namespace gate::http
