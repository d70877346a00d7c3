/*
 * Exercises Signal, which holds at most one pending wake-up, and the waits built on it. waitAny
 * gives the index of the signal it consumed, or -1 at the deadline; pause gives false when stopped
 * and true when the loop may go on. Several cases send first and then wait with a deadline already
 * past, which needs no sleeping; others wake a waiter from a second thread.
 */
#include "base/wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace encoder {
namespace {

using namespace std::chrono_literals;

// A deadline already past turns a wait into a poll: a pending signal is still found and consumed,
// otherwise the wait gives up at once.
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
  // With two signals pending, the one listed first is taken and the other stays for the next wait:
  // 1, then 2, then -1.
  EXPECT_EQ(waitAny({&a, &b, &c}, past()), 1);
  EXPECT_EQ(waitAny({&a, &b, &c}, past()), 2);
  EXPECT_EQ(waitAny({&a, &b, &c}, past()), -1);
}

TEST(WakeSignal, SendFromAnotherThreadWakesABlockedWaiter) {
  Signal kickLike, other;
  // Starts at -2 so that a waiter that stored nothing can be told from a deadline, which is -1.
  std::atomic<int> got{-2};
  std::thread waiter([&] { got = waitAny({&other, &kickLike}); });
  // Gives the waiter time to block. If it is slower than this, the send is kept and the result is
  // the same.
  std::this_thread::sleep_for(10ms);
  kickLike.send();
  waiter.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_FALSE(kickLike.tryConsume());
}

TEST(WakeSignal, ManySendersOneWaiterNeverLoseTheLastWakeUp) {
  Signal s;
  std::atomic<bool> stop{false};
  // The short timeout lets the waiter look at stop again even when no further signal comes, so the
  // join below returns.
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

// Each row sends signals, passes some of them to pause as pointers or null, and then checks the
// result and what is still pending. With both sent and passed, stop is consumed and wake is left.
TEST(Pause, StopEndsTheLoopAndEverythingElseLetsItGoOn) {
  struct {
    bool stopSent, wakeSent;
    bool passStop, passWake;
    bool want;
    bool stopLeft, wakeLeft;  // still pending afterwards
  } cases[] = {
      {false, false, true, true, true, false, false},   // the time ran out
      {false, true, true, true, true, false, false},    // woken: the next pass
      {true, false, true, true, false, false, false},   // stopped
      {true, true, true, true, false, false, true},     // stop wins; wake stays for later
      {true, false, true, false, false, false, false},  // no wake signal
      {false, true, false, true, true, false, false},   // no stop signal
      {true, true, false, false, true, true, true},     // neither listened to: a plain sleep
      {false, true, true, false, true, false, true},    // a wake not listened to stays pending
  };
  for (const auto& c : cases) {
    Signal stop, wake;
    if (c.stopSent) stop.send();
    if (c.wakeSent) wake.send();
    bool got = pause(c.passStop ? &stop : nullptr, c.passWake ? &wake : nullptr, past());
    SCOPED_TRACE(testing::Message() << "stop sent " << c.stopSent << " passed " << c.passStop
                                    << ", wake sent " << c.wakeSent << " passed " << c.passWake);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(stop.tryConsume(), c.stopLeft);
    EXPECT_EQ(wake.tryConsume(), c.wakeLeft);
  }
}

TEST(Pause, ASignalFromAnotherThreadCutsALongPauseShort) {
  for (bool byStop : {true, false}) {
    Signal stop, wake;
    std::atomic<int> got{-1};
    // The pause is an hour long, so the join returns soon only if the signal cuts it short.
    std::thread worker([&] { got = pause(&stop, &wake, 1h) ? 1 : 0; });
    std::this_thread::sleep_for(10ms);
    (byStop ? stop : wake).send();
    worker.join();
    EXPECT_EQ(got.load(), byStop ? 0 : 1) << (byStop ? "stop" : "wake");
  }
}

TEST(Pause, WithoutSignalsTheTimeAlwaysRunsOut) { EXPECT_TRUE(pause(nullptr, nullptr, 5ms)); }

}  // namespace
}  // namespace encoder
