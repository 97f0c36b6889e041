// One-shot reply slots: a requester hands the sending half to the thread that
// answers and waits on the receiving half with a deadline. Either half may be
// used from any thread; each half is used by one thread at a time.
//
// Rules the slot keeps:
//   - a value is sent at most once (a second send is a broken invariant);
//   - a receiver that gave up (timed out or was dropped) makes a later send
//     drop its value, destroyed on the sender's thread outside the slot lock,
//     so a value whose destructor does work (posting a message) is safe;
//   - a sender dropped without sending wakes the receiver at once with
//     nothing, instead of leaving it to its deadline.
//
// Waiting uses the steady clock directly: it is the transport's real wait,
// never a decision of the controller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/mutex.h"

namespace gate {

namespace reply_detail {

template <typename T>
struct Slot {
  Mutex mu;  // leaf lock: held only to move the value in or out
  std::condition_variable cv;
  std::optional<T> value GATE_GUARDED_BY(mu);
  bool sent GATE_GUARDED_BY(mu) = false;
  bool sender_gone GATE_GUARDED_BY(mu) = false;
  bool receiver_gone GATE_GUARDED_BY(mu) = false;
};

}  // namespace reply_detail

template <typename T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<reply_detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      abandon();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplySender() { abandon(); }

  // Fills the slot. False when the receiver has gone; the value is then
  // destroyed before this returns.
  bool send(T value) {
    GATE_CHECK(slot_ != nullptr, "reply sent twice or through an empty sender");
    std::optional<T> dropped;
    bool delivered = false;
    {
      MutexLock lock(slot_->mu);
      GATE_CHECK(!slot_->sent, "reply slot filled twice");
      slot_->sent = true;
      if (slot_->receiver_gone) {
        dropped.emplace(std::move(value));
      } else {
        slot_->value.emplace(std::move(value));
        delivered = true;
      }
    }
    slot_->cv.notify_all();
    slot_.reset();
    return delivered;
  }

  // Whether the receiver still waits; a hint only, the receiver may give up
  // right after.
  [[nodiscard]] bool receiver_waiting_for_test() const {
    if (slot_ == nullptr) return false;
    MutexLock lock(slot_->mu);
    return !slot_->receiver_gone;
  }

 private:
  void abandon() {
    if (slot_ == nullptr) return;
    {
      MutexLock lock(slot_->mu);
      slot_->sender_gone = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }

  std::shared_ptr<reply_detail::Slot<T>> slot_;
};

template <typename T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<reply_detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      give_up();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplyReceiver() { give_up(); }

  // The value once it is sent, or nothing when the deadline passes or the
  // sender was dropped without sending. Either way the receiver has given up
  // afterwards: a value sent later is dropped by the sender.
  [[nodiscard]] std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (slot_ == nullptr) return std::nullopt;
    std::optional<T> out;
    {
      MutexLock lock(slot_->mu);
      slot_->cv.wait_until(lock.native(), deadline, [&]() GATE_REQUIRES(slot_->mu) {
        return slot_->value.has_value() || slot_->sender_gone;
      });
      out = std::move(slot_->value);
      slot_->value.reset();
      slot_->receiver_gone = true;
    }
    slot_.reset();
    return out;
  }

  // The value if it has been sent already; otherwise nothing and the receiver
  // keeps waiting.
  [[nodiscard]] std::optional<T> try_take() {
    if (slot_ == nullptr) return std::nullopt;
    std::optional<T> out;
    {
      MutexLock lock(slot_->mu);
      if (!slot_->value) return std::nullopt;
      out = std::move(slot_->value);
      slot_->value.reset();
      slot_->receiver_gone = true;
    }
    slot_.reset();
    return out;
  }

 private:
  void give_up() {
    if (slot_ == nullptr) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    {
      MutexLock lock(slot_->mu);
      slot_->receiver_gone = true;
      dropped = std::move(slot_->value);
      slot_->value.reset();
    }
    slot_.reset();
  }

  std::shared_ptr<reply_detail::Slot<T>> slot_;
};

// A fresh slot's two halves.
template <typename T>
[[nodiscard]] std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto slot = std::make_shared<reply_detail::Slot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

}  // namespace gate
