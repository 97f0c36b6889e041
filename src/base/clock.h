// Time as the gate sees it. No code reads a clock directly: production passes
// SystemClock, tests pass FakeClock and advance it. now() is monotonic and
// drives deadlines and timers; wall_now_ms() is Unix milliseconds for records.
// Both clocks may be read from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace gate {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual MonoTime now() const = 0;
  [[nodiscard]] virtual std::int64_t wall_now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] MonoTime now() const override { return MonoClock::now(); }
  [[nodiscard]] std::int64_t wall_now_ms() const override {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// A clock that moves only when told to. Both readings advance together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t wall_start_ms = 1'700'000'000'000) : wall_ms_(wall_start_ms) {}

  [[nodiscard]] MonoTime now() const override {
    return MonoTime(std::chrono::nanoseconds(mono_ns_.load(std::memory_order_acquire)));
  }
  [[nodiscard]] std::int64_t wall_now_ms() const override {
    return wall_ms_.load(std::memory_order_acquire);
  }
  void advance(std::chrono::nanoseconds d) {
    mono_ns_.fetch_add(d.count(), std::memory_order_acq_rel);
    wall_ms_.fetch_add(std::chrono::duration_cast<Millis>(d).count(), std::memory_order_acq_rel);
  }

 private:
  // Starts well away from zero so that "now minus a timeout" stays positive.
  std::atomic<std::int64_t> mono_ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
  std::atomic<std::int64_t> wall_ms_;
};

// A wait in milliseconds for poll(2), rounded up so that a positive time never
// becomes poll's "do not wait" of 0; a negative time is 0.
inline int poll_millis(std::chrono::nanoseconds time) {
  const auto millis = std::chrono::ceil<Millis>(time).count();
  return static_cast<int>(std::clamp<decltype(millis)>(millis, 0, INT_MAX));
}

}  // namespace gate
