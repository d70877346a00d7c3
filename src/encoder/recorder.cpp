#include "encoder/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/paths.h"
#include "encoder/log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/record_file.h"

namespace encoder {

namespace {

using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// Queued bytes that wake the worker before its next flush, and the most
// that may wait for it: a worker stuck on a slow disk costs memory up to
// this, never the stream (about 16 minutes at 128 kbps).
constexpr std::size_t kWakeBytes = 1 << 20;
constexpr std::size_t kMaxQueued = 16 << 20;
// A frame of layer III is at most 1441 bytes; a header is confirmed by the
// next one, so a search keeps up to this much until it can decide.
constexpr std::size_t kMaxFrame = 1441;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t hoursSinceEpoch(const RecordingHour& h) {
  return daysFromCivil(h.year, h.month, h.day) * 24 + h.hour;
}

platform::CivilTime civil(Clock::time_point t) {
  return platform::localCivil(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

RecordingHour hourOf(Clock::time_point t) {
  const platform::CivilTime c = civil(t);
  return {c.year, c.month, c.day, c.hour};
}

std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

// The title without what could break its line or hide in it: C0 and C1
// controls, DEL, and the line and paragraph separators.
std::string cleanTitle(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

struct Chunk {
  Clock::time_point at;
  std::string bytes;
  bool gap = false;  // bytes were dropped before this point
};

struct TitleLine {
  Clock::time_point at;
  std::string text;
};

}  // namespace

std::string recordingName(const RecordingHour& h) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}h", h.year, h.month, h.day, h.hour);
}

std::optional<RecordingHour> parseRecordingName(std::string_view name) {
  // "YYYY-MM-DD HHh.mp3": 18 bytes, nothing more and nothing less.
  if (name.size() != 18) return std::nullopt;
  const std::string_view ext = name.substr(14);
  if (ext != ".mp3" && ext != ".txt") return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t n, int* out) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
      v = v * 10 + (name[i] - '0');
    }
    *out = v;
    return true;
  };
  RecordingHour h{};
  if (!digits(0, 4, &h.year) || name[4] != '-' || !digits(5, 2, &h.month) || name[7] != '-' ||
      !digits(8, 2, &h.day) || name[10] != ' ' || !digits(11, 2, &h.hour) || name[13] != 'h')
    return std::nullopt;
  if (h.month < 1 || h.month > 12 || h.day < 1 || h.day > 31 || h.hour > 23) return std::nullopt;
  return h;
}

RecorderTiming& agentRecorderTiming() {
  static RecorderTiming timing;
  return timing;
}

class Recorder::Worker {
 public:
  Worker(RecorderSettings settings, RecorderTiming timing)
      : settings_(std::move(settings)), timing_(std::move(timing)) {
    if (!timing_.now) timing_.now = [] { return Clock::now(); };
    if (!timing_.space)
      timing_.space = [](const std::filesystem::path& p) {
        std::error_code ec;
        const std::filesystem::space_info s = std::filesystem::space(p, ec);
        if (ec) return std::optional<DiskSpace>();
        return std::optional<DiskSpace>(DiskSpace{s.available, s.capacity});
      };
    if (timing_.hour <= std::chrono::milliseconds::zero()) timing_.hour = std::chrono::hours(1);
    anchor_ = timing_.now();
    MutexLock hold(stateMu_);
    state_.On = settings_.on;
    state_.Active = settings_.on;
    state_.Folder = pathToUtf8(settings_.folder);
    state_.Days = settings_.days;
  }

  void run();

  void write(const char* data, std::size_t n) {
    if (n == 0 || !settings_.on || dropping_.load(std::memory_order_relaxed)) return;
    const Clock::time_point at = timing_.now();
    MutexLock hold(queueMu_);
    if (stop_) return;
    if (queued_ + n > kMaxQueued) {
      // The next bytes that fit start at a frame header again.
      gapPending_ = true;
      wake_.notify_one();
      return;
    }
    Chunk c{at, std::string(data, n)};
    if (gapPending_) {
      queue_.push_back(Chunk{at, {}, true});
      gapPending_ = false;
    }
    queue_.push_back(std::move(c));
    const bool wasBelow = queued_ < kWakeBytes;
    queued_ += n;
    if (wasBelow && queued_ >= kWakeBytes) wake_.notify_one();
  }

