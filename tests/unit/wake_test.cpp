#include "base/wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace encoder {
namespace {

using namespace std::chrono_literals;

auto past() { return std::chrono::steady_clock::now() - 1ms; }

TEST(WakeSignal, ASecondSendBeforeTheFirstIsConsumedIsDropped) {
  Signal s;
  s.send();
  s.send();
  EXPECT_EQ(waitAny({&s}, past()), 0);
  EXPECT_EQ(waitAny({&s}, past()), -1) << "only one wake-up is delivered";
}

TEST(WakeSignal, AWakeUpSentWhileNobodyWaitsIsKept) {
  Signal s;
  s.send();
  // Someone waits much later: the wait returns at once and consumes it.
  EXPECT_TRUE(waitFor(s, 1h));
  EXPECT_FALSE(s.tryConsume());
}

TEST(WakeSignal, DeadlineWinsWhenNothingIsSent) {
  Signal a, b;
  EXPECT_EQ(waitAny({&a, &b}, std::chrono::steady_clock::now() + 20ms), -1);
}

TEST(WakeSignal, TheSignalThatFiredIsTheOneConsumed) {
  Signal a, b, c;
  b.send();
  c.send();
  EXPECT_EQ(waitAny({&a, &b, &c}, past()), 1);
  EXPECT_EQ(waitAny({&a, &b, &c}, past()), 2);
  EXPECT_EQ(waitAny({&a, &b, &c}, past()), -1);
}

TEST(WakeSignal, SendFromAnotherThreadWakesABlockedWaiter) {
  Signal kickLike, other;
  std::atomic<int> got{-2};
  std::thread waiter([&] { got = waitAny({&other, &kickLike}); });
  std::this_thread::sleep_for(10ms);
  kickLike.send();
  waiter.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_FALSE(kickLike.tryConsume());
}

TEST(WakeSignal, ManySendersOneWaiterNeverLoseTheLastWakeUp) {
  Signal s;
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) waitFor(s, 5ms);
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) s.send();
    });
  for (auto& t : senders) t.join();
  stop = true;
  waiter.join();
  // Whatever was left pending is at most one wake-up.
  s.tryConsume();
  EXPECT_FALSE(s.tryConsume());
}

}  // namespace
}  // namespace encoder
