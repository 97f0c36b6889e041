/*
 * Tests the connection registry, which decides for each accepted socket whether to admit it, to
 * admit it by evicting an idle connection, or to refuse it with Busy. It also tests the loopback
 * classification and JSON error pages beside the registry. Each test admits the server end of a
 * Unix socket pair and keeps the returned ticket, whose lifetime decides how long the registry
 * entry lasts. Marking a ticket busy or follower changes which entries may be evicted. An eviction
 * is seen from outside: the evicted server socket reads end of stream, and its ticket can no
 * longer be marked busy.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "http/registry.h"

namespace gate::http {
namespace {

// One admitted connection: the server's socket, the client's end, the ticket.
struct Conn {
  // Kept open by the test for the whole case, so an end of stream read on it can only come from
  // the registry evicting the connection.
  UniqueFd server;
  // Held only so the pair stays connected; an eviction shows up on this end as a closed
  // connection.
  UniqueFd client;
  // Destroying or reassigning this ticket removes the registry entry; moving it does not.
  ConnectionTicket ticket;
};

// Uses EXPECT rather than ASSERT, so a failed call still returns, with both descriptors left at
// -1.
std::pair<UniqueFd, UniqueFd> socket_pair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0) << std::strerror(errno);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What a non-blocking read on `fd` sees: "eof", "open" (nothing to read yet)
// or "data".
std::string read_state(const UniqueFd& fd) {
  char byte = 0;
  // Reads one byte with MSG_DONTWAIT. A result of 0 means the stream ended, as after an eviction;
  // EAGAIN means the socket is still connected. Nothing in this file writes to these sockets, so a
  // byte consumed here is never one a test needs.
  ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT);
  if (n == 0) return "eof";
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "open";
  return n > 0 ? "data" : std::string("error ") + std::strerror(errno);
}

// Admits a connection; nullopt when refused.
std::optional<Conn> admit(ConnectionRegistry& registry, bool loopback) {
  auto [server, client] = socket_pair();
  auto ticket = registry.admit(server, loopback);
  // The only refusal accepted is Busy; any other error code fails the calling test but is still
  // reported as a refusal.
  if (!ticket) {
    EXPECT_EQ(ticket.error().code, ErrorCode::Busy) << ticket.error().message;
    return std::nullopt;
  }
  return Conn{std::move(server), std::move(client), std::move(*ticket)};
}

// How one earlier connection is set up: its peer kind, and whether its ticket is marked busy,
// which keeps it from being evicted.
struct Slot {
  bool loopback = false;
  bool busy = false;
};

struct AdmissionCase {
  const char* name;
  // Ordinary slot count that remote peers are held to.
  std::size_t max = 0;
  // Extra slots above max that only loopback peers may take.
  std::size_t reserve = 0;
  std::vector<Slot> open;  // admitted in this order before the newcomer
  bool newcomer_loopback = false;
  // "admitted", "refused", or "evicts N" (N indexes `open`).
  std::string want;
};

TEST(HttpRegistry, AdmitsEvictsOrRefusesTheNewcomer) {
  constexpr Slot kRemote{false, false};
  constexpr Slot kRemoteBusy{false, true};
  constexpr Slot kLocal{true, false};
  constexpr Slot kLocalBusy{true, true};
  // Remote peers count against max; loopback peers count against max plus reserve. With max 2 and
  // reserve 1, two busy remotes refuse a remote newcomer but admit a loopback one into the third
  // slot. A remote newcomer that needs room evicts the oldest idle remote and passes over an older
  // idle loopback connection. When only loopback peers are open, it evicts the idle loopback one.
  // A loopback newcomer evicts the oldest idle connection of either kind.
  const std::vector<AdmissionCase> cases = {
      {"remote below max", 2, 1, {kRemoteBusy}, false, "admitted"},
      {"remote at max, all busy", 2, 1, {kRemoteBusy, kRemoteBusy}, false, "refused"},
      {"loopback uses the reserve", 2, 1, {kRemoteBusy, kRemoteBusy}, true, "admitted"},
      {"loopback at max plus reserve, all busy",
       2,
       1,
       {kRemoteBusy, kRemoteBusy, kLocalBusy},
       true,
       "refused"},
      {"loopback peers alone fill max plus reserve",
       2,
       1,
       {kLocalBusy, kLocalBusy},
       true,
       "admitted"},
      {"full of busy loopback peers", 2, 1, {kLocalBusy, kLocalBusy, kLocalBusy}, false, "refused"},
      {"remote evicts the oldest idle remote", 2, 1, {kRemote, kRemote}, false, "evicts 0"},
      {"busy connections are skipped", 3, 0, {kRemoteBusy, kRemote, kRemote}, false, "evicts 1"},
      {"a remote newcomer at the remote limit never evicts a loopback one",
       2,
       1,
       {kLocal, kRemoteBusy, kRemote},
       false,
       "evicts 2"},
      {"a remote newcomer with the list full of loopback evicts one",
       1,
       1,
       {kLocalBusy, kLocal},
       false,
       "evicts 1"},
      {"loopback newcomer evicts the oldest idle of any kind",
       2,
       1,
       {kRemoteBusy, kRemote, kLocal},
       true,
       "evicts 1"},
      {"loopback newcomer refused when every slot is busy",
       1,
       1,
       {kRemoteBusy, kLocalBusy},
       true,
       "refused"},
      {"no reserve: loopback is held to max", 2, 0, {kLocalBusy, kLocalBusy}, true, "refused"},
  };
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry per row, so no row inherits entries from the one before.
    ConnectionRegistry registry(c.max, c.reserve);
    std::vector<Conn> open;
    for (const Slot& s : c.open) {
      auto conn = admit(registry, s.loopback);
      ASSERT_TRUE(conn.has_value());
      if (s.busy) {
        // Marked busy before the newcomer arrives, so the registry must skip it when choosing whom
        // to evict.
        ASSERT_TRUE(conn->ticket.mark_busy());
      }
      open.push_back(std::move(*conn));
    }

    auto newcomer = admit(registry, c.newcomer_loopback);
    // A newcomer that evicts someone is also admitted, so the eviction check below overrides
    // "admitted".
    std::string got = newcomer ? "admitted" : "refused";
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (read_state(open[i].server) == "eof") got = "evicts " + std::to_string(i);
    }
    EXPECT_EQ(got, c.want);

    // An eviction swaps one entry for another, so only a plain admission grows the size. With two
    // open and "evicts 0", the size stays 2.
    const std::size_t expected_size = c.open.size() + (c.want == "admitted" ? 1 : 0);
    EXPECT_EQ(registry.size(), expected_size);
    if (newcomer) {
      // The newcomer's own entry is live and can be marked busy.
      EXPECT_TRUE(newcomer->ticket.mark_busy());
    }
  }
}

TEST(HttpRegistry, FullListenerOfIdleRemotesEvictsInAdmissionOrder) {
  // Every peer here is remote, so only the kDefaultMaxConnections ordinary slots are available.
  ConnectionRegistry registry(kDefaultMaxConnections, kDefaultLoopbackReserve);
  std::vector<Conn> open;
  for (std::size_t i = 0; i < kDefaultMaxConnections; ++i) {
    auto conn = admit(registry, false);
    ASSERT_TRUE(conn.has_value());
    open.push_back(std::move(*conn));
  }
  // Each newcomer takes the oldest slot still idle; the evicted connection's
  // own reads then see the end of the stream and its peer sees it closed.
  for (std::size_t i = 0; i < 3; ++i) {
    // Every slot is idle and remote, and each newcomer is younger than all the original
    // connections. So the i-th newcomer evicts open[i], following admission order.
    auto newcomer = admit(registry, false);
    ASSERT_TRUE(newcomer.has_value());
    EXPECT_EQ(read_state(open[i].server), "eof");
    EXPECT_EQ(read_state(open[i].client), "eof");
    EXPECT_FALSE(open[i].ticket.mark_busy()) << "an evicted connection must not be answered";
    // The next oldest stays connected until its own turn.
    EXPECT_EQ(read_state(open[i + 1].server), "open");
    open.push_back(std::move(*newcomer));
  }
  // Three evicted and three admitted leaves the count at the maximum, all of them remote.
  EXPECT_EQ(registry.size(), kDefaultMaxConnections);
  EXPECT_EQ(registry.remote_count_for_test(), kDefaultMaxConnections);

  // Dropping an evicted connection's ticket leaves the others in place.
  open[0].ticket = ConnectionTicket();
  // The evicted entries already left the registry at eviction, so destroying a stale ticket must
  // not remove a live entry.
  EXPECT_EQ(registry.size(), kDefaultMaxConnections);
}

TEST(HttpRegistry, AllBusyRemotesRefuseRemoteButAdmitLoopbackUpToTheReserve) {
  ConnectionRegistry registry(kDefaultMaxConnections, kDefaultLoopbackReserve);
  std::vector<Conn> open;
  for (std::size_t i = 0; i < kDefaultMaxConnections; ++i) {
    auto conn = admit(registry, false);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->ticket.mark_busy());
    open.push_back(std::move(*conn));
  }
  // Every remote slot is busy, so a remote newcomer has nothing to evict and is refused.
  EXPECT_FALSE(admit(registry, false).has_value());
  // Loopback peers take the reserve one by one; each is marked busy so that the next one cannot
  // evict it.
  for (std::size_t i = 0; i < kDefaultLoopbackReserve; ++i) {
    auto conn = admit(registry, true);
    ASSERT_TRUE(conn.has_value()) << i;
    ASSERT_TRUE(conn->ticket.mark_busy());
    open.push_back(std::move(*conn));
  }
  EXPECT_EQ(registry.size(), kDefaultMaxConnections + kDefaultLoopbackReserve);
  // At max plus reserve with every entry busy, a loopback peer is refused as well.
  EXPECT_FALSE(admit(registry, true).has_value());
  // No refusal shut down a busy connection.
  for (const Conn& c : open) EXPECT_EQ(read_state(c.server), "open");

  // A connection that ends frees its slot for the next remote peer.
  open.front().ticket = ConnectionTicket();
  EXPECT_TRUE(admit(registry, false).has_value());
}

// Followers (busy, and idle for as long as the firmware runs) have a quota of
// their own and are the first to go when the listener is full, before idle
// connections and whatever their age; busy requests are never evicted.
TEST(HttpRegistry, FollowersHaveAQuotaAndAreEvictedFirst) {
  // Four slots, no reserve, and a third argument that allows two followers.
  ConnectionRegistry registry(4, 0, 2);
  std::vector<Conn> open;
  for (int i = 0; i < 4; ++i) {
    auto conn = admit(registry, false);
    ASSERT_TRUE(conn.has_value());
    open.push_back(std::move(*conn));
  }
  // 0: idle, 1: busy, 2 and 3: followers; a third follower is over the quota.
  ASSERT_TRUE(open[1].ticket.mark_busy());
  for (int i : {2, 3}) {
    // Each follower is first marked busy, then follower.
    ASSERT_TRUE(open[i].ticket.mark_busy());
    ASSERT_TRUE(open[i].ticket.mark_follower()) << i;
  }
  EXPECT_FALSE(open[1].ticket.mark_follower()) << "a third follower is over the quota";
  EXPECT_EQ(registry.follower_count_for_test(), 2u);
  EXPECT_TRUE(open[2].ticket.mark_follower()) << "a follower asking again keeps its place";

  // The oldest follower goes first, though an older idle connection exists.
  auto first = admit(registry, false);
  ASSERT_TRUE(first.has_value());
  // The older follower, open[2], is evicted even though open[0] has been idle longer.
  EXPECT_EQ(read_state(open[2].client), "eof");
  EXPECT_EQ(read_state(open[0].client), "open");
  EXPECT_EQ(registry.follower_count_for_test(), 1u);
  // The second newcomer takes the remaining follower, open[3].
  auto second = admit(registry, false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(read_state(open[3].client), "eof");
  // Then the idle connection; the busy one stays.
  auto third = admit(registry, false);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(read_state(open[0].client), "eof");
  EXPECT_EQ(read_state(open[1].client), "open");
  EXPECT_FALSE(open[2].ticket.mark_follower()) << "an evicted follower has no entry";

  // The evicted followers' places are free again.
  ASSERT_TRUE(first->ticket.mark_busy());
  EXPECT_TRUE(first->ticket.mark_follower());
  EXPECT_EQ(registry.follower_count_for_test(), 1u);

  // A listener without followers (the version listener) refuses every one.
  ConnectionRegistry none(4, 0);
  auto conn = admit(none, true);
  ASSERT_TRUE(conn.has_value());
  EXPECT_FALSE(conn->ticket.mark_follower());
}

TEST(HttpRegistry, DroppingTheTicketRemovesTheEntryAndLeavesTheSocketAlone) {
  ConnectionRegistry registry(4, 0);
  auto conn = admit(registry, false);
  ASSERT_TRUE(conn.has_value());
  auto second = admit(registry, false);
  ASSERT_TRUE(second.has_value());
  // Tickets get increasing ids in admission order.
  EXPECT_LT(conn->ticket.id(), second->ticket.id());
  EXPECT_EQ(registry.size(), 2u);

  // The moved-from ticket no longer owns the entry; the destination now does.
  ConnectionTicket moved = std::move(conn->ticket);
  EXPECT_EQ(registry.size(), 2u) << "moving a ticket must not remove its entry";
  // Assigning an empty ticket destroys the one it held, which removes that entry: the size goes
  // from 2 to 1.
  moved = ConnectionTicket();
  EXPECT_EQ(registry.size(), 1u);
  // The socket belongs to the connection thread: the registry neither shuts
  // it down nor closes it when the entry leaves.
  EXPECT_EQ(read_state(conn->client), "open");
  EXPECT_EQ(read_state(second->server), "open");
}

TEST(HttpRegistry, ClassifiesLoopbackPeers) {
  struct Case {
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.10.2", true},
      {"128.0.0.1", false},
      {"10.0.0.127", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"::2", false},
      {"::", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.9.9", true},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"fe80::1", false},
      {"1::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage storage{};
    socklen_t length = 0;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    // Each address is parsed as IPv4 first; only text that fails that must parse as IPv6.
    if (::inet_pton(AF_INET, c.address, &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      std::memcpy(&storage, &v4, sizeof v4);
      // The length is the size of the structure actually filled, so is_loopback sees a complete
      // address of its family.
      length = sizeof v4;
    } else {
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6.sin6_addr), 1);
      v6.sin6_family = AF_INET6;
      std::memcpy(&storage, &v6, sizeof v6);
      length = sizeof v6;
    }
    EXPECT_EQ(is_loopback(storage, length), c.want);
    EXPECT_FALSE(is_loopback(storage, 2)) << "a truncated address is not loopback";
  }

  // A Unix-family address of full length is not loopback, because it is not an IP address at all.
  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  EXPECT_FALSE(is_loopback(unix_address, sizeof unix_address));
}

TEST(HttpRegistry, PeerOfALoopbackTcpConnectionIsLoopback) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Binding to port 0 lets the kernel pick a free port; getsockname below reads it back so that
  // connect can reach it.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // connect on loopback returns once the kernel has queued the connection on the listen backlog,
  // so the accept below returns without another thread.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  // Classification reads the accepted socket's peer address, which here is 127.0.0.1.
  EXPECT_TRUE(peer_is_loopback_for_test(server));

  auto pair = socket_pair();
  EXPECT_FALSE(peer_is_loopback_for_test(pair.first)) << "a peer that is not IP counts as remote";
  EXPECT_FALSE(peer_is_loopback_for_test(UniqueFd())) << "an unreadable peer counts as remote";
}

TEST(HttpRegistry, ErrorPagesAreJsonMessages) {
  struct Case {
    std::uint16_t status;
    std::string body;
  };
  // Each status has its own message, and 502 gets the same body as 500.
  const Case cases[] = {
      {400,
       "{\"message\": \"The browser (or proxy) sent a request that this server could not "
       "understand.\"}\n"},
      {404,
       "{\"message\": \"The requested URL was not found on the server. If you entered the URL "
       "manually please check your spelling and try again.\"}\n"},
      {405, "{\"message\": \"The method is not allowed for the requested URL.\"}\n"},
      {408, "{\"message\": \"The request did not arrive in time.\"}\n"},
      {411,
       "{\"message\": \"A request with this method requires a valid Content-Length header.\"}\n"},
      {413, "{\"message\": \"The data value transmitted exceeds the capacity limit.\"}\n"},
      {431, "{\"message\": \"One or more header fields exceeds the maximum size.\"}\n"},
      {500, "{\"message\": \"Internal Server Error\"}\n"},
      {503, "{\"message\": \"The server is busy. Please try again later.\"}\n"},
      {502, "{\"message\": \"Internal Server Error\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ErrorPage page = server_error_page(c.status);
    EXPECT_EQ(page.status, c.status);
    // Every page is JSON with the text under "message", followed by a trailing newline.
    EXPECT_EQ(page.content_type, "application/json");
    EXPECT_EQ(page.body, c.body);
  }
  EXPECT_EQ(error_page(401, "say \"h\xc3\xa9\"").body, "{\"message\": \"say \\\"h\\u00e9\\\"\"}\n");
}

}  // namespace
}  // namespace gate::http
