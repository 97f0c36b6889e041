// The host tool's side of the wire: the gate's address, a small blocking HTTP
// client (one request per connection, bodies delimited by Content-Length, by
// chunked transfer coding or by the close, multipart uploads streamed from a
// file) and the discovery query. Whatever the gate sends is checked before it
// is used: the head and the bodies held in memory have size limits, every read
// has a time limit, and an answer has a deadline. Single-threaded; a SIGINT
// interrupts a blocked read, and the caller decides whether the read goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/datagram.h"

namespace gate::host {

// A gate's HTTP address: "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT", each
// also as a URL "http://...", with or without a final "/".
struct Endpoint {
  std::string host;
  std::uint16_t port = proto::kDefaultHttpPort;

  // "host:port", with brackets around an IPv6 address.
  [[nodiscard]] std::string text() const;
};

[[nodiscard]] std::optional<Endpoint> parse_endpoint(std::string_view text);

enum class Failure : std::uint8_t {
  Unreachable,  // no connection could be made, or the gate stopped answering
  CutShort,     // the connection ended before the answer's marked end
  Interrupted,  // the caller gave up on a read that SIGINT interrupted
  Local,        // a local file could not be read or written
  BadAnswer,    // the gate's answer breaks HTTP or a limit, or holds a value out of range
};

// What the tool holds of an answer in memory.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// The time limits of a request. Tests shrink them through the environment
// (see main.cc) instead of waiting.
struct Limits {
  // Connecting, and each wait for the gate to take or send bytes.
  std::chrono::milliseconds io{120'000};
  // From the request sent to the end of the answer's head and of a body held
  // in memory, so that a gate that trickles cannot hold the tool; a download
  // to a sink gets more time for its length.
  std::chrono::milliseconds answer{180'000};
  // A stream silent this long asks the gate whether it is still there.
  std::chrono::milliseconds check{30'000};
};

struct ClientError {
  Failure kind = Failure::Unreachable;
  std::string message;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // empty when the body went to a sink
  // The body reached its marked end: Content-Length bytes, or the last chunk.
  // A body that ends with the close, or that the sink stopped, is not whole.
  bool whole = false;

  [[nodiscard]] std::string header(const std::string& lower_name) const;
};

// Bytes done out of the total, for a progress bar.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Sees every byte of an uploaded file, in order, as it is sent.
using Observe = std::function<void(std::span<const std::uint8_t> bytes)>;

struct RequestOptions {
  std::string content_type;  // for a body in memory
  std::string body;          // sent as is when upload_path is empty
  std::string upload_path;   // sent as the multipart part "file"
  Limits limits;
  // A body that may be silent for as long as the firmware is (a followed
  // log): after the head, no read limit and no deadline. The connection has
  // TCP keepalive, and after `limits.check` of silence the gate's status
  // route must answer on a connection of its own, or the request ends as
  // Unreachable.
  bool stream = false;
  // Called with a 200 answer's status and headers before its body; false
  // stops before the body.
  std::function<bool(const HttpResponse&)> on_head;
  // Receives a 200 answer's body as it arrives; false stops reading.
  std::function<bool(std::string_view)> sink;
  Progress upload_progress;
  Observe upload_observe;
  Progress download_progress;
  // Called when SIGINT interrupts a read; false gives up with Interrupted.
  std::function<bool()> on_interrupt;
};

// One request on its own connection.
[[nodiscard]] ClientResult<HttpResponse> request(const Endpoint& gate, std::string_view method,
                                                 std::string_view path,
                                                 const RequestOptions& options);

// The answer to a request already sent on `fd`, read as request() reads it.
// Apart so that the answer's parsing can be fed from memory (a socket pair).
[[nodiscard]] ClientResult<HttpResponse> read_answer(const Endpoint& gate, int fd,
                                                     const RequestOptions& options);

struct Discovered {
  std::string address;  // the answering address
  proto::DiscoveryAnswer answer;
};

// Sends one discovery request to `host` (a broadcast address when it is
// "255.255.255.255") on `port` and collects answers until `timeout`; a unicast
// query ends at the first answer.
[[nodiscard]] ClientResult<std::vector<Discovered>> discover(const std::string& host,
                                                             std::uint16_t port,
                                                             std::chrono::milliseconds timeout);

}  // namespace gate::host