  void title(std::string_view text) {
    if (!settings_.on) return;
    const Clock::time_point at = timing_.now();
    MutexLock hold(queueMu_);
    if (stop_) return;
    // Titles come a few an hour; a flood from a broken automation is cut.
    if (titles_.size() >= 1000) return;
    titles_.push_back({at, cleanTitle(text)});
    wake_.notify_one();
  }

  void stop() {
    MutexLock hold(queueMu_);
    stop_ = true;
    wake_.notify_one();
  }

  RecordingState state() const {
    MutexLock hold(stateMu_);
    return state_;
  }

 private:
  enum class Mode {
    start,   // nothing written yet by this recorder
    direct,  // bytes go to the open file
    split,   // a new hour began: bytes go to the old file up to the next frame header
    seek,    // after a gap or a pause: bytes are dropped up to the next frame header
  };

  // The recorder's clock: the wall clock, run faster by a short test hour.
  Clock::time_point recorderTime(Clock::time_point t) const {
    if (timing_.hour == std::chrono::hours(1)) return t;
    const double scale = 3600000.0 / static_cast<double>(timing_.hour.count());
    const auto since = std::chrono::duration<double>(t - anchor_) * scale;
    return anchor_ + std::chrono::duration_cast<Clock::duration>(since);
  }

  std::filesystem::path fileFor(const RecordingHour& h, std::string_view ext) const {
    return settings_.folder / pathFromUtf8(recordingName(h) + std::string(ext));
  }

  bool blocked() const { return !paused_.empty() || !error_.empty(); }

  void fail(const std::string& text) {
    closeMp3(false);
    closeTxt(false);
    if (error_ != text) logf("error: recording: %s", text);
    error_ = text;
    mode_ = Mode::seek;
    scan_.clear();
    dropping_ = true;
  }

  void prepareFolder() {
    if (Error e = platform::createDirectories(settings_.folder)) {
      fail("the folder " + pathToUtf8(settings_.folder) + " can't be made (" + e.text() + ")");
      return;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(settings_.folder, ec)) {
      fail(pathToUtf8(settings_.folder) + " is not a folder");
      return;
    }
    // A folder that takes no files says so now rather than at the first
    // byte of the stream.
    const std::filesystem::path probe = settings_.folder / ".lumivane-write-test";
    Error e;
    auto f = platform::RecordFile::open(probe, &e);
    if (f) e = f->write("x");
    f.reset();
    std::filesystem::remove(probe, ec);
    if (e) {
      fail("can't write in " + pathToUtf8(settings_.folder) + " (" + e.text() + ")");
      return;
    }
    if (!error_.empty()) logf("recording: %s can be written again", pathToUtf8(settings_.folder));
    error_.clear();
  }

  void checkSpace() {
    const std::optional<DiskSpace> s = timing_.space(settings_.folder);
    if (!s) return;  // unknown: writing tells
    auto enough = [&](double margin) {
      return static_cast<double>(s->free) >= margin * static_cast<double>(kRecordMinFree) &&
             static_cast<double>(s->free) * 100 >=
                 margin * kRecordMinFreePercent * static_cast<double>(s->total);
    };
    if (paused_.empty() && !enough(1.0)) {
      paused_ = "the disk is almost full (" + gigabytes(s->free) + " free)";
      logf("recording paused: the disk of %s is almost full (%s free)",
           pathToUtf8(settings_.folder), gigabytes(s->free));
      cutMp3();
      mode_ = Mode::seek;
      scan_.clear();
      // Old recordings may be what fills it.
      retention();
    } else if (!paused_.empty() && enough(1.1)) {
      paused_.clear();
      logf("recording resumed: the disk has room again (%s free)", gigabytes(s->free));
    }
  }

