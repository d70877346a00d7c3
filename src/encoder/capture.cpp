#include "encoder/capture.h"

#include <system_error>
#include <thread>
#include <utility>

#include "encoder/tools.h"
#include "platform/process.h"

namespace encoder {

namespace {

// After the child has exited, how long end() waits for the rest of its
// output; the pipes normally report their end at once.
constexpr auto kLastWordsWait = std::chrono::seconds(1);
// A line without an end is kept only up to this length; reading goes on.
constexpr std::size_t kLongestLine = 65536;

void startDetached(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace

std::vector<std::string> soundInputArguments(const std::string& device) {
  return soundInputArguments(findSoundInput(device));
}

std::vector<std::string> soundInputArguments(const SoundInput& input) {
  // The graphs are a few audio filters, none of which slices its work: a pool
  // of threads, one per core, would only sit idle. The input's format is
  // known from its head, so nothing need be read to find it.
  std::vector<std::string> args = {"-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-nostdin",
                                   "-filter_threads",
                                   "1",
                                   "-filter_complex_threads",
                                   "1",
                                   "-analyzeduration",
                                   "0",
                                   "-f",
                                   input.format};
  if (input.format == "dshow") {
    args.insert(args.end(), {"-audio_buffer_size", "50", "-i", "audio=" + input.name});
  } else if (input.format == "pulse") {
    // 9600 bytes: 50 ms of the 48 kHz 16-bit stereo that ffmpeg asks for.
    args.insert(args.end(),
                {"-name", "Lumivane Encoder", "-fragment_size", "9600", "-i", input.name});
  } else {
    args.insert(args.end(), {"-i", input.name});
  }
  return args;
}

std::vector<std::string> meterOutputArguments() {
  return {"-f", "s16le", "-acodec", "pcm_s16le", "pipe:1"};
}

Capture::Capture(std::shared_ptr<platform::ChildProcess> child)
    : child_(std::move(child)),
      lastOutput_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

std::chrono::steady_clock::time_point Capture::lastOutput() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastOutput_));
}

std::shared_ptr<Capture> Capture::start(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const CaptureOptions& options, Error* startError) {
  platform::StartOptions startOptions;
  startOptions.pipeStdout = true;
  startOptions.pipeStderr = options.keepErrorLines;
  startOptions.pipeExtra = options.encodedOutput;
  auto child = platform::ChildProcess::start(program, args, startOptions, startError);
  if (!child) return nullptr;

  std::shared_ptr<Capture> c(new Capture(child));
  const ThreadStarter run = options.startThread ? options.startThread : startDetached;
  bool waiting = false;
  try {
    run([c] {
      Error exitError = c->child_->wait();
      {
        MutexLock hold(c->mu_);
        c->exitError_ = std::move(exitError);
      }
      c->done_.send();
    });
    waiting = true;

    {
      MutexLock hold(c->mu_);
      c->readersLeft_ = options.keepErrorLines ? 2 : 1;
    }
    run([c, report = options.report, each = options.eachBlock, timing = options.meter] {
      BatchedReader pcm(
          [raw = c.get()](char* buf, std::size_t n) {
            std::size_t got = raw->child_->readStdout(buf, n);
            if (got > 0)
              raw->lastOutput_ = std::chrono::steady_clock::now().time_since_epoch().count();
            return got;
          },
          [&timing] { return gatherNow(timing); });
      meter(std::ref(pcm), report, timing, each);
      c->readerEnded();
    });
    if (options.keepErrorLines) run([c] { c->readLines(); });
  } catch (const std::system_error& e) {
    // Threads already running end once the killed child's pipes close.
    child->kill();
    if (waiting) {
      (void)c->waitExit();
    } else {
      (void)child->wait();
    }
    *startError = Error::failure(e.what());
    return nullptr;
  }
  return c;
}

std::size_t Capture::readEncoded(char* buf, std::size_t n) { return child_->readExtra(buf, n); }

void Capture::stop() {
  child_->kill();
  (void)waitExit();
}

CaptureEnd Capture::end() {
  CaptureEnd result;
  result.exitError = waitExit();
  auto deadline = std::chrono::steady_clock::now() + kLastWordsWait;
  bool reading;
  {
    MutexLock hold(mu_);
    reading = readersLeft_ > 0;
  }
  if (reading) (void)waitAny({&readersEnded_}, deadline);
  MutexLock hold(mu_);
  if (!lines_.empty()) result.lastLine = lines_.back();
  return result;
}

// Only the exit waiter sends done_, and only after storing the result: when
// the caller has already consumed done_, the result is there.
Error Capture::waitExit() {
  for (;;) {
    {
      MutexLock hold(mu_);
      if (exitError_) return *exitError_;
    }
    (void)waitAny({&done_});
  }
}

void Capture::readLines() {
  auto offer = [this](std::string line) {
    MutexLock hold(mu_);
    if (lines_.size() < kKeptErrorLines) lines_.push_back(std::move(line));
  };
  std::string pending;
  char buf[4096];
  for (;;) {
    std::size_t n = child_->readStderr(buf, sizeof buf);
    if (n == 0) break;
    pending.append(buf, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      offer(std::move(line));
    }
    pending.erase(0, start);
    if (pending.size() > kLongestLine) pending.resize(kLongestLine);
  }
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    offer(std::move(pending));
  }
  readerEnded();
}

void Capture::readerEnded() {
  bool last;
  {
    MutexLock hold(mu_);
    last = --readersLeft_ == 0;
  }
  if (last) readersEnded_.send();
}

}  // namespace encoder
