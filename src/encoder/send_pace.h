// Judges from the gateway's watchdog whether the path to the stream server
// keeps pace with the stream. The gateway's own "one write not taken" watch
// sees a server that stopped reading only once the server's receive buffer,
// our socket's send buffer and our own queue are all full (minutes at stream
// rate), and it never sees a path slower than the stream. This unit looks past
// them through the kernel's counts (platform::tcpQueues): while the peer's
// application reads, its receive window stays put or grows; while it reads
// nothing, its kernel still acknowledges what arrives, and the window shrinks
// by what it is sent (by whole units of its window scale: with a large scale
// and small writes, by less).
//
// Fed one Sample per watchdog tick, it answers:
//
//   verdict  when, over the trailing interval named (history must span it)
//   -------  ------------------------------------------------------------------
//   stalled  reads nothing: over `stall` the peer acknowledged at least a tenth
//            of the stream, its window never grew from one sample to the next,
//            and in each quarter of `stall` it shrank by at least half of what
//            the peer acknowledged in that quarter
//   stalled  nothing moves: over `stall` the peer took (acked, or without the
//            kernel's counts the socket took) less than a tenth of the stream
//            while bytes waited at every sample
//   slow     over `slowAfter` the path carried less than 90 % of the stream's
//            rate while more than `backlog` of stream waited at every sample;
//            it clears once the backlog falls to `backlog` or the path
//            carries 97 % over `slowAfter`
//   fine     anything else: a paused encoder (nothing waits), a server that
//            reads in bursts less than `stall` apart, a small but steady window,
//            a hiccup shorter than `stall`, the first `stall` of a connection
//
// One SendPace per connection. Not thread-safe: the gateway's io thread alone
// calls it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/tcp_queues.h"

namespace encoder {

struct SendPaceTiming {
  // How long the peer may take nothing, or read nothing it was given.
  std::chrono::milliseconds stall = std::chrono::seconds(10);
  // How long the path must carry less than the stream for a warning.
  std::chrono::milliseconds slowAfter = std::chrono::seconds(30);
  // Stream time that may wait unsent or unacknowledged on a path that keeps
  // up (bytes in flight over a long round trip, a write just made).
  std::chrono::milliseconds backlog = std::chrono::seconds(2);
};

enum class Pace { fine, slow, stalled };

class SendPace {
 public:
  using Clock = std::chrono::steady_clock;

  struct Sample {
    Clock::time_point at;
    // Stream bytes the gateway has handed to the socket since it connected
    // (writes completed).
    std::uint64_t handed = 0;
    // Bytes the gateway holds that the socket has not taken yet, the write
    // under way included.
    std::uint64_t waiting = 0;
    // platform::tcpQueues of the socket at `at`; nullopt when unknown.
    std::optional<platform::TcpQueues> queues;
  };

  // `kbps`: the stream's bit rate (128 for 128 kbps).
  SendPace(int kbps, const SendPaceTiming& timing = {});

  // Takes the sample (samples come in time order) and judges the interval
  // that ends with it.
  Pace add(const Sample& sample);

  Pace pace() const { return pace_; }
  // What the path carried over the last `slowAfter` (or as much as has been
  // seen), in kbit/s; and the stream time waiting at the last sample. For the
  // words of a warning.
  double carriedKbps() const { return carriedKbps_; }
  double backlogSeconds() const { return backlogSeconds_; }

 private:
  struct Point {
    Clock::time_point at;
    std::uint64_t handed;
    std::uint64_t acked;    // with kernel
    std::uint64_t window;   // with hasWindow
    std::uint64_t backlog;  // waiting, and with kernel what the kernel holds
    bool kernel;
    bool hasWindow;
  };

  // The index of the newest point at least `span` older than the newest;
  // nullopt while the history is younger.
  std::optional<std::size_t> spanStart(std::chrono::milliseconds span) const;
  // Whether more than `floor` bytes waited at every point from `from` on.
  bool waitedFrom(std::size_t from, double floor) const;
  bool stalled() const;
  // Whether the peer's window never grew from `from` on, and shrank in each
  // quarter of `stall` by at least half of what the peer acknowledged in it.
  bool windowShrank(std::size_t from) const;
  // Whether the path carried less than `share` of the stream over
  // `slowAfter` with more than `backlog` waiting at every sample.
  bool slower(double share) const;
  // Bytes taken between two points: by the peer when both have the
  // kernel's counts, else by the socket.
  static std::uint64_t taken(const Point& from, const Point& to);
  double streamBytes(Clock::duration d) const;

  const double bytesPerSecond_;
  const SendPaceTiming timing_;
  std::deque<Point> history_;
  Pace pace_ = Pace::fine;
  double carriedKbps_ = 0;
  double backlogSeconds_ = 0;
};

}  // namespace encoder
