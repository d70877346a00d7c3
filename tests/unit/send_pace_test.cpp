#include "encoder/send_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

namespace {

using encoder::Pace;
using encoder::SendPace;
using encoder::SendPaceTiming;

constexpr double kStream = 16000;  // 128 kbps in bytes per second

// A sender, a path and a peer, simulated in steps of 100 ms (the gateway's
// gather: one write of 1.6 kB per step at 128 kbps). The sender's kernel holds
// up to `sendBuffer` and sends what the path and the peer's window let
// through; the peer's kernel acknowledges all it receives into `peerBuffer`.
// A peer that reads empties its buffer and advertises the whole of it; one
// that does not keeps its window's far edge where it was, so the window
// shrinks by what arrives, in whole units of `scale` (what is under a unit
// per acknowledgement is not taken off, as the scaled window is rounded up).
struct Scenario {
  double seconds = 120;
  std::function<double(double)> encoder = [](double) { return kStream; };   // bytes/s offered
  std::function<double(double)> path = [](double) { return 4 * kStream; };  // bytes/s
  std::function<bool(double)> reads = [](double) { return true; };  // reads in the step at t
  double peerBuffer = 2.5e6;
  double scale = 128;
  double sendBuffer = 64e3;
  double startWaiting = 0;  // queued before the connection was made
  bool kernelCounts = true;
  double tick = 1.0;  // the watchdog's
};

struct Outcome {
  std::optional<double> firstStalled, firstSlow, slowEnded;
  double lastWindow = 0;
};

Outcome run(const Scenario& s, const SendPaceTiming& timing = {}) {
  SendPace pace(128, timing);
  const SendPace::Clock::time_point t0{};
  const double dt = 0.1;
  double waiting = s.startWaiting, handed = 0, unsent = 0, acked = 0, unread = 0;
  double window = s.peerBuffer;
  double nextTick = 0;
  Outcome out;
  for (int step = 0; step * dt < s.seconds; ++step) {
    const double t = step * dt;
    waiting += std::round(s.encoder(t) * dt);
    const double move = std::min(waiting, s.sendBuffer - unsent);
    waiting -= move;
    handed += move;
    unsent += move;
    const double sent = std::max(
        0.0, std::min({unsent, std::round(s.path(t) * dt), window, s.peerBuffer - unread}));
    unsent -= sent;
    acked += sent;
    unread += sent;
    if (s.reads(t)) {
      unread = 0;
      window = std::floor(s.peerBuffer / s.scale) * s.scale;
    } else {
      window = std::max(0.0, window - std::floor(sent / s.scale) * s.scale);
    }
    if (t + 1e-9 < nextTick) continue;
    nextTick += s.tick;
    SendPace::Sample sample;
    sample.at = t0 + std::chrono::milliseconds(std::lround(t * 1000));
    sample.handed = static_cast<std::uint64_t>(handed);
    sample.waiting = static_cast<std::uint64_t>(waiting);
    if (s.kernelCounts) {
      encoder::platform::TcpQueues q;
      q.acked = static_cast<std::uint64_t>(acked);
      q.unsent = static_cast<std::uint64_t>(unsent);
      q.peerWindow = static_cast<std::uint64_t>(window);
      sample.queues = q;
    }
    const Pace p = pace.add(sample);
    if (p == Pace::stalled && !out.firstStalled) out.firstStalled = t;
    if (p == Pace::slow && !out.firstSlow) out.firstSlow = t;
    if (p != Pace::slow && out.firstSlow && !out.slowEnded) out.slowEnded = t;
  }
  out.lastWindow = window;
  return out;
}

// [from, to] in seconds; nullopt: never.
using Range = std::optional<std::pair<double, double>>;

struct Case {
  std::string name;
  Scenario scenario;
  Range stalled;
  Range slow;
  Range slowEnds;
};

std::string describe(const std::optional<double>& t) {
  return t ? std::to_string(*t) + " s" : std::string("never");
}

void expectIn(const char* what, const std::optional<double>& got, const Range& want) {
  if (!want) {
    EXPECT_FALSE(got) << what << " at " << describe(got) << ", expected never";
    return;
  }
  ASSERT_TRUE(got) << what << " never, expected in [" << want->first << ", " << want->second
                   << "] s";
  EXPECT_GE(*got, want->first) << what;
  EXPECT_LE(*got, want->second) << what;
}

Scenario stopsReadingAt(double stop, double scale = 128) {
  Scenario s;
  s.reads = [stop](double t) { return t < stop; };
  s.scale = scale;
  return s;
}

TEST(SendPace, JudgesTheStreamsOfTheseServersAndPaths) {
  auto at = [](double from, double to) { return Range({from, to}); };
  const Range never;
  std::vector<Case> cases;

  cases.push_back({"reading server", Scenario{}, never, never, never});
  {
    // Stopped after a minute: its kernel still takes 2.5 MB, 160 s of stream.
    cases.push_back({"server stops reading", stopsReadingAt(60), at(60, 75), never, never});
    // A window scale of 1024 (a 32 MB receive buffer): 1.6 kB acknowledged
    // take 1 kB off the window.
    cases.push_back({"server stops reading, window scale 1024", stopsReadingAt(60, 1024),
                     at(60, 75), never, never});
    // A scale above one write: the window shrinks by nothing, and it takes a
    // full peer buffer (256 kB: 16 s) for the acknowledgements to stop.
    Scenario s = stopsReadingAt(60, 2048);
    s.peerBuffer = 256e3;
    cases.push_back({"server stops reading, window scale 2048", s, at(76, 90), never, never});
  }
  {
    Scenario s = stopsReadingAt(0);
    cases.push_back({"server never reads", s, at(10, 15), never, never});
  }
  {
    Scenario s;
    s.path = [](double) { return 0.75 * kStream; };
    cases.push_back({"path carries 96 of 128 kbit/s", s, never, at(30, 45), never});
    s.kernelCounts = false;
    // Our send buffer hides the first 64 kB of backlog.
    cases.push_back({"slow path, no kernel counts", s, never, at(30, 65), never});
  }
  {
    Scenario s;
    s.path = [](double t) { return t < 90 ? 0.75 * kStream : 2 * kStream; };
    cases.push_back({"slow path recovers and catches up", s, never, at(30, 45), at(90, 100)});
    s.path = [](double t) { return t < 90 ? 0.75 * kStream : kStream; };
    s.seconds = 150;
    // It keeps up without catching up: the backlog stays, the rate clears it.
    cases.push_back({"slow path recovers to the stream's rate", s, never, at(30, 45), at(90, 125)});
  }
  {
    // A server busy elsewhere for a while, not gone: a shorter pause than
    // `stall`, so its window shrinks for 7 s and then opens again.
    Scenario s;
    s.reads = [](double t) { return t < 40 || t >= 47; };
    cases.push_back({"server pauses reading for 7 s", s, never, never, never});
  }
  for (double period : {2.0, 5.0, 9.0}) {
    Scenario s;
    s.reads = [period](double t) { return std::fmod(t + 0.05, period) < 0.1; };
    s.peerBuffer = 400e3;
    cases.push_back(
        {"server reads every " + std::to_string(period) + " s", s, never, never, never});
  }
  {
    Scenario s;
    s.peerBuffer = 8192;
    s.scale = 1;
    cases.push_back({"small steady window", s, never, never, never});
  }
  {
    Scenario s;
    s.encoder = [](double t) { return t >= 30 && t < 70 ? 0.0 : kStream; };
    cases.push_back({"encoder pauses for 40 s", s, never, never, never});
  }
  for (double outage : {5.0, 8.0}) {
    Scenario s;
    s.path = [outage](double t) { return t >= 40 && t < 40 + outage ? 0.0 : 4 * kStream; };
    cases.push_back({"network gone for " + std::to_string(outage) + " s", s, never, never, never});
  }
  {
    Scenario s;
    s.path = [](double t) { return t >= 40 && t < 60 ? 0.0 : 4 * kStream; };
    cases.push_back({"network gone for 20 s", s, at(50, 52), never, never});
  }
  {
    Scenario s;
    s.startWaiting = 5 * kStream;  // what came while the server was answering
    s.path = [](double) { return 1.2 * kStream; };
    cases.push_back({"backlog at the start, path a little faster", s, never, never, never});
  }
  {
    Scenario s = stopsReadingAt(60);
    s.kernelCounts = false;
    s.peerBuffer = 128e3;
    // Send and receive buffers full after 12 s, then nothing moves for 10 s.
    cases.push_back({"server stops reading, no kernel counts", s, at(80, 85), never, never});
    cases.push_back({"reading server, no kernel counts",
                     [] {
                       Scenario r;
                       r.kernelCounts = false;
                       return r;
                     }(),
                     never, never, never});
  }
  {
    Scenario s = stopsReadingAt(60);
    s.tick = 0.1;  // a watchdog that ticks with every gather
    cases.push_back({"server stops reading, sampled every 100 ms", s, at(60, 75), never, never});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = run(c.scenario);
    expectIn("stalled", got.firstStalled, c.stalled);
    expectIn("slow", got.firstSlow, c.slow);
    expectIn("slow ended", got.slowEnded, c.slowEnds);
  }
}

TEST(SendPace, TimingComesFromItsStruct) {
  // The same stopped server, judged over 2 s instead of 10.
  SendPaceTiming quick;
  quick.stall = std::chrono::seconds(2);
  quick.slowAfter = std::chrono::seconds(6);
  Scenario stops = stopsReadingAt(20);
  stops.seconds = 40;
  Outcome got = run(stops, quick);
  expectIn("stalled", got.firstStalled, Range({21, 24}));

  Scenario slow;
  slow.seconds = 30;
  slow.path = [](double) { return 0.5 * kStream; };
  got = run(slow, quick);
  expectIn("slow", got.firstSlow, Range({6, 14}));
}

TEST(SendPace, ReportsWhatThePathCarries) {
  SendPace pace(128);
  const SendPace::Clock::time_point t0{};
  encoder::platform::TcpQueues q;
  q.peerWindow = 65536;
  for (int s = 0; s <= 40; ++s) {
    SendPace::Sample sample;
    sample.at = t0 + std::chrono::seconds(s);
    q.acked = 12000ull * s;  // 96 kbit/s
    q.unsent = 4000ull * s;  // what falls behind
    sample.handed = q.acked + *q.unsent;
    sample.queues = q;
    pace.add(sample);
  }
  EXPECT_EQ(pace.pace(), Pace::slow);
  EXPECT_NEAR(pace.carriedKbps(), 96, 0.01);
  EXPECT_NEAR(pace.backlogSeconds(), 10, 0.01);  // 160 kB at 16 kB/s
}

}  // namespace
