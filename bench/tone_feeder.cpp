// A sound card stand-in for the benchmark: writes a 440 Hz stereo tone
// (44.1 kHz, 16-bit, peaks at -20 dBFS, the capture stand-in's "Studio tone")
// into a FIFO period by period at the pace of the wall clock, as a capture
// driver hands over its buffers. When the reader goes away it waits for the
// next one and starts a fresh schedule. Single-threaded.
//
// SIGUSR1 turns the tone into silence, or back, from the next period on: a
// level step at the input. After writing the first period of the new level
// the feeder prints "step tone|silence NS" on its standard output, NS being
// CLOCK_MONOTONIC in nanoseconds (the clock Node's hrtime reads), so that the
// driver can time what follows from the moment the step reached the reader.
//
//   tone-feeder FIFO
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "posix_io.h"

namespace {

using bench::monotonicNs;
using bench::writeAll;

volatile sig_atomic_t toggles = 0;
void onToggle(int) { toggles = toggles + 1; }

constexpr int kRate = 44100;
constexpr int kChannels = 2;
// 1,024 frames (23 ms), the frame the suites' generated tone comes in. 4,096
// bytes is also PIPE_BUF, so each period reaches the reader whole: darkice's
// ALSA file plugin reads 4,096 bytes at a time and pads a short read with the
// null slave's silence, which would have it encode faster than real time.
constexpr int kPeriodFrames = 1024;

// One second holds exactly 440 cycles, so it loops without a seam.
std::vector<std::int16_t> oneSecond() {
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(kRate) * kChannels);
  for (int i = 0; i < kRate; ++i) {
    auto s = static_cast<std::int16_t>(
        std::lround(0.1 * 32767 * std::sin(2 * M_PI * 440.0 * i / kRate)));
    pcm[kChannels * i] = s;
    pcm[kChannels * i + 1] = s;
  }
  return pcm;
}

// The start plus `frames` worth of time, exact to the nanosecond, so that the
// schedule never drifts from the sample rate.
timespec after(const timespec& start, long long frames) {
  long long ns = start.tv_nsec + frames * 1'000'000'000LL / kRate;
  timespec t = start;
  t.tv_sec += static_cast<time_t>(ns / 1'000'000'000LL);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000LL);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tone-feeder FIFO\n");
    return 2;
  }
  // A reader that leaves must not end the feeder: the next session reopens.
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction toggle = {};
  toggle.sa_handler = onToggle;
  ::sigaction(SIGUSR1, &toggle, nullptr);
  sig_atomic_t seen = 0;
  bool silent = false;
  const auto tone = oneSecond();
  std::vector<std::int16_t> period(static_cast<std::size_t>(kPeriodFrames) * kChannels);
  const auto* bytes = reinterpret_cast<const char*>(period.data());
  const std::size_t periodBytes = period.size() * 2;
  for (;;) {
    int fd = ::open(argv[1], O_WRONLY);  // blocks until a reader opens the FIFO
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("tone-feeder: open");
      return 1;
    }
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    long long written = 0;  // frames
    for (;;) {
      const bool step = toggles != seen;
      if (step) {
        seen = toggles;
        silent = !silent;
      }
      for (std::size_t i = 0; i < period.size(); ++i)
        period[i] =
            silent ? 0 : tone[(static_cast<std::size_t>(written) * kChannels + i) % tone.size()];
      if (!writeAll(fd, bytes, periodBytes)) break;
      if (step) {
        std::printf("step %s %lld\n", silent ? "silence" : "tone", monotonicNs());
        std::fflush(stdout);
      }
      written += kPeriodFrames;
      timespec next = after(start, written);
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
    }
    ::close(fd);
  }
}