  void retention() {
    const auto keep =
        std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24) * settings_.days);
    const RecordingHour cutoff = hourOf(recorderTime(timing_.now()) - keep);
    std::uint64_t bytes = 0;
    std::optional<RecordingHour> oldest;
    std::error_code ec;
    std::filesystem::directory_iterator it(settings_.folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::filesystem::path& p = it->path();
      std::optional<RecordingHour> h = parseRecordingName(pathToUtf8(p.filename()));
      if (!h) continue;
      std::error_code stat;
      // Only plain files: a folder or a link of that name is not ours.
      if (!std::filesystem::is_regular_file(it->symlink_status(stat)) || stat) continue;
      const bool open = (fileHour_ && *fileHour_ == *h) || (txtHour_ && *txtHour_ == *h);
      if (*h < cutoff && !open) {
        std::error_code gone;
        if (std::filesystem::remove(p, gone)) continue;
        if (gone) logf("error: recording: %s can't be deleted (%s)", pathToUtf8(p), gone.message());
      }
      bytes += it->file_size(stat);
      if (!oldest || *h < *oldest) oldest = h;
    }
    onDisk_ = bytes;
    oldest_ = oldest;
  }

  bool openMp3(const RecordingHour& h) {
    Error e;
    mp3_ = platform::RecordFile::open(fileFor(h, ".mp3"), &e);
    if (!mp3_) {
      fail("can't write in " + pathToUtf8(settings_.folder) + " (" + e.text() + ")");
      return false;
    }
    fileHour_ = h;
    if (!oldest_ || h < *oldest_) oldest_ = h;
    return true;
  }

  // Adds stream bytes for the open file, following its frames so that a cut
  // (a pause, a gap) can end the file after its last whole frame.
  void append(std::string_view b) {
    const std::size_t base = out_.size();
    out_ += b;
    for (std::size_t i = 0; i < b.size() && !lost_;) {
      if (skip_ > 0) {
        const std::size_t k = std::min(skip_, b.size() - i);
        skip_ -= k;
        i += k;
        continue;
      }
      if (head_.empty()) frameStart_ = base + i;
      const std::size_t k = std::min<std::size_t>(4 - head_.size(), b.size() - i);
      head_.append(b.substr(i, k));
      i += k;
      if (head_.size() < 4) break;
      const std::size_t len = mp3FrameLength(reinterpret_cast<const unsigned char*>(head_.data()));
      head_.clear();
      if (len == 0) lost_ = true;  // not frames after all: nothing is cut then
      skip_ = len - 4;
    }
    if (lost_ || (skip_ == 0 && head_.empty())) frameStart_ = out_.size();
  }

  // Starts following frames at the file's present end (a frame header or a
  // tag whose length `skip` says).
  void followFrames(std::size_t skip) {
    skip_ = skip;
    head_.clear();
    lost_ = false;
    frameStart_ = out_.size();
  }

  // Writes what is queued for the file; `whole` also a frame not yet complete.
  void writeOut(bool whole = false) {
    if (!mp3_ || out_.empty()) {
      out_.clear();
      frameStart_ = 0;
      return;
    }
    const std::size_t n = whole ? out_.size() : frameStart_;
    Error e = mp3_->write(std::string_view(out_).substr(0, n));
    if (!e) onDisk_ += n;
    out_.erase(0, n);
    frameStart_ -= std::min(frameStart_, n);
    if (e) fail("stopped: " + e.text());
  }

  // Ends the file after its last whole frame: the rest was cut off.
  void cutMp3() {
    out_.resize(std::min(out_.size(), frameStart_));
    closeMp3(true);
  }

  void closeMp3(bool sync) {
    if (sync) writeOut(true);
    out_.clear();
    frameStart_ = 0;
    if (mp3_ && sync)
      if (Error e = mp3_->sync()) logf("error: recording: %s", e.text());
    mp3_.reset();
    fileHour_.reset();
  }

  void closeTxt(bool sync) {
    if (txt_ && sync)
      if (Error e = txt_->sync()) logf("error: recording: %s", e.text());
    txt_.reset();
    txtHour_.reset();
  }

  void take(const Chunk& c) {
    if (c.gap) {
      // Whatever was cut, the file goes on at a frame.
      if (mode_ == Mode::split) append(scan_);
      if (mode_ == Mode::direct || mode_ == Mode::split) cutMp3();
      mode_ = Mode::seek;
      scan_.clear();
      return;
    }
    if (blocked()) {
      mode_ = Mode::seek;
      scan_.clear();
      return;
    }
    const RecordingHour h = hourOf(recorderTime(c.at));
    switch (mode_) {
      case Mode::start: {
        if (!openMp3(h)) return;
        // The encoder's first bytes may be a tag before any frame: a new
        // file starts with them. An hour's file that exists already (the
        // stream started again) goes on at a frame.
        const bool tag = c.bytes.compare(0, 3, "ID3") == 0;
        if (mp3_->initialSize() == 0 && tag) {
          mode_ = Mode::direct;
          // An ID3v2 tag: ten bytes, then a size in 7-bit bytes.
          std::size_t tagLength = 0;
          if (c.bytes.size() >= 10) {
            for (int i = 6; i < 10; ++i)
              tagLength = tagLength << 7 | (static_cast<unsigned char>(c.bytes[i]) & 0x7F);
            tagLength += (c.bytes[5] & 0x10) ? 20 : 10;
          }
          followFrames(tagLength);
          lost_ = tagLength == 0;
          append(c.bytes);
          return;
        }
        mode_ = Mode::seek;
        target_ = h;
        scan_ = c.bytes;
        break;
      }
      case Mode::direct:
        if (fileHour_ && *fileHour_ == h) {
          append(c.bytes);
          return;
        }
        mode_ = Mode::split;
        target_ = h;
        scan_ = c.bytes;
        break;
      case Mode::split:
      case Mode::seek:
        target_ = h;
        scan_ += c.bytes;
        break;
    }
    search();
  }

  void search() {
    const FrameSearch s = findFrameStart(scan_);
    if (mode_ == Mode::split) append(std::string_view(scan_).substr(0, s.at));
    scan_.erase(0, s.at);
    if (!s.found) return;
    if (!fileHour_ || *fileHour_ != target_) {
      closeMp3(true);
      if (!openMp3(target_)) return;
    }
    followFrames(0);
    append(scan_);
    scan_.clear();
    mode_ = Mode::direct;
  }

  void takeTitle(const TitleLine& t) {
    if (blocked()) return;
    const Clock::time_point at = recorderTime(t.at);
    const RecordingHour h = hourOf(at);
    if (!txtHour_ || *txtHour_ != h) {
      closeTxt(true);
      Error e;
      txt_ = platform::RecordFile::open(fileFor(h, ".txt"), &e);
      if (!txt_)
        return fail("can't write in " + pathToUtf8(settings_.folder) + " (" + e.text() + ")");
      txtHour_ = h;
      if (!oldest_ || h < *oldest_) oldest_ = h;
    }
    const platform::CivilTime c = civil(at);
    const std::string line =
        fmt::format("{:02d}:{:02d}:{:02d} {}\n", c.hour, c.minute, c.second, t.text);
    if (Error e = txt_->write(line)) return fail("stopped: " + e.text());
    onDisk_ += line.size();
  }

  void publish(bool active) {
    const RecordingHour now = hourOf(recorderTime(timing_.now()));
    MutexLock hold(stateMu_);
    state_.Active = active;
    state_.Bytes = onDisk_ + out_.size();
    state_.HeldHours =
        oldest_ ? std::max<std::int64_t>(0, hoursSinceEpoch(now) - hoursSinceEpoch(*oldest_)) : 0;
    state_.Paused = paused_;
    state_.Error = error_;
  }

  RecorderSettings settings_;
  RecorderTiming timing_;
  Clock::time_point anchor_;

  Mutex queueMu_;
  CondVar wake_;
  std::deque<Chunk> queue_ GUARDED_BY(queueMu_);
  std::size_t queued_ GUARDED_BY(queueMu_) = 0;
  bool gapPending_ GUARDED_BY(queueMu_) = false;
  std::deque<TitleLine> titles_ GUARDED_BY(queueMu_);
  bool stop_ GUARDED_BY(queueMu_) = false;
  // Set while paused or failing, so that write() drops without queueing.
  std::atomic<bool> dropping_{false};

  mutable Mutex stateMu_;
  RecordingState state_ GUARDED_BY(stateMu_);

  // The worker's own.
  Mode mode_ = Mode::start;
  std::string scan_;  // bytes a frame header is being looked for in
  RecordingHour target_{};
  std::unique_ptr<platform::RecordFile> mp3_;
  std::optional<RecordingHour> fileHour_;
  std::string out_;  // recorded, not yet written to mp3_
  // Following the frames of out_: where the frame not yet complete starts,
  // what is left of it, a header being read, and whether the bytes turned
  // out not to be frames.
  std::size_t frameStart_ = 0;
  std::size_t skip_ = 0;
  std::string head_;
  bool lost_ = false;
  std::unique_ptr<platform::RecordFile> txt_;
  std::optional<RecordingHour> txtHour_;
  std::uint64_t onDisk_ = 0;
  std::optional<RecordingHour> oldest_;
  std::string paused_;
  std::string error_;
  Steady::time_point nextFlush_, nextRecheck_, nextRetention_;
};

