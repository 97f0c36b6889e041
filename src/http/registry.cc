/*
 * Keeps the list of open connections for one listener, decides which new connection gets in, and
 * builds the JSON error pages the server answers with. A ConnectionTicket holds a registry pointer
 * and an entry id. Its mark_busy and mark_follower forward to the registry, which does its work
 * under the mutex, and dropping or reassigning a ticket removes its entry. admit recounts remote
 * entries from the list on each call, so the vector is the only shared state. is_loopback reads
 * the address accept4 returned and supplies admit's loopback flag.
 */
#include "http/registry.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/check.h"
#include "wire.h"

namespace gate::http {

// The moved-from ticket is left with a null registry, so its release and destructor do nothing.
ConnectionTicket::ConnectionTicket(ConnectionTicket&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(std::exchange(other.id_, 0)) {}

ConnectionTicket& ConnectionTicket::operator=(ConnectionTicket&& other) noexcept {
  if (this != &other) {
    // Gives up this ticket's own entry before taking the other's, so assigning onto a live ticket
    // does not strand its entry in the list.
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ConnectionTicket::~ConnectionTicket() { release(); }

bool ConnectionTicket::mark_busy() {
  GATE_CHECK(registry_ != nullptr, "mark_busy on an empty connection ticket");
  return registry_->mark_busy(id_);
}

bool ConnectionTicket::mark_follower() {
  GATE_CHECK(registry_ != nullptr, "mark_follower on an empty connection ticket");
  return registry_->mark_follower(id_);
}

void ConnectionTicket::release() {
  if (registry_ == nullptr) return;
  // The pointer is cleared before remove runs, so a second release on the same ticket returns at
  // the null check.
  std::exchange(registry_, nullptr)->remove(id_);
}

ConnectionRegistry::ConnectionRegistry(std::size_t max_connections, std::size_t loopback_reserve,
                                       std::size_t max_followers)
    : max_connections_(max_connections),
      loopback_reserve_(loopback_reserve),
      max_followers_(max_followers) {}

bool ConnectionRegistry::admits(std::size_t total, std::size_t remote, bool loopback) const {
  // Worked example with max_connections 64 and reserve 8: at total 71 with 60 remote, a remote
  // peer is admitted (71 < 72 and 60 < 64). At total 64 with 64 remote, a remote peer is refused,
  // while a loopback peer is still admitted.
  return total < max_connections_ + loopback_reserve_ && (loopback || remote < max_connections_);
}

Result<ConnectionTicket> ConnectionRegistry::admit(const UniqueFd& socket, bool loopback) {
  std::uint64_t id = 0;
  {
    MutexLock lock(mu_);
    const std::size_t total = entries_.size();
    // Recounted under the lock on every call, so the count cannot drift from the list.
    const std::size_t remote = static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e.loopback; }));
    if (!admits(total, remote, loopback)) {
      const auto makes_room = [&](const ConnectionEntry& e) {
        // Asks whether the counts without e would admit the newcomer. Removing a loopback entry
        // frees no remote slot, so a remote newcomer at the remote limit can only displace a
        // remote entry.
        return admits(total - 1, remote - (e.loopback ? 0 : 1), loopback);
      };
      // Entries are in admission order, so the first fit is the oldest one. A
      // follower goes first: it may idle for as long as the firmware runs and
      // resumes with ?tail=, while an idle connection is about to send its
      // request.
      auto victim = std::find_if(entries_.begin(), entries_.end(), [&](const ConnectionEntry& e) {
        // A follower qualifies even when it is busy; the busy flag only shields entries that are
        // not followers.
        return e.follower && makes_room(e);
      });
      if (victim == entries_.end()) {
        victim = std::find_if(entries_.begin(), entries_.end(),
                              [&](const ConnectionEntry& e) { return !e.busy && makes_room(e); });
      }
      if (victim == entries_.end()) {
        return std::unexpected(
            make_error(ErrorCode::Busy, "every connection slot is taken by a busy connection"));
      }
      // Under the lock, so that the socket cannot be closed (and its number
      // reused) meanwhile. The evicted thread's reads then return the end of
      // the stream and it ends without an answer. A failure means the peer is
      // gone already.
      (void)::shutdown(victim->socket, SHUT_RDWR);
      // The evicted thread's ticket later finds no entry: its mark_busy returns false and its
      // remove returns early.
      entries_.erase(victim);
    }
    // The id is taken under the lock before push_back, so ids increase along the list.
    id = next_id_.fetch_add(1, std::memory_order_relaxed);
    entries_.push_back(
        ConnectionEntry{.id = id, .loopback = loopback, .busy = false, .socket = socket.get()});
  }
  // Built after the lock is dropped. The entry already exists, so a later admit may evict it
  // before the connection thread marks it busy.
  return ConnectionTicket(this, id);
}

bool ConnectionRegistry::mark_busy(std::uint64_t id) {
  MutexLock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [id](const ConnectionEntry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  it->busy = true;
  return true;
}

bool ConnectionRegistry::mark_follower(std::uint64_t id) {
  MutexLock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [id](const ConnectionEntry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  // An entry that is already a follower succeeds without a recount, so it is never refused by a
  // quota it already fills.
  if (it->follower) return true;
  const auto followers = static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.follower; }));
  // With the default max_followers of 0, every request to follow is refused.
  if (followers >= max_followers_) return false;
  it->follower = true;
  return true;
}

