// The recording of the station's output: every MP3 byte of the stream goes
// into one file per hour of local time ("2027-01-02 14h.mp3"), each file
// beginning at an MP3 frame header, with the hour's titles and ad breaks in a
// text file beside it ("2027-01-02 14h.txt"). Files older than the days kept
// are deleted, and recording pauses while the folder's disk runs low.
//
// write() is called by one thread (the stream's pipe reader) and only queues
// the bytes: a worker of the recorder's own does every file operation, so a
// slow, full or missing disk never holds the stream up. title(), state() and
// close() are safe from any thread. Nothing here throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/time.h"
#include "encoder/mp3_frames.h"

namespace encoder {

// The free and whole size of a disk, in bytes.
struct DiskSpace {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};

// Recording pauses below either bound and resumes a tenth above them.
inline constexpr std::uint64_t kRecordMinFree = 1ull << 30;
inline constexpr int kRecordMinFreePercent = 5;

struct RecorderTiming {
  // The wall clock the files are named by. Empty: the system's.
  std::function<std::chrono::system_clock::time_point()> now;
  // The length of an hour. A test build shortens it: the recorder's clock
  // then runs that much faster from the recorder's start, so that a file
  // still holds an "hour" and is named by one.
  std::chrono::milliseconds hour = std::chrono::hours(1);
  // What is recorded reaches the file at least this often.
  std::chrono::milliseconds flush = std::chrono::minutes(1);
  // How often a low disk, or a folder that could not be written, is looked
  // at again.
  std::chrono::milliseconds recheck = std::chrono::seconds(30);
  // The disk's space; nullopt when it cannot be had. Empty: the system's.
  std::function<std::optional<DiskSpace>(const std::filesystem::path&)> space;
};
// The agent's own, which its test build may shorten before start-up.
RecorderTiming& agentRecorderTiming();

struct RecorderSettings {
  bool on = false;
  std::filesystem::path folder;
  std::int64_t days = 42;
};

// What the page shows of the recording.
struct RecordingState {
  bool On = false;             // switched on in the settings
  bool Active = false;         // a stream is being recorded (a recorder runs)
  std::string Folder;          // where the files go, UTF-8
  std::uint64_t Bytes = 0;     // the size of the recordings in the folder
  std::int64_t HeldHours = 0;  // from the start of the oldest recording to now
  std::int64_t Days = 0;       // how many days are kept
  std::string Paused;          // why recording is paused (low disk); empty while it records
  std::string Error;           // why the folder cannot be recorded to; empty when it can
};

// One hour of local time, as the files are named by it.
struct RecordingHour {
  int year, month, day, hour;
  auto operator<=>(const RecordingHour&) const = default;
};
// "2027-01-02 14h", the files' name without the extension.
std::string recordingName(const RecordingHour& h);
// The hour a file of the recorder's holds, when `name` is exactly
// "YYYY-MM-DD HHh.mp3" or "YYYY-MM-DD HHh.txt"; nullopt for any other name.
std::optional<RecordingHour> parseRecordingName(std::string_view name);

class Recorder {
 public:
  // Starts the worker, which makes the folder, deletes the old recordings
  // and looks at the disk. With `on` false the recorder takes nothing.
  static std::shared_ptr<Recorder> start(const RecorderSettings& settings,
                                         const RecorderTiming& timing = agentRecorderTiming());
  ~Recorder();  // close()
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // A piece of the MP3 stream as the encoder wrote it. Copies the bytes and
  // returns; dropped while recording is paused or failing, or when the
  // worker is too far behind.
  void write(const char* data, std::size_t n);
  // A title or an ad break, for the hour's text file; control characters
  // are left out.
  void title(std::string_view text);
  // Writes what is queued, syncs and closes the files, ends the worker.
  // Later writes are dropped.
  void close();

  RecordingState state() const;

  class Worker;

 private:
  Recorder() = default;
  std::shared_ptr<Worker> worker_;
  Mutex closeMu_;
  std::thread thread_ GUARDED_BY(closeMu_);
};

// The recorder the activity reply shows and titles go to is the one last
// started. Its state while it runs; after its close() the state it ended
// with, Active false; nullopt before any recorder has started.
std::optional<RecordingState> shownRecording();
// Hands a title to the recorder last started, while it runs.
void recordTitle(std::string_view text);

}  // namespace encoder
