/*
 * Implements the byte budgets. Budget keeps a locked count of used bytes against its cap and, when
 * it has a free-space probe and the caller asks for the guard, against probed free space minus the
 * minimum to keep. Reservation holds bytes taken through the reserve functions and hands them back
 * through release when reset, shrunk, replaced or destroyed. grow alternates between try_reserve
 * and an eviction callback. make_budgets decides whether the runtime and data directories share
 * one budget by comparing their devices.
 */
#include "budget.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <limits>

#include "base/check.h"
#include "base/saturating.h"

namespace gate::budget {

std::expected<void, NoRoom> Budget::try_reserve(std::uint64_t n, bool check_disk) {
  MutexLock lock(mu_);
  // saturating_sub keeps available at 0 when force_add has pushed used past the cap.
  std::uint64_t available = saturating_sub(max_, used_);
  if (check_disk && probe_) {
    // The probe runs under the lock so that two reservations cannot both
    // count the same free space.
    if (std::optional<std::uint64_t> free = probe_()) {
      // A probe that returns nothing leaves only the cap in force. Example: cap room 500, free 300
      // and min_free 100 give available 200.
      available = std::min(available, saturating_sub(*free, min_free_));
    }
  }
  // On failure used_ stays unchanged, so a NoRoom never leaves bytes counted.
  if (available < n) return std::unexpected(NoRoom{n, available});
  used_ += n;
  return {};
}

void Budget::release(std::uint64_t n) {
  MutexLock lock(mu_);
  used_ = saturating_sub(used_, n);
}

void Budget::force_add(std::uint64_t n) {
  MutexLock lock(mu_);
  used_ = saturating_add(used_, n);
}

std::uint64_t Budget::used() const {
  MutexLock lock(mu_);
  return used_;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void Reservation::reset() {
  if (budget_ && bytes_ > 0) budget_->release(bytes_);
  bytes_ = 0;
  budget_.reset();
}

std::expected<void, NoRoom> Reservation::grow(std::uint64_t target, const EvictFn& evict) {
  while (bytes_ < target) {
    // Each round asks for the whole remaining difference, not just what eviction freed. bytes_
    // changes only on success, so a failure leaves the held count as it was.
    auto reserved = budget_->try_reserve(target - bytes_, /*check_disk=*/true);
    if (reserved) {
      bytes_ = target;
      return {};
    }
    NoRoom no_room = reserved.error();
    // Example: requested 100 with available 30 asks evict for 70. The loop repeats until
    // try_reserve succeeds or evict returns false.
    if (!evict || !evict(saturating_sub(no_room.requested, no_room.available))) {
      return std::unexpected(no_room);
    }
  }
  return {};
}

void Reservation::absorb(Reservation other) {
  // An empty other returns before the budget check. Otherwise its bytes_ is zeroed, so its
  // destructor releases nothing and the budget count is unchanged.
  if (other.bytes_ == 0) return;
  GATE_CHECK(budget_ == other.budget_, "a reservation absorbs one of another budget");
  bytes_ += std::exchange(other.bytes_, 0);
}

void Reservation::shrink(std::uint64_t bytes) {
  if (bytes >= bytes_) return;
  budget_->release(bytes_ - bytes);
  bytes_ = bytes;
}

std::expected<Reservation, NoRoom> reserve(const std::shared_ptr<Budget>& budget, std::uint64_t n) {
  auto reserved = budget->try_reserve(n, /*check_disk=*/true);
  if (!reserved) return std::unexpected(reserved.error());
  return Reservation(budget, n);
}

std::expected<Reservation, NoRoom> reserve_unchecked(const std::shared_ptr<Budget>& budget,
                                                     std::uint64_t n) {
  auto reserved = budget->try_reserve(n, /*check_disk=*/false);
  if (!reserved) return std::unexpected(reserved.error());
  return Reservation(budget, n);
}

Reservation force_reserve(const std::shared_ptr<Budget>& budget, std::uint64_t n) {
  budget->force_add(n);
  return Reservation(budget, n);
}

std::expected<Reservation, NoRoom> reserve_with_eviction(const std::shared_ptr<Budget>& budget,
                                                         std::uint64_t n, const EvictFn& evict) {
  // Starting at 0 bytes means a failed grow has nothing to release.
  Reservation reservation(budget, 0);
  auto grown = reservation.grow(n, evict);
  if (!grown) return std::unexpected(grown.error());
  return reservation;
}

std::optional<std::uint64_t> free_bytes(const std::string& path) {
  // c_str would cut a path at an embedded NUL, so such a path is refused.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
  // f_bavail counts f_frsize units; when f_frsize is 0, f_bsize is the unit.
  std::uint64_t unit = fs.f_frsize != 0 ? static_cast<std::uint64_t>(fs.f_frsize)
                                        : static_cast<std::uint64_t>(fs.f_bsize);
  return saturating_mul(static_cast<std::uint64_t>(fs.f_bavail), unit);
}

Budgets make_budgets(const std::string& runtime_dir, const std::string& data_dir,
                     std::uint64_t runtime_max, std::uint64_t data_max,
                     std::uint64_t data_min_free) {
  auto runtime = std::make_shared<Budget>(runtime_max);
  struct stat rt {};
  struct stat dt {};
  // If either stat fails, the directories are treated as on separate devices.
  if (::stat(runtime_dir.c_str(), &rt) == 0 && ::stat(data_dir.c_str(), &dt) == 0 &&
      rt.st_dev == dt.st_dev) {
    // Both names share one object, so data_max, the probe and data_min_free go unused.
    return Budgets{runtime, runtime};
  }
  auto data = std::make_shared<Budget>(
      data_max, [path = data_dir] { return free_bytes(path); }, data_min_free);
  return Budgets{std::move(runtime), std::move(data)};
}

}  // namespace gate::budget
