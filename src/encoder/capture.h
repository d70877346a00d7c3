// One metered capture: a child program whose standard output carries the
// meter's PCM, the meter on a thread of its own, optionally a reader that keeps
// the child's first error lines, and a waiter that reaps the child and sends
// done(). The streaming session and the FM monitor each run one. A Capture is
// shared with its threads, which may outlive the session that started it; they
// end by themselves once the child's pipes close. Any thread may call it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "encoder/meter.h"

namespace encoder {

namespace platform {
class ChildProcess;
}

struct SoundInput;

// The head of every ffmpeg argument list that captures a sound input: errors
// only, no console input, the filters on ffmpeg's own thread, no probing of an
// input whose format is known, then the input the user chose (by the text the
// settings keep), found again in the system's listing (findSoundInput).
std::vector<std::string> soundInputArguments(const std::string& device);

// The same head for an input already found: DirectShow with a 50 ms buffer
// and the "audio=" prefix; the sound server with 50 ms fragments, under the
// agent's own name, which the desktop's mixer shows beside the recording;
// ALSA by the device name alone.
std::vector<std::string> soundInputArguments(const SoundInput& input);

// The tail of every ffmpeg argument list that feeds a meter: 16-bit
// little-endian PCM on standard output.
std::vector<std::string> meterOutputArguments();

// How many of the child's first error lines are kept.
inline constexpr std::size_t kKeptErrorLines = 20;

// Runs `work` on a new detached thread, or throws std::system_error when the
// system has none to give.
using ThreadStarter = std::function<void(std::function<void()> work)>;

struct CaptureOptions {
  bool keepErrorLines = false;  // standard error on a pipe; else the null device
  // The child's descriptor 3 on a pipe of its own (see platform::StartOptions),
  // read through readEncoded(): the streaming session's MP3.
  bool encodedOutput = false;
  MeterReport report;
  BlockReport eachBlock;  // while meter.live says yes
  MeterTiming meter;
  // Empty: a detached std::thread. Tests make it fail.
  ThreadStarter startThread;
};

// How a capture child ended.
struct CaptureEnd {
  Error exitError;       // "exit status N" and the like; success for exit code 0
  std::string lastLine;  // the last of the kept error lines; empty without any
};

class Capture {
 public:
  // Starts the child and its threads. On failure returns nullptr, with the
  // reason in *startError: the child's start failure, or the thread start's,
  // in which case the child has been killed and reaped.
  static std::shared_ptr<Capture> start(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const CaptureOptions& options, Error* startError);

  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Sent once, when the child has ended and has been reaped.
  Signal& done() { return done_; }

  // Kills the child if it still runs; returns once it has been reaped.
  void stop();

  // Waits for the child to end, then a moment more for the readers to reach
  // the end of its pipes: the exit can be seen before the last PCM block has
  // been metered and before the child's last words, which say why it
  // stopped, have been read.
  CaptureEnd end();

  // A blocking read of the child's encoded output (CaptureOptions::
  // encodedOutput): the bytes read, 0 once the child has ended or without
  // that output. One reader at a time.
  std::size_t readEncoded(char* buf, std::size_t n);

  // When the meter last got PCM from the child; its start before any.
  std::chrono::steady_clock::time_point lastOutput() const;

 private:
  explicit Capture(std::shared_ptr<platform::ChildProcess> child);
  Error waitExit();
  void readLines();
  void readerEnded();

  std::shared_ptr<platform::ChildProcess> child_;
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);  // the first kKeptErrorLines lines
  std::optional<Error> exitError_ GUARDED_BY(mu_);  // set once, before done_ is sent
  int readersLeft_ GUARDED_BY(mu_) = 0;
  Signal done_;
  Signal readersEnded_;  // sent when readersLeft_ drops to 0
  std::atomic<std::chrono::steady_clock::rep> lastOutput_;
};

}  // namespace encoder
