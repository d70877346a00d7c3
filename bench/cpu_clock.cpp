// Prints the CPU time each given process has used so far, in nanoseconds, one
// line per process ("-" for one that is gone): the scheduler's own sum over
// all the process's threads, ended ones included, at full precision, where
// /proc/<pid>/stat rounds to 10 ms ticks. A process's children are not in it.
//
//   cpu-clock PID...
#include <time.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    clockid_t clock;
    timespec t;
    auto pid = static_cast<pid_t>(std::atol(argv[i]));
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &t) == 0)
      std::printf("%lld\n", static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec);
    else
      std::printf("-\n");
  }
  return 0;
}