void ConnectionRegistry::remove(std::uint64_t id) {
  MutexLock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [id](const ConnectionEntry& e) { return e.id == id; });
  if (it == entries_.end()) return;  // evicted earlier
  entries_.erase(it);
}

std::size_t ConnectionRegistry::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

std::size_t ConnectionRegistry::remote_count_for_test() const {
  MutexLock lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e.loopback; }));
}

std::size_t ConnectionRegistry::follower_count_for_test() const {
  MutexLock lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.follower; }));
}

bool is_loopback(const sockaddr_storage& address, socklen_t length) {
  if (address.ss_family == AF_INET) {
    // A length too short for the family's structure counts as remote.
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
    sockaddr_in v4{};
    // The address is copied out rather than cast, so it is read through its own type.
    std::memcpy(&v4, &address, sizeof v4);
    const auto* octets = reinterpret_cast<const unsigned char*>(&v4.sin_addr.s_addr);
    // s_addr is in network byte order, so its first byte in memory is the first octet; any
    // 127.x.x.x address matches.
    return octets[0] == 127;
  }
  if (address.ss_family == AF_INET6) {
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof v6);
    const unsigned char* b = v6.sin6_addr.s6_addr;
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kLoopback, sizeof kLoopback) == 0) return true;
    // An IPv4-mapped address is the twelve-byte prefix followed by the IPv4 address, so byte 12 is
    // its first octet, as in ::ffff:127.0.0.1.
    return std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0 && b[12] == 127;
  }
  return false;
}

bool peer_is_loopback_for_test(const UniqueFd& socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Any getpeername failure returns false, so an unreadable peer is treated as remote.
  if (::getpeername(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  return is_loopback(address, length);
}

ErrorPage error_page(std::uint16_t status, std::string_view text) {
  // The text is carried as the message field of the encoded body; the status is passed through
  // unchanged.
  return ErrorPage{.status = status,
                   .content_type = "application/json",
                   .body = wire::encode(wire::MessageBody{.message = std::string(text)})};
}

std::string_view error_text(std::uint16_t status) {
  switch (status) {
    case 400:
      return "The browser (or proxy) sent a request that this server could not understand.";
    case 404:
      return "The requested URL was not found on the server. If you entered the URL manually "
             "please check your spelling and try again.";
    case 405:
      return "The method is not allowed for the requested URL.";
    case 408:
      return "The request did not arrive in time.";
    case 411:
      return "A request with this method requires a valid Content-Length header.";
    case 413:
      return "The data value transmitted exceeds the capacity limit.";
    case 431:
      return "One or more header fields exceeds the maximum size.";
    case 503:
      return "The server is busy. Please try again later.";
    // Unlisted statuses, 500 included, get this generic text, while error_page keeps whatever
    // status it is given.
    default:
      return "Internal Server Error";
  }
}

// Combines the status with the server's own text for it; this is how the 503 refusal on a full
// listener is built.
ErrorPage server_error_page(std::uint16_t status) { return error_page(status, error_text(status)); }

}  // namespace gate::http
