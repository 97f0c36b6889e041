// The host tool's side of the wire: the gate's address, a small blocking HTTP
// client (one request per connection, bodies delimited by Content-Length or by
// the close, multipart uploads streamed from a file) and the discovery query.
// Single-threaded; a SIGINT interrupts a blocked read, and the caller decides
// whether the read goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/datagram.h"

namespace gate::host {

// A gate's HTTP address: "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT".
struct Endpoint {
  std::string host;
  std::uint16_t port = proto::kDefaultHttpPort;

  // "host:port", with brackets around an IPv6 address.
  [[nodiscard]] std::string text() const;
};

[[nodiscard]] std::optional<Endpoint> parse_endpoint(std::string_view text);

enum class Failure : std::uint8_t {
  Unreachable,  // no connection could be made, or the gate stopped answering
  Interrupted,  // the caller gave up on a read that SIGINT interrupted
  Local,        // a local file could not be read or written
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

  [[nodiscard]] std::string header(const std::string& lower_name) const;
};

// Bytes done out of the total, for a progress bar.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct RequestOptions {
  std::string content_type;           // for a body in memory
  std::string body;                   // sent as is when upload_path is empty
  std::string upload_path;            // sent as the multipart part "file"
  std::chrono::seconds timeout{120};  // per read and write; zero waits forever
  // Called with a 200 answer's status and headers before its body; false
  // stops before the body.
  std::function<bool(const HttpResponse&)> on_head;
  // Receives a 200 answer's body as it arrives; false stops reading.
  std::function<bool(std::string_view)> sink;
  Progress upload_progress;
  Progress download_progress;
  // Called when SIGINT interrupts a read; false gives up with Interrupted.
  std::function<bool()> on_interrupt;
};

// One request on its own connection.
[[nodiscard]] ClientResult<HttpResponse> request(const Endpoint& gate, std::string_view method,
                                                 std::string_view path,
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
