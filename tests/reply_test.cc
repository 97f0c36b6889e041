#include "base/reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace gate {
namespace {

using namespace std::chrono_literals;

// Counts its destructions, so a test sees where a dropped value went.
struct Counted {
  explicit Counted(std::shared_ptr<int> drops) : drops_(std::move(drops)) {}
  Counted(Counted&& other) noexcept = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() {
    if (drops_) ++*drops_;
  }
  std::shared_ptr<int> drops_;
};

TEST(Reply, ValueSentBeforeTheWaitIsReceived) {
  auto [sender, receiver] = make_reply<int>();
  EXPECT_TRUE(sender.send(7));
  EXPECT_EQ(receiver.wait_until(std::chrono::steady_clock::now()), 7);
}

TEST(Reply, ValueSentFromAnotherThreadWakesTheWaiter) {
  auto [sender, receiver] = make_reply<int>();
  std::thread t([s = std::move(sender)]() mutable { EXPECT_TRUE(s.send(9)); });
  EXPECT_EQ(receiver.wait_until(std::chrono::steady_clock::now() + 60s), 9);
  t.join();
}

TEST(Reply, SendToAReceiverThatGaveUpDropsTheValueOnTheSendersThread) {
  auto drops = std::make_shared<int>(0);
  {
    auto [sender, receiver] = make_reply<Counted>();
    // The deadline has passed: the receiver gives up with nothing.
    EXPECT_FALSE(receiver.wait_until(std::chrono::steady_clock::now() - 1ms).has_value());
    EXPECT_FALSE(sender.receiver_waiting_for_test());
    EXPECT_FALSE(sender.send(Counted(drops)));
    // Dropped inside send, not later when the slot goes away.
    EXPECT_EQ(*drops, 1);
  }
  EXPECT_EQ(*drops, 1);
}

TEST(Reply, ReceiverDroppedWithAnUntakenValueDestroysIt) {
  auto drops = std::make_shared<int>(0);
  auto [sender, receiver] = make_reply<Counted>();
  ASSERT_TRUE(sender.send(Counted(drops)));
  const int before = *drops;  // moved-from temporaries hold no counter
  { auto gone = std::move(receiver); }
  EXPECT_EQ(*drops, before + 1);
}

TEST(Reply, SenderDroppedWithoutSendingWakesTheWaiterWithNothing) {
  auto [sender, receiver] = make_reply<int>();
  std::thread t([s = std::move(sender)]() mutable { auto dropped = std::move(s); });
  // Far deadline: only the dropped sender can end this wait.
  EXPECT_FALSE(receiver.wait_until(std::chrono::steady_clock::now() + 600s).has_value());
  t.join();
}

TEST(Reply, TryTakeLeavesAnEmptySlotWaiting) {
  auto [sender, receiver] = make_reply<int>();
  EXPECT_FALSE(receiver.try_take().has_value());
  EXPECT_TRUE(sender.receiver_waiting_for_test());
  EXPECT_TRUE(sender.send(3));
  EXPECT_EQ(receiver.try_take(), 3);
}

}  // namespace
}  // namespace gate
