/*
 * Tests that notify() sends its state as one datagram to the socket named in NOTIFY_SOCKET and to
 * no other, and that it leaves no descriptor open. Each Receiver binds its own datagram socket, so
 * a case can check which address got the message. TempDir and ScopedEnv limit the socket files and
 * the variable to one test or case. The timing tests fix an origin with time_origin(), turn
 * MonoTime values into milliseconds since that origin, and check heartbeat freshness and
 * feed_watchdog against a 10,000 ms window.
 */
#include "notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "test_util.h"

namespace gate::notify {
namespace {

using std::chrono::milliseconds;

// A datagram socket standing in for the service manager: bound to a path, or
// to an abstract name when `name` starts with a NUL byte.
class Receiver {
 public:
  // The address length counts only the name's bytes, so an abstract name is bound as exactly those
  // bytes. For a path shorter than sun_path, the zero-initialised array supplies the terminating
  // NUL.
  explicit Receiver(const std::string& name)
      : sock_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LE(name.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(sock_.get(), reinterpret_cast<const sockaddr*>(&addr), len), 0)
        << std::strerror(errno);
  }

  // The next queued datagram, without waiting: the sender has finished by the
  // time notify() returns, so anything it sent is already queued.
  [[nodiscard]] std::optional<std::string> take() const {
    char buf[256];
    // MSG_DONTWAIT makes an empty queue fail at once instead of blocking, and take() reports that
    // as nullopt.
    const ssize_t n = ::recv(sock_.get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  UniqueFd sock_;
};

// An abstract name unique to this process, padded with 'a' to `size` bytes.
std::string abstract_name(std::size_t size) {
  // The pid keeps the abstract name apart from other test processes running at the same time.
  // resize pads with 'a' up to `size`, so abstract_name(40) is the prefix followed by enough 'a'
  // bytes to make 40.
  std::string name = "gate-notify-test-" + std::to_string(::getpid()) + "-";
  name.resize(size, 'a');
  return name;
}

// For each case the test sets NOTIFY_SOCKET, calls notify(kReady) and then drains every receiver.
// The target must yield exactly "READY=1" and then nothing, and every other receiver must yield
// nothing.
TEST(Notify, DeliversToTheAddressInNotifySocketOnly) {
  testing::TempDir dir;
  const std::string short_path = dir.sub("notify");
  // The longest path that fits: 107 bytes and the terminating NUL.
  std::string long_path = dir.sub("");
  // The directory path plus 'p' padding makes a 107-byte name, the most sun_path holds together
  // with its NUL.
  long_path.resize(107, 'p');
  const std::string short_abstract = abstract_name(40);
  const std::string long_abstract = abstract_name(107);

  const Receiver at_short_path(short_path);
  const Receiver at_long_path(long_path);
  // The leading NUL binds an abstract name. In NOTIFY_SOCKET the same address is written with '@'
  // in place of the NUL, as the cases show.
  const Receiver at_short_abstract(std::string(1, '\0') + short_abstract);
  const Receiver at_long_abstract(std::string(1, '\0') + long_abstract);
  const Receiver* const receivers[] = {&at_short_path, &at_long_path, &at_short_abstract,
                                       &at_long_abstract};

  struct Case {
    const char* name;
    std::optional<std::string> env;
    const Receiver* target;  // nullptr: nobody gets anything
  };
  const Case cases[] = {
      {"path", short_path, &at_short_path},
      {"path of 107 bytes", long_path, &at_long_path},
      // A cut-down name would reach the 107-byte receiver.
      {"path of 108 bytes", long_path + "x", nullptr},
      {"abstract name", "@" + short_abstract, &at_short_abstract},
      {"abstract name of 107 bytes", "@" + long_abstract, &at_long_abstract},
      {"abstract name of 108 bytes", "@" + long_abstract + "x", nullptr},
      {"empty value", "", nullptr},
      {"unset", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ScopedEnv sets the variable for this iteration only, or unsets it when c.env is nullopt.
    testing::ScopedEnv env("NOTIFY_SOCKET", c.env);
    notify(kReady);
    for (const Receiver* r : receivers) {
      if (r == c.target) {
        // The target is read twice, once here and once by the check below, which proves exactly
        // one datagram arrived.
        EXPECT_EQ(r->take(), "READY=1");
      }
      EXPECT_EQ(r->take(), std::nullopt);
    }
  }
}

// The test counts the entries of /proc/self/fd before and after 20 notify calls, so a socket left
// open by each call would raise the count by 20. The error_code overload keeps a failed listing
// from throwing.
TEST(Notify, KeepsNoDescriptorOpen) {
  testing::TempDir dir;
  const Receiver receiver(dir.sub("notify"));
  testing::ScopedEnv env("NOTIFY_SOCKET", dir.sub("notify"));
  auto open_fds = [] {
    std::error_code ec;
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd", ec),
                         std::filesystem::directory_iterator());
  };
  const auto before = open_fds();
  for (int i = 0; i < 20; ++i) {
    notify(kWatchdog);
    // ASSERT stops the loop at the first missing message, so the final count is never compared
    // after a failed send.
    ASSERT_EQ(receiver.take(), "WATCHDOG=1");
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(Notify, MillisecondsSinceOriginRoundDownAndStopAtZero) {
  const MonoTime origin = time_origin();
  // A second call must give the same origin, or ms_since_origin would count from a moving point.
  EXPECT_EQ(time_origin(), origin);
  struct Case {
    const char* name;
    MonoTime now;
    std::uint64_t want;
  };
  // Results are truncated toward zero, so 12,345,999 µs gives 12,345 ms. A time before the origin
  // gives 0 and does not wrap around.
  const Case cases[] = {
      {"origin", origin, 0},
      {"before the origin", origin - std::chrono::seconds(3), 0},
      {"just under a millisecond", origin + std::chrono::nanoseconds(999'999), 0},
      {"seconds and a fraction", origin + std::chrono::microseconds(12'345'999), 12'345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ms_since_origin(c.now), c.want);
  }
}

TEST(Notify, HeartbeatIsFreshForUnderTenSeconds) {
  struct Case {
    const char* name;
    std::uint64_t now_ms;
    std::uint64_t heartbeat_ms;
    bool want;
  };
  // A heartbeat is fresh while now minus heartbeat is under 10,000 ms: 40,001 is 9,999 ms old and
  // fresh, while 40,000 is stale. A heartbeat later than now counts as fresh, even UINT64_MAX at
  // now 0, so no unsigned wrap-around makes it look stale.
  const Case cases[] = {
      {"same instant", 50'000, 50'000, true},
      {"9,999 ms old", 50'000, 40'001, true},
      {"10,000 ms old", 50'000, 40'000, false},
      {"much older", 50'000, 0, false},
      {"later than now", 50'000, 50'001, true},
      {"far later than now", 0, UINT64_MAX, true},
      {"at the origin, 10,000 ms on", 10'000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heartbeat_fresh(c.now_ms, c.heartbeat_ms), c.want);
  }
}

TEST(Notify, WatchdogPassFeedsOnlyWhileTheControllerBeats) {
  testing::TempDir dir;
  const Receiver receiver(dir.sub("notify"));
  testing::ScopedEnv env("NOTIFY_SOCKET", dir.sub("notify"));
  // Now is 60,000 ms past the origin. A heartbeat at 50,001 is 9,999 ms old, and one at 60,005 is
  // the controller writing after the clock was read.
  const MonoTime now = time_origin() + milliseconds(60'000);
  struct Case {
    const char* name;
    std::uint64_t heartbeat_ms;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"9,999 ms old", 50'001, "WATCHDOG=1"},
      {"10,000 ms old", 50'000, std::nullopt},
      {"written after the clock was read", 60'005, "WATCHDOG=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // feed_watchdog reads the heartbeat through an atomic, so each case builds one holding its
    // value.
    const std::atomic<std::uint64_t> heartbeat{c.heartbeat_ms};
    feed_watchdog(now, heartbeat);
    EXPECT_EQ(receiver.take(), c.want);
    EXPECT_EQ(receiver.take(), std::nullopt);
  }
}

}  // namespace
}  // namespace gate::notify