void Recorder::Worker::run() {
  prepareFolder();
  if (error_.empty()) {
    retention();
    checkSpace();
  }
  dropping_ = blocked();
  nextFlush_ = Steady::now() + timing_.flush;
  nextRecheck_ = Steady::now() + timing_.recheck;
  nextRetention_ = Steady::now() + timing_.hour;
  publish(true);
  for (;;) {
    std::deque<Chunk> chunks;
    std::deque<TitleLine> titles;
    bool stopping;
    {
      MutexLock hold(queueMu_);
      const Steady::time_point until = std::min({nextFlush_, nextRecheck_, nextRetention_});
      wake_.wait_until(hold, until, [this]() REQUIRES(queueMu_) {
        return stop_ || queued_ >= kWakeBytes || !titles_.empty() || gapPending_;
      });
      chunks.swap(queue_);
      titles.swap(titles_);
      queued_ = 0;
      if (gapPending_) {
        chunks.push_back(Chunk{timing_.now(), {}, true});
        gapPending_ = false;
      }
      stopping = stop_;
    }
    for (const Chunk& c : chunks) take(c);
    for (const TitleLine& t : titles) takeTitle(t);
    const Steady::time_point now = Steady::now();
    if (stopping) {
      // What waited for a frame header belongs to the file it follows; a
      // frame the encoder did not finish (it was ended) is left out.
      if (mode_ == Mode::split) append(scan_);
      cutMp3();
      closeTxt(true);
      publish(false);
      return;
    }
    if (now >= nextRecheck_) {
      nextRecheck_ = now + timing_.recheck;
      if (!error_.empty()) prepareFolder();
      if (error_.empty()) checkSpace();
    }
    if (now >= nextRetention_) {
      nextRetention_ = now + timing_.hour;
      if (error_.empty()) retention();
    }
    if (now >= nextFlush_ || out_.size() >= kWakeBytes) {
      writeOut();
      nextFlush_ = now + timing_.flush;
    }
    dropping_ = blocked();
    publish(true);
  }
}

