#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/check.h"
#include "base/fd.h"

namespace gate::notify {
namespace {

// sun_path holds 108 bytes: a path needs its terminating NUL, and an abstract
// name its leading NUL, so either leaves 107 bytes for the name itself.
constexpr std::size_t kMaxName = sizeof(sockaddr_un::sun_path) - 1;

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The service manager's address from the value of NOTIFY_SOCKET, or nothing
// when the name does not fit.
std::optional<UnixAddress> notify_address(std::string_view value) {
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  constexpr socklen_t kFamilyOnly = offsetof(sockaddr_un, sun_path);
  if (value.empty()) {
    a.len = kFamilyOnly;
    return a;
  }
  if (value.front() == '@') {
    const std::string_view name = value.substr(1);
    if (name.size() > kMaxName) return std::nullopt;
    a.addr.sun_path[0] = '\0';
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    a.len = static_cast<socklen_t>(kFamilyOnly + 1 + name.size());
    return a;
  }
  if (value.size() > kMaxName || value.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(a.addr.sun_path, value.data(), value.size());
  a.addr.sun_path[value.size()] = '\0';
  a.len = static_cast<socklen_t>(kFamilyOnly + value.size() + 1);
  return a;
}

}  // namespace

MonoTime time_origin() {
  static const MonoTime origin = SystemClock{}.now();
  return origin;
}

std::uint64_t ms_since_origin(MonoTime now) {
  const MonoTime origin = time_origin();
  if (now <= origin) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - origin).count());
}

void notify(std::string_view message) {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return;
  const std::optional<UnixAddress> address = notify_address(value);
  if (!address) return;
  UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return;
  // Delivery is best effort: a service manager that misses the watchdog
  // datagrams restarts the gate, which is the outcome a failure here deserves.
  (void)::sendto(sock.get(), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address->addr), address->len);
}

bool heartbeat_fresh(std::uint64_t now_ms, std::uint64_t heartbeat_ms) {
  // The controller may write a heartbeat between our reading of the clock and
  // of the heartbeat; that heartbeat is as fresh as can be.
  if (heartbeat_ms >= now_ms) return true;
  return now_ms - heartbeat_ms < kStaleMs;
}

void feed_watchdog(MonoTime now, const std::atomic<std::uint64_t>& heartbeat) {
  if (heartbeat_fresh(ms_since_origin(now), heartbeat.load(std::memory_order_relaxed))) {
    notify(kWatchdog);
  }
}

void watchdog_loop(std::shared_ptr<const std::atomic<std::uint64_t>> heartbeat) {
  GATE_CHECK(heartbeat != nullptr, "the watchdog thread needs the controller's heartbeat");
  const SystemClock clock;
  for (;;) {
    std::this_thread::sleep_for(kFeedPeriod);
    feed_watchdog(clock.now(), *heartbeat);
  }
}

}  // namespace gate::notify
