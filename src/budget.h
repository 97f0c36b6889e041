// Byte budgets: the gate reserves every byte it writes in bulk (uploads,
// extracted packages, crash bundles, firmware logs) before writing it. A budget
// counts reserved bytes against a fixed cap and, for persistent storage, keeps
// a minimum of free space on the file system. A Reservation gives its bytes
// back when dropped, so `used` always equals the sum of live reservations.
//
// Every function may be called from any thread. The budget lock is the
// innermost lock of the gate: it is held for a few arithmetic steps and at most
// one statfs, never across a call into another subsystem; `grow` calls its
// eviction callback with the lock released.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"

namespace gate::budget {

// A failed reservation: the bytes asked for in the failing step and what the
// budget could still give at that moment.
struct NoRoom {
  std::uint64_t requested = 0;
  std::uint64_t available = 0;

  bool operator==(const NoRoom&) const = default;
};

// Free bytes on the probed file system, or nothing when they cannot be read.
using FreeProbe = std::function<std::optional<std::uint64_t>()>;

// Called by `grow` with the bytes still missing; true when it freed something.
using EvictFn = std::function<bool(std::uint64_t missing)>;

class Budget {
 public:
  // A budget without a probe applies only its cap.
  explicit Budget(std::uint64_t max, FreeProbe probe = {}, std::uint64_t min_free = 0)
      : max_(max), probe_(std::move(probe)), min_free_(min_free) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Adds n to `used` when the cap (and, with check_disk, the free-space guard)
  // allows it. The probe runs under the lock on every guarded call.
  [[nodiscard]] std::expected<void, NoRoom> try_reserve(std::uint64_t n, bool check_disk);

  // Subtracts n from `used`, saturating at 0.
  void release(std::uint64_t n);

  // Adds n without any check (entries a recorded session still needs).
  void force_add(std::uint64_t n);

  [[nodiscard]] std::uint64_t used() const;
  [[nodiscard]] std::uint64_t max() const { return max_; }

 private:
  mutable Mutex mu_;  // innermost lock; guards used_ only
  std::uint64_t used_ GATE_GUARDED_BY(mu_) = 0;
  const std::uint64_t max_;
  const FreeProbe probe_;
  const std::uint64_t min_free_;
};

// Bytes held against one budget by exactly one holder. Move-only; dropping it
// gives its bytes back exactly once.
class Reservation {
 public:
  Reservation() = default;
  Reservation(std::shared_ptr<Budget> budget, std::uint64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  Reservation(Reservation&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation() { reset(); }

  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  [[nodiscard]] const std::shared_ptr<Budget>& budget() const { return budget_; }

  // Raises the held bytes to `target` with the free-space guard on, calling
  // `evict` with the missing bytes whenever the budget is full and retrying the
  // whole difference after each eviction that freed something. Fails with the
  // last NoRoom when eviction frees nothing; the held bytes are then unchanged.
  [[nodiscard]] std::expected<void, NoRoom> grow(std::uint64_t target, const EvictFn& evict);

  // Takes over the bytes of `other`, which holds them on the same budget;
  // the budget's count does not change.
  void absorb(Reservation other);

  // Gives back everything above `bytes`; a larger count changes nothing.
  void shrink(std::uint64_t bytes);

  // Gives every byte back now and detaches from the budget.
  void reset();

 private:
  std::shared_ptr<Budget> budget_;
  std::uint64_t bytes_ = 0;
};

// A reservation of n bytes with the free-space guard on.
[[nodiscard]] std::expected<Reservation, NoRoom> reserve(const std::shared_ptr<Budget>& budget,
                                                         std::uint64_t n);

// As reserve, with only the cap applied (loading the package cache at start-up).
[[nodiscard]] std::expected<Reservation, NoRoom> reserve_unchecked(
    const std::shared_ptr<Budget>& budget, std::uint64_t n);

// A reservation of n bytes taken without any check; `used` may pass the cap.
[[nodiscard]] Reservation force_reserve(const std::shared_ptr<Budget>& budget, std::uint64_t n);

// An empty reservation grown to n with `evict` making room; on failure nothing
// stays reserved.
[[nodiscard]] std::expected<Reservation, NoRoom> reserve_with_eviction(
    const std::shared_ptr<Budget>& budget, std::uint64_t n, const EvictFn& evict);

// Free bytes available to an unprivileged process on the file system of
// `path`: f_bavail times f_frsize (f_bsize when f_frsize is 0), saturating.
// Nothing when statfs fails.
[[nodiscard]] std::optional<std::uint64_t> free_bytes(const std::string& path);

struct Budgets {
  std::shared_ptr<Budget> runtime;
  std::shared_ptr<Budget> data;  // the same object as `runtime` on a shared file system
};

// Creates the two budgets at start-up. When the runtime directory and the data
// directory in use lie on one device (always so for the fallback data
// directory), both names refer to one budget with the runtime cap and no guard.
[[nodiscard]] Budgets make_budgets(const std::string& runtime_dir, const std::string& data_dir,
                                   std::uint64_t runtime_max, std::uint64_t data_max,
                                   std::uint64_t data_min_free);

}  // namespace gate::budget
