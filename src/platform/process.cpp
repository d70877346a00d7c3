// What both platforms' child processes share, built on ChildProcess alone.
#include "platform/process.h"

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "base/wake.h"

namespace encoder::platform {

Collected runCollect(const std::string& program, const std::vector<std::string>& args,
                     const CollectLimits& limits) {
  Collected c;
  StartOptions options;
  options.mergeOutput = true;
  auto child = ChildProcess::start(program, args, options, &c.startError);
  if (!child) return c;
  // The watchdog ends a child that runs too long; reading ends with its pipe.
  Signal finished;
  std::atomic<bool> timedOut{false};
  std::optional<std::thread> watchdog;
  try {
    watchdog.emplace([&] {
      if (!waitFor(finished, limits.timeout)) {
        timedOut = true;
        child->kill();
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare: the child is waited for without a bound on time.
  }
  bool overflowed = false;
  char buf[16384];
  while (std::size_t n = child->readStdout(buf, sizeof buf)) {
    if (c.output.size() + n > limits.maxOutput) {
      c.output.append(buf, limits.maxOutput - c.output.size());
      overflowed = true;
      child->kill();
      break;
    }
    c.output.append(buf, n);
  }
  c.exitError = child->wait();
  finished.send();
  if (watchdog) watchdog->join();
  if (overflowed)
    c.exitError = Error::failure("wrote more than " + std::to_string(limits.maxOutput) +
                                 " bytes of output; ended");
  else if (timedOut)
    c.exitError = Error::failure("did not finish within " + std::to_string(limits.timeout.count()) +
                                 " ms; ended");
  return c;
}

}  // namespace encoder::platform
