// Readiness and watchdog notifications to the service manager, and the
// `sd-notify` thread that feeds its watchdog only while the controller lives.
// Sends nothing and logs nothing when NOTIFY_SOCKET is unset.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/clock.h"

namespace gate::notify {

inline constexpr std::string_view kReady = "READY=1";
inline constexpr std::string_view kWatchdog = "WATCHDOG=1";
inline constexpr std::chrono::seconds kFeedPeriod{5};
// A heartbeat at least this old is stale.
inline constexpr std::uint64_t kStaleMs = 10000;

// The process-wide monotonic origin of heartbeats, taken at its first use.
[[nodiscard]] MonoTime time_origin();
// Milliseconds from time_origin() to `now`, rounded down (0 before it).
[[nodiscard]] std::uint64_t ms_since_origin(MonoTime now);

// Sends `message` in one datagram to $NOTIFY_SOCKET (a path, "@" for an
// abstract name, or empty for an address of family only). Every failure is
// ignored.
void notify(std::string_view message);

// Whether the controller showed life recently enough: heartbeat later than now
// counts as fresh.
[[nodiscard]] bool heartbeat_fresh(std::uint64_t now_ms, std::uint64_t heartbeat_ms);

// One pass of the watchdog loop at `now`: sends "WATCHDOG=1" when the
// heartbeat is fresh, else nothing.
void feed_watchdog(MonoTime now, const std::atomic<std::uint64_t>& heartbeat);

// The `sd-notify` thread's body: every kFeedPeriod, "WATCHDOG=1" while the
// heartbeat is fresh. Never returns.
[[noreturn]] void watchdog_loop(std::shared_ptr<const std::atomic<std::uint64_t>> heartbeat);

}  // namespace gate::notify
