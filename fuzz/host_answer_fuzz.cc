// Any bytes in as the gate's answer to the host tool: reading it never
// crashes, a read answer has a status from 200 to 599, a body held in memory
// stays within its limit, a sink never gets more bytes than came in, and a
// whole body is one whose end was marked. The bytes come through a socket
// pair whose far end is shut after them, as a gate's would be. Aborts when a
// property breaks.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/client.h"

namespace {

// What one socket pair buffers without a reader.
constexpr std::size_t kMaxInput = 96 * 1024;

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  // The first byte picks how the answer is taken: into memory or a sink, as
  // a stream or not, and whether the sink stops early.
  const std::uint8_t mode = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int buffer = static_cast<int>(kMaxInput * 2);
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < in.size()) {
    const ssize_t n = ::send(fds[1], in.data() + sent, in.size() - sent, MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  gate::host::RequestOptions o;
  o.limits.io = std::chrono::milliseconds(1000);
  o.limits.answer = std::chrono::milliseconds(2000);
  o.stream = (mode & 1) != 0;
  std::size_t sunk = 0;
  if ((mode & 2) != 0) {
    o.sink = [&](std::string_view bytes) {
      sunk += bytes.size();
      return (mode & 4) == 0 || sunk < 16;
    };
  }
  const gate::host::Endpoint gate{.host = "fuzz", .port = 1};
  const auto r = gate::host::read_answer(gate, fds[0], o);
  ::close(fds[0]);
  ::close(fds[1]);
  require(sunk <= sent);
  if (r) {
    require(r->status >= 200 && r->status <= 599);
    require(r->body.size() <= gate::host::kMaxBodyBytes && r->body.size() <= sent);
    if (r->whole) {
      require(r->headers.contains("content-length") || r->headers.contains("transfer-encoding"));
    }
  } else {
    require(!r.error().message.empty());
    require(r.error().kind == gate::host::Failure::BadAnswer ||
            r.error().kind == gate::host::Failure::CutShort ||
            r.error().kind == gate::host::Failure::Unreachable);
  }
  return 0;
}