namespace {

// The recorder last started, for the activity reply and the titles.
struct Shown {
  Mutex mu;
  std::weak_ptr<Recorder::Worker> worker GUARDED_BY(mu);
  std::optional<RecordingState> last GUARDED_BY(mu);
};
// Never destroyed: a session may still close its recorder while the process exits.
Shown& shown = *new Shown;

}  // namespace

std::shared_ptr<Recorder> Recorder::start(const RecorderSettings& settings,
                                          const RecorderTiming& timing) {
  std::shared_ptr<Recorder> r(new Recorder);
  r->worker_ = std::make_shared<Worker>(settings, timing);
  if (settings.on) {
    MutexLock hold(r->closeMu_);
    try {
      r->thread_ = std::thread([w = r->worker_] { w->run(); });
    } catch (const std::system_error& e) {
      logf("error: recording: can't start (%s)", e.what());
      r->worker_->stop();
    }
  }
  MutexLock hold(shown.mu);
  shown.worker = r->worker_;
  shown.last.reset();
  return r;
}

Recorder::~Recorder() { close(); }

void Recorder::write(const char* data, std::size_t n) { worker_->write(data, n); }

void Recorder::title(std::string_view text) { worker_->title(text); }

RecordingState Recorder::state() const { return worker_->state(); }

void Recorder::close() {
  MutexLock closing(closeMu_);
  worker_->stop();
  if (thread_.joinable()) thread_.join();
  RecordingState last = worker_->state();
  last.Active = false;
  MutexLock hold(shown.mu);
  if (shown.worker.lock() == worker_) {
    shown.worker.reset();
    shown.last = last;
  }
}

std::optional<RecordingState> shownRecording() {
  MutexLock hold(shown.mu);
  if (auto w = shown.worker.lock()) return w->state();
  return shown.last;
}

void recordTitle(std::string_view text) {
  std::shared_ptr<Recorder::Worker> w;
  {
    MutexLock hold(shown.mu);
    w = shown.worker.lock();
  }
  if (w) w->title(text);
}

}  // namespace encoder
