#include "platform/tcp_queues.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>

#include "encoder/send_pace.h"
#include "support/deadlines.h"
#include "support/pace_rig.h"

namespace {

using encoder::Pace;
using encoder::SendPace;
using encoder::platform::tcpQueues;
using testing_support::PaceRig;
using namespace std::chrono_literals;

constexpr const char* kUnknown =
    "this system does not report a TCP socket's queues (SIO_TCP_INFO fails): the gateway "
    "judges the path from its own counts alone";

// Steps the rig until `done` holds for its last sample or the bound passes.
template <typename F>
bool stepUntil(PaceRig& rig, F done) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kResultWait;
  while (std::chrono::steady_clock::now() < deadline) {
    rig.step();
    if (done(rig.sample(true))) return true;
  }
  return false;
}

TEST(TcpQueues, ShowWhatThePeerTakesAndWhatItReads) {
  PaceRig::Options o;
  o.peerReads = false;
  PaceRig rig(o);
  if (!tcpQueues(rig.nativeSocket())) GTEST_SKIP() << kUnknown;

  // A peer that reads nothing still acknowledges, and its window shrinks by
  // about what it was sent (in whole units of its window scale).
  auto settled = [](const SendPace::Sample& s) {
    return s.queues && s.queues->acked == s.handed && s.queues->inFlight == 0;
  };
  ASSERT_TRUE(stepUntil(rig, settled));
  const auto first = *rig.sample(true).queues;
  ASSERT_TRUE(first.peerWindow) << "the kernel does not report the peer's window";
  EXPECT_GT(*first.peerWindow, 0u);
  EXPECT_EQ(first.unsent.value_or(0), 0u);
  for (int i = 0; i < 10; ++i) rig.step();
  ASSERT_TRUE(stepUntil(rig, settled));
  const auto later = *rig.sample(true).queues;
  const std::uint64_t took = later.acked - first.acked;
  EXPECT_GE(took, 10 * 1600u);
  if (later.peerWindowUnit) {
    EXPECT_EQ(*later.peerWindow % *later.peerWindowUnit, 0u) << "unit " << *later.peerWindowUnit;
  }
  ASSERT_LT(*later.peerWindow, *first.peerWindow);
  EXPECT_GE(*first.peerWindow - *later.peerWindow, took / 2);

  // Filled: the window is shut, and what the socket took waits unsent.
  rig.fill();
  auto shut = [](const SendPace::Sample& s) {
    return s.queues && s.queues->peerWindow == 0u && s.queues->inFlight == 0;
  };
  ASSERT_TRUE(stepUntil(rig, shut));
  const auto s = rig.sample(true);
  const auto full = *s.queues;
  if (full.unsent) {
    EXPECT_GT(*full.unsent, 0u);
    EXPECT_EQ(full.acked + full.inFlight + *full.unsent, s.handed);
  } else {
    EXPECT_LT(full.acked + full.inFlight, s.handed);
  }

  // Reading again, the peer opens its window.
  rig.setReading(true);
  ASSERT_TRUE(stepUntil(
      rig, [](const SendPace::Sample& s) { return s.queues && s.queues->peerWindow > 0u; }));
}

TEST(TcpQueues, UnknownForAnythingButTcp) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket udp(io, boost::asio::ip::udp::v4());
  EXPECT_FALSE(tcpQueues(udp.native_handle()));
}

struct LoopbackCase {
  const char* name;
  bool peerReads;
  bool kernelCounts;
  // When the peer stops reading; negative: it reads throughout.
  std::chrono::milliseconds stopsAt;
};

// Production-sized writes (1.6 kB every 100 ms: 128 kbps) against the peer's
// real kernel, judged over a second instead of ten. Not stretched for slower
// builds: the kernel's pace is the same in all of them.
TEST(SendPaceOnLoopback, TellsAPeerThatStoppedReadingFromOneThatReads) {
  encoder::SendPaceTiming timing;
  timing.stall = 1s;
  timing.slowAfter = 2s;
  const LoopbackCase cases[] = {
      {"reads", true, true, -1ms},
      {"stops reading", true, true, 2 * timing.stall},
      {"never reads", false, true, 0ms},
      {"reads, no kernel counts", true, false, -1ms},
      {"never reads, no kernel counts", false, false, 0ms},
  };
  const bool known = [] {
    PaceRig probe({});
    return tcpQueues(probe.nativeSocket()).has_value();
  }();
  for (const LoopbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kernelCounts && !known) {
      std::printf("%s: skipped: %s\n", c.name, kUnknown);
      continue;
    }
    PaceRig::Options o;
    o.peerReads = c.peerReads;
    if (!c.kernelCounts) {
      // Without the kernel's counts only full buffers show the stop; small
      // ones fill within the test.
      o.peerReceiveBuffer = 4096;
      o.sendBuffer = 4096;
    }
    PaceRig rig(o);
    SendPace pace(o.kbps, timing);
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> stopped;
    if (c.stopsAt == 0ms) stopped = start;
    // A peer that reads is watched until it could have been called slow as
    // well; one that stopped, until it is found out.
    const auto watchFor =
        c.stopsAt < 0ms ? timing.slowAfter + timing.stall / 2 : testing_support::kResultWait;
    Pace got = Pace::fine;
    while (got != Pace::stalled && std::chrono::steady_clock::now() - start < watchFor) {
      if (!stopped && c.stopsAt > 0ms && std::chrono::steady_clock::now() - start >= c.stopsAt) {
        rig.setReading(false);
        stopped = std::chrono::steady_clock::now();
      }
      rig.step();
      got = pace.add(rig.sample(c.kernelCounts));
      EXPECT_NE(got, Pace::slow);
      if (!stopped) {
        EXPECT_EQ(got, Pace::fine);
      }
    }
    if (!stopped) {
      EXPECT_EQ(got, Pace::fine);
      continue;
    }
    ASSERT_EQ(got, Pace::stalled);
    const auto after = std::chrono::steady_clock::now() - *stopped;
    // A first quarter of `stall` half read still counts as read in none.
    EXPECT_GE(after, timing.stall * 3 / 4);
    std::printf("%s: stalled %.1f s after the peer stopped reading (stall %.1f s)\n", c.name,
                std::chrono::duration<double>(after).count(),
                std::chrono::duration<double>(timing.stall).count());
  }
}

}  // namespace
