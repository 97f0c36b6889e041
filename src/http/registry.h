// The admission bookkeeping of one HTTP listener: which connections are open,
// whether each peer is on the loopback interface and whether it is already
// being answered, or following a log. The accepting thread admits (evicting a
// follower, else an idle connection, when the listener is full); each
// connection thread holds a ticket that marks its connection busy once the head
// is complete, or a follower within the follower quota, and removes the entry
// when the connection ends. Any thread may call it; the mutex is held only for list
// operations and for the one shutdown(2) of an eviction, which never blocks
// and keeps the evicted socket from being closed under it.
//
// Invariants: entries are kept in admission order with strictly increasing ids;
// at most max_connections entries are remote and at most max_connections +
// loopback_reserve entries exist; at most max_followers entries are followers;
// a busy entry that is not a follower is never evicted.
//
// Usage on the accepting thread:
//   1. auto ticket = registry.admit(socket, is_loopback(peer, peer_length)),
//      with the peer address that accept4 returned;
//   2. no ticket: answer server_error_page(503) and close the socket;
//   3. else hand the ticket to the connection thread, which calls
//      ticket.mark_busy() before answering (false: evicted, close silently),
//      ticket.mark_follower() before it follows a log (false: answer 503),
//      and drops the ticket when the connection ends.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"

namespace gate::http {

// The defaults of the maxConnections and loopbackConnections settings.
inline constexpr std::size_t kDefaultMaxConnections = 64;
inline constexpr std::size_t kDefaultLoopbackReserve = 8;

struct ConnectionEntry {
  std::uint64_t id = 0;
  bool loopback = false;  // the peer address is a loopback address
  bool busy = false;      // the head is complete and the request is being answered
  bool follower = false;  // the answer follows a log for as long as it grows; evicted first
  // The connection's socket, used only to shut an evicted connection down. It
  // is open for as long as the entry exists: the ticket is dropped before the
  // socket closes, and the eviction shuts it down under the registry's lock.
  int socket = -1;
};

class ConnectionRegistry;

// A connection's place in the registry. Move-only; dropping it removes the
// entry (a no-op when the connection was evicted). The registry must outlive
// every ticket it hands out, and the ticket must be dropped before the
// connection's socket is closed.
class ConnectionTicket {
 public:
  ConnectionTicket() = default;
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;
  ConnectionTicket(ConnectionTicket&& other) noexcept;
  ConnectionTicket& operator=(ConnectionTicket&& other) noexcept;
  ~ConnectionTicket();

  [[nodiscard]] std::uint64_t id() const { return id_; }

  // Marks the connection busy so that it can no longer be evicted. False when
  // its entry is gone (it was evicted): the request is dropped unanswered.
  [[nodiscard]] bool mark_busy();

  // Makes the connection a follower, within the follower quota. False when
  // the quota is full or the entry is gone; the caller answers 503.
  [[nodiscard]] bool mark_follower();

 private:
  friend class ConnectionRegistry;
  ConnectionTicket(ConnectionRegistry* registry, std::uint64_t id) : registry_(registry), id_(id) {}
  void release();

  ConnectionRegistry* registry_ = nullptr;
  std::uint64_t id_ = 0;
};

class ConnectionRegistry {
 public:
  // The main listener passes maxConnections, loopbackConnections and
  // maxFollowers; the version listener passes loopbackConnections and 0, and
  // serves no followers.
  ConnectionRegistry(std::size_t max_connections, std::size_t loopback_reserve,
                     std::size_t max_followers = 0);
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Admits the connection on `socket`. A loopback peer may use the reserve; a
  // remote one may not. When the listener is full, the oldest follower whose
  // removal makes room is evicted, else the oldest idle connection that does:
  // its socket is shut down in both directions, so its thread sees the end of
  // the stream. Fails with Busy when nothing can be evicted; the caller
  // answers 503.
  [[nodiscard]] Result<ConnectionTicket> admit(const UniqueFd& socket, bool loopback);

  // The number of connections held, and of those the remote ones.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t remote_count_for_test() const;
  [[nodiscard]] std::size_t follower_count_for_test() const;

 private:
  friend class ConnectionTicket;
  [[nodiscard]] bool admits(std::size_t total, std::size_t remote, bool loopback) const;
  [[nodiscard]] bool mark_busy(std::uint64_t id);
  [[nodiscard]] bool mark_follower(std::uint64_t id);
  void remove(std::uint64_t id);

  const std::size_t max_connections_;
  const std::size_t loopback_reserve_;
  const std::size_t max_followers_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable Mutex mu_;  // leaf lock: guards entries_; no other lock is taken under it
  std::vector<ConnectionEntry> entries_ GATE_GUARDED_BY(mu_);  // in admission order
};

// True for 127.0.0.0/8, ::1 and ::ffff:127.x.x.x. Any other family, or an
// address shorter than its family needs, is not loopback.
[[nodiscard]] bool is_loopback(const sockaddr_storage& address, socklen_t length);

// Whether the peer of `socket` is on the loopback interface; a peer whose
// address cannot be read counts as remote.
[[nodiscard]] bool peer_is_loopback_for_test(const UniqueFd& socket);

// A page the server answers with: its status, Content-Type and body.
struct ErrorPage {
  std::uint16_t status = 500;
  std::string content_type;
  std::string body;
};

// The message page {"message": text} followed by a line feed, as
// application/json.
[[nodiscard]] ErrorPage error_page(std::uint16_t status, std::string_view text);

// The server's own text for a status it answers itself (400, 404, 405, 408,
// 411, 413, 431, 503); "Internal Server Error" for any other.
[[nodiscard]] std::string_view error_text(std::uint16_t status);

// error_page(status, error_text(status)).
[[nodiscard]] ErrorPage server_error_page(std::uint16_t status);

}  // namespace gate::http
