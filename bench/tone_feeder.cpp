// A sound card stand-in for the benchmark: writes a 440 Hz stereo tone
// (44.1 kHz, 16-bit, peaks at -20 dBFS, the capture stand-in's "Studio tone")
// into a FIFO in 50 ms periods at the pace of the wall clock, as a capture
// driver hands over its buffers. When the reader goes away it waits for the
// next one and starts a fresh schedule. Single-threaded.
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

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kPeriodFrames = kRate / 20;  // 50 ms, the agent's capture buffer
constexpr long kPeriodNs = 50'000'000;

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

void addNs(timespec& t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tone-feeder FIFO\n");
    return 2;
  }
  // A reader that leaves must not end the feeder: the next session reopens.
  ::signal(SIGPIPE, SIG_IGN);
  const auto tone = oneSecond();
  const auto* bytes = reinterpret_cast<const char*>(tone.data());
  const std::size_t periodBytes = static_cast<std::size_t>(kPeriodFrames) * kChannels * 2;
  const std::size_t total = tone.size() * 2;
  for (;;) {
    int fd = ::open(argv[1], O_WRONLY);  // blocks until a reader opens the FIFO
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("tone-feeder: open");
      return 1;
    }
    timespec next;
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    std::size_t at = 0;
    for (;;) {
      if (!writeAll(fd, bytes + at, periodBytes)) break;
      at = (at + periodBytes) % total;
      addNs(next, kPeriodNs);
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
    }
    ::close(fd);
  }
}
