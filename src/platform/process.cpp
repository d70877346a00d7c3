// What both platforms' child processes share, built on ChildProcess alone.
#include "platform/process.h"

namespace encoder::platform {

Collected runCollect(const std::string& program, const std::vector<std::string>& args) {
  Collected c;
  StartOptions options;
  options.mergeOutput = true;
  auto child = ChildProcess::start(program, args, options, &c.startError);
  if (!child) return c;
  char buf[16384];
  while (std::size_t n = child->readStdout(buf, sizeof buf)) c.output.append(buf, n);
  c.exitError = child->wait();
  return c;
}

}  // namespace encoder::platform
