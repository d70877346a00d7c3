// Child processes started from an argument list, never through a shell: standard
// input on the null device, each output on a pipe or the null device, forced kill
// and wait. A ChildProcess may be shared between threads: one reader per pipe,
// exactly one waiter, and kill() from any thread at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace encoder::platform {

struct StartOptions {
  bool pipeStdout = false;   // standard output on a pipe (else the null device)
  bool pipeStderr = false;   // standard error on a pipe (else the null device)
  bool mergeOutput = false;  // standard error onto the standard output pipe, in write order;
                             // implies pipeStdout, and readStderr() then ends at once
  // A fourth stream, output only, on a pipe that no other process can open:
  // descriptor 3 on POSIX; on Windows the C runtime's descriptor 3, handed
  // over in the start-up information's runtime block, as the C runtime's own
  // spawn does. Programs write to it as "pipe:3" (ffmpeg) or write(3, ...).
  bool pipeExtra = false;
  bool hidden = true;  // Windows: SW_HIDE and no console; off only for a restart
};

class ChildProcess {
 public:
  // program: a full path, or a bare name that the platform's own process start
  // looks up on the search path. args exclude argv[0]. The child inherits the
  // environment and the current directory, and of our handles only its own
  // three standard streams. On failure: nullptr, and *error says what failed
  // ("start ffmpeg.exe: The system cannot find the file specified").
  static std::shared_ptr<ChildProcess> start(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const StartOptions& options, Error* error);

  // Closes the pipes and handles; never kills and never blocks. On POSIX a
  // child that nobody waited for is reaped in the background, so it leaves no
  // zombie behind.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Blocking reads: the number of bytes read, 0 at the end of the stream, on a
  // failure, or for an output that is not on a pipe. The outputs may be read
  // from as many threads at once, one each.
  std::size_t readStdout(char* buf, std::size_t n);
  std::size_t readStderr(char* buf, std::size_t n);
  std::size_t readExtra(char* buf, std::size_t n);

  // Forced termination (SIGKILL / TerminateProcess). A no-op once the child has
  // been reaped, so it can never hit an unrelated process that reuses the id.
  void kill();

  // Blocks until the child has ended. Success for exit code 0; otherwise
  // "exit status N", or on POSIX "signal: killed" for SIGKILL and "signal: N"
  // for other signals. Later calls return the same result at once.
  Error wait();

  int pid() const;

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the program to its end with standard output and error merged into one
// buffer in write order. A start failure is reported in startError, and then
// output is empty and exitError is unset.
struct Collected {
  Error startError;
  Error exitError;
  std::string output;
};
// A tool that hangs (a sound server that stopped answering, a bus that does
// not reply) or that prints without end must hold neither its caller nor its
// memory: past either bound the child is killed, the output kept so far is
// returned and exitError says which bound it met.
struct CollectLimits {
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  std::size_t maxOutput = 1024 * 1024;  // a sound server's listing of its inputs is some kB
};
Collected runCollect(const std::string& program, const std::vector<std::string>& args,
                     const CollectLimits& limits = {});

// Starts the program and forgets it: all standard streams on the null device,
// never waited for, and (POSIX) reaped in the background so no zombie remains.
// Only the start itself can fail.
Error startDetached(const std::string& program, const std::vector<std::string>& args,
                    bool hidden = true);

}  // namespace encoder::platform
