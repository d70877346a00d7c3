// The level meter: turns a stream of 16-bit little-endian mono PCM into a
// report about once a second of the loudest 100 ms level and whether the input
// has stayed below the silence threshold for too long, and, while someone
// watches, into the level of every 100 ms block as it comes. Each stream gets its own
// meter on its own thread; meters share nothing but `mu`, taken once per block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace encoder {

// 800 samples: 100 ms at the 8000 samples per second both producers deliver.
inline constexpr std::size_t kMeterBlockBytes = 1600;

// No report ever goes below this, however quiet the input.
inline constexpr double kMeterFloorDb = -90.0;

// Reads up to n bytes into buf; returns how many were read, 0 at the end of
// the stream or on failure.
using ByteReader = std::function<std::size_t(char* buf, std::size_t n)>;

// Receives a report. Called on the meter's thread while it holds `mu`, so it
// must neither take `mu` nor block: it stores the two values and returns.
using MeterReport = std::function<void(bool silent, double levelDb)>;

// Receives the level of every block while MeterTiming::live says so, on the
// meter's thread and without `mu`; it must not block.
using BlockReport = std::function<void(double levelDb)>;

// How often the meter reports and how long a quiet run lasts before it counts
// as silence. Production uses these defaults; tests swap in a clock of their
// own so that half a minute of input passes without waiting for it.
struct MeterTiming {
  std::chrono::steady_clock::duration window = std::chrono::seconds(1);
  std::chrono::steady_clock::duration silenceAfter = std::chrono::seconds(30);
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // How long a producer's pipe gathers input between two reads (see
  // BatchedReader). One report window: every report then closes a window of
  // ten blocks, and the meter wakes once a second instead of at every write.
  std::chrono::milliseconds gather = std::chrono::milliseconds(1000);
  // While this says yes (someone watches the live level), the pipe gathers
  // only liveGather, and every block goes to the BlockReport as it comes.
  // One block's time: each read then takes the block that has just been
  // written, and its event goes out on the same wake-up.
  std::function<bool()> live;
  std::chrono::milliseconds liveGather = std::chrono::milliseconds(100);
};

// Reads a pipe a batch at a time: it lets the input gather for a while, then
// takes all that is waiting in one read. ffmpeg writes its meter output in
// pieces of a few hundred bytes, 43 a second; waking for each piece cost the
// agent more than metering them. A pipe holds 64 KiB, four seconds of meter
// input, so a batch of a second never makes the producer wait; a read that
// fills the whole buffer is followed at once by the next.
class BatchedReader {
 public:
  BatchedReader(ByteReader read, std::chrono::milliseconds gather,
                std::size_t capacity = 64 * 1024);
  // The pause asked afresh before each gathering.
  BatchedReader(ByteReader read, std::function<std::chrono::milliseconds()> gather,
                std::size_t capacity = 64 * 1024);

  // Same contract as ByteReader: bytes in the order they came, 0 only once
  // the underlying reader has ended and everything before is handed out.
  std::size_t operator()(char* buf, std::size_t n);

  // Tests only: what waits out each gathering pause instead of sleeping.
  void setPauseForTesting(std::function<void(std::chrono::milliseconds)> pause) {
    pause_ = std::move(pause);
  }

 private:
  ByteReader read_;
  std::function<std::chrono::milliseconds()> gather_;
  std::function<void(std::chrono::milliseconds)> pause_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  bool full_ = false;  // the last read filled the buffer: more may be waiting
};

// Reads blocks until the reader ends or fails, then returns; a partial block at
// the end is dropped and the open window is not reported. The silence
// threshold is cfg.SilenceDB, read under `mu` for every block.
void meter(const ByteReader& read, const MeterReport& report, const MeterTiming& timing = {},
           const BlockReport& eachBlock = {});

// The pause a producer's pipe gathers for now: timing.gather, or
// timing.liveGather while timing.live says yes.
std::chrono::milliseconds gatherNow(const MeterTiming& timing);

// The RMS level of one block in dB relative to full scale; -180 for silence.
double blockLevel(std::span<const char, kMeterBlockBytes> block);

// A level brought to one decimal, halves away from zero (-23.25 gives -23.3).
double roundLevel(double db);

}  // namespace encoder
