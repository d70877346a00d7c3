// Measures, at the gateway's production timing, how long SendPace takes to
// call a peer that stops reading stalled: a 128 kbps stream on loopback to a
// peer that reads for a while, then reads nothing. Prints what the kernel
// reports once a second. Not a test: a run takes a minute or more.
//
//   pace-probe [SECONDS_READING [PEER_RCVBUF [SNDBUF [KBPS [GATHER_MS [own]]]]]]
//
// Buffers of 0 are the system's own; "own" judges from the sender's own
// counts alone, as where the system does not report the kernel's.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/tcp_queues.h"
#include "support/pace_rig.h"

using namespace std::chrono;

int main(int argc, char** argv) {
  const int reading = argc > 1 ? std::atoi(argv[1]) : 60;
  testing_support::PaceRig::Options o;
  o.peerReceiveBuffer = argc > 2 ? std::atoi(argv[2]) : 0;
  o.sendBuffer = argc > 3 ? std::atoi(argv[3]) : 0;
  o.kbps = argc > 4 ? std::atoi(argv[4]) : 128;
  if (argc > 5) o.gather = milliseconds(std::atoi(argv[5]));
  const bool kernelCounts = !(argc > 6 && std::string(argv[6]) == "own");
  testing_support::PaceRig rig(o);
  encoder::SendPace pace(o.kbps);  // production timing
  const auto start = steady_clock::now();
  const auto stopAt = start + seconds(reading);
  bool stopped = false;
  auto nextSample = start;
  const char* names[] = {"fine", "slow", "stalled"};
  if (auto q = rig.sample(true).queues; q && q->peerWindowUnit) {
    std::printf("# the peer's window unit: %llu bytes\n", (unsigned long long)*q->peerWindowUnit);
  }
  std::printf("# t  pace  handed waiting acked inFlight unsent peerWindow edge\n");
  for (;;) {
    const auto now = steady_clock::now();
    if (!stopped && now >= stopAt) {
      rig.setReading(false);
      stopped = true;
      std::printf("# peer stops reading at %.1f s\n", duration<double>(now - start).count());
    }
    if (now >= nextSample) {
      // The gateway's watchdog ticks once a second with its 10 s timings.
      nextSample += seconds(1);
      auto s = rig.sample(kernelCounts);
      const encoder::Pace p = pace.add(s);
      const double t = duration<double>(s.at - start).count();
      if (s.queues) {
        const auto& q = *s.queues;
        std::printf("%6.1f %-7s %8llu %7llu %8llu %6llu %7lld %8lld %9lld\n", t,
                    names[static_cast<int>(p)], (unsigned long long)s.handed,
                    (unsigned long long)s.waiting, (unsigned long long)q.acked,
                    (unsigned long long)q.inFlight, q.unsent ? (long long)*q.unsent : -1LL,
                    q.peerWindow ? (long long)*q.peerWindow : -1LL,
                    q.peerWindow ? (long long)(q.acked + *q.peerWindow) : -1LL);
      } else {
        std::printf("%6.1f %-7s %8llu %7llu (no kernel counts)\n", t, names[static_cast<int>(p)],
                    (unsigned long long)s.handed, (unsigned long long)s.waiting);
      }
      std::fflush(stdout);
      if (p == encoder::Pace::stalled && stopped) {
        std::printf("# stalled %.1f s after the peer stopped reading\n",
                    duration<double>(s.at - stopAt).count());
        return 0;
      }
      if (p == encoder::Pace::stalled) std::printf("# stalled while the peer reads\n");
      if (t > reading + 600) {
        std::printf("# not stalled 600 s after the peer stopped\n");
        return 1;
      }
    }
    rig.step();
  }
}
