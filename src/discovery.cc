#include "discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "base/check.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/net.h"
#include "log.h"
#include "proto/datagram.h"

namespace gate::discovery {
namespace {

constexpr std::string_view kLog = "vantic_gate::discovery";
constexpr std::string_view kSysLog = "vantic_gate::sys";

// Requests are 4 bytes; anything up to a full Ethernet payload is read whole
// so that a longer datagram is seen as longer and dropped.
constexpr std::size_t kReceiveBuffer = 1500;

// A bound socket, or the reason it could not be made ("Address already in use
// (os error 98)"): the log line names the address itself.
Result<UniqueFd> bind_socket(const Listen& listen) {
  const std::optional<net::Endpoint> e = net::parse_endpoint(listen.host, listen.port);
  if (!e) return std::unexpected(make_error(ErrorCode::Invalid, "not an IP address"));
  UniqueFd sock(::socket(e->addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(Error{ErrorCode::Io, os_error_text(errno)});
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&e->addr), e->len) != 0) {
    return std::unexpected(Error{ErrorCode::Io, os_error_text(errno)});
  }
  return sock;
}

enum class ServeEnd { Stopped, ReceiveFailed };

ServeEnd answer_requests(const UniqueFd& sock, const board::DeviceIdentity& identity,
                         const controller::Channels& channels, std::stop_token stop) {
  const int fd = sock.get();
  // Shutting the receive side down wakes a blocked recvfrom, which then
  // returns 0. The callback is destroyed before the caller closes the socket,
  // so it never touches a descriptor number that was reused.
  std::stop_callback wake(stop, [fd] { (void)::shutdown(fd, SHUT_RD); });
  std::array<std::uint8_t, kReceiveBuffer> buffer;
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    const int err = errno;
    if (stop.stop_requested()) return ServeEnd::Stopped;
    if (n < 0) {
      if (err == EINTR) continue;
      GATE_LOG(Warn, kLog, "discovery receive failed: {}; binding again", os_error_text(err));
      return ServeEnd::ReceiveFailed;
    }
    if (!is_request(std::span(buffer.data(), static_cast<std::size_t>(n)))) continue;
    const Answer answer = encode_answer(identity, discovery_state(channels, identity));
    // The host asks again if the answer is lost; there is nobody to tell.
    (void)::sendto(fd, answer.data(), answer.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&from), from_len);
  }
}

}  // namespace

bool holds_device(const controller::Snapshot& snapshot) {
  if (snapshot.busy) return true;
  if (!snapshot.current) return false;
  const controller::SessionInfo& s = *snapshot.current;
  using session::SessionState;
  return s.in_process || s.state == SessionState::Created || s.state == SessionState::Running ||
         s.state == SessionState::Stopping;
}

DeviceState discovery_state(const controller::Channels& channels,
                            const board::DeviceIdentity& identity) {
  const std::shared_ptr<const controller::Snapshot> snap = controller::snapshot(channels);
  if (holds_device(*snap)) return DeviceState::InUse;
  // An identity without a profile has no setup markers to look for.
  if (identity.board != nullptr && board::needs_setup(*identity.board, identity.root_dir)) {
    return DeviceState::NotSetUp;
  }
  return DeviceState::Free;
}

bool is_request(std::span<const std::uint8_t> datagram) {
  return proto::is_discovery_request(datagram);
}

Answer encode_answer(const board::DeviceIdentity& identity, DeviceState state) {
  return proto::encode_discovery_answer({.serial = identity.serial,
                                         .state = static_cast<std::uint32_t>(state),
                                         .platform_id = identity.platform_id,
                                         .http_port = identity.http_port,
                                         .https_port = identity.https_port});
}

bool wait_unless_stopped(std::chrono::milliseconds delay, std::stop_token stop) {
  Mutex mu;  // guards nothing: the wait needs a lock, and only a stop request ends it early
  std::condition_variable_any cv;
  MutexLock lock(mu);
  (void)cv.wait_for(lock.native(), stop, delay, [] { return false; });
  return !stop.stop_requested();
}

std::string address_text(std::string_view host, std::uint16_t port) {
  return net::address_text(host, port);
}

std::optional<UniqueFd> bind_with_retries(const Listen& listen, const Pause& pause,
                                          std::stop_token stop) {
  for (std::uint64_t failures = 0;; ++failures) {
    if (stop.stop_requested()) return std::nullopt;
    Result<UniqueFd> sock = bind_socket(listen);
    if (sock) {
      GATE_LOG(Info, kSysLog, "discovery listening on {}", address_text(listen.host, listen.port));
      // Without it only unicast requests arrive; the responder still serves
      // those, so a failure is not worth stopping for.
      const int on = 1;
      (void)::setsockopt(sock->get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
      return std::move(*sock);
    }
    if (failures % kBindWarnEvery == 0) {
      GATE_LOG(Warn, kSysLog, "discovery cannot bind {}: {}; retrying every second",
               address_text(listen.host, listen.port), sock.error().message);
    }
    if (!pause(kRetryDelay, stop)) return std::nullopt;
  }
}

void serve(const Listen& listen, const board::DeviceIdentity& identity,
           const controller::Channels& channels, const Pause& pause, std::stop_token stop) {
  for (;;) {
    std::optional<UniqueFd> sock = bind_with_retries(listen, pause, stop);
    if (!sock) return;
    if (answer_requests(*sock, identity, channels, stop) == ServeEnd::Stopped) return;
    // A fresh socket serves an interface that went away and came back.
    sock->reset();
    if (!pause(kRetryDelay, stop)) return;
  }
}

void discovery_thread(std::shared_ptr<const config::Config> config,
                      std::shared_ptr<const board::DeviceIdentity> identity,
                      controller::Channels channels) {
  GATE_CHECK(config != nullptr && identity != nullptr,
             "the discovery thread needs the configuration and the device identity");
  const Listen listen{config->discovery_host, config->discovery_port};
  // Nothing ever requests a stop here, so serve returns never; the loop only
  // tells the compiler so.
  for (;;) serve(listen, *identity, channels, wait_unless_stopped, std::stop_token{});
}

}  // namespace gate::discovery
