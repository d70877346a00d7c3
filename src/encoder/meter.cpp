/*
 * Measures the loudness of 16-bit PCM and detects long silence. BatchedReader sleeps, reads in
 * bulk and hands the bytes out in whatever pieces are asked for; meter() assembles its reader's
 * bytes into fixed blocks, turns them into dB, and keeps the window's peak and the start of the
 * quiet run in locals. Durations come from the timing's clock, not from counting samples.
 */
#include "encoder/meter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "encoder/config.h"

namespace encoder {
namespace {

// Fills the whole block, however the pipe splits it; false once the reader
// ends, even part-way through.
bool readBlock(const ByteReader& read, std::array<char, kMeterBlockBytes>& block) {
  std::size_t have = 0;
  while (have < block.size()) {
    std::size_t got = read(block.data() + have, block.size() - have);
    if (got == 0) return false;
    have += got;
  }
  return true;
}

}  // namespace

BatchedReader::BatchedReader(ByteReader read, std::chrono::milliseconds gather,
                             std::size_t capacity)
    : BatchedReader(
          std::move(read), [gather] { return gather; }, capacity) {}

BatchedReader::BatchedReader(ByteReader read, std::function<std::chrono::milliseconds()> gather,
                             std::size_t capacity)
    : read_(std::move(read)),
      gather_(std::move(gather)),
      pause_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }),
      buffer_(capacity) {}

// Pauses and reads only once the buffer is drained; after the end begin_ and end_ both stay 0, so
// later calls return 0 without touching the reader.
std::size_t BatchedReader::operator()(char* buf, std::size_t n) {
  if (begin_ == end_ && !ended_) {
    if (!full_) {
      const std::chrono::milliseconds pause = gather_();
      if (pause.count() > 0) pause_(pause);
    }
    begin_ = 0;
    end_ = read_(buffer_.data(), buffer_.size());
    ended_ = end_ == 0;
    full_ = end_ == buffer_.size();
  }
  std::size_t take = std::min(n, end_ - begin_);
  std::memcpy(buf, buffer_.data() + begin_, take);
  begin_ += take;
  return take;
}

// With every sample at 16384, half of full scale, the RMS is 0.5 and the result about -6.0 dB.
double blockLevel(std::span<const char, kMeterBlockBytes> block) {
  constexpr double kSampleScale = 0.000030517578125;  // 2^-15: -32768 is full scale
  constexpr std::size_t kSamples = kMeterBlockBytes / 2;
  double sum = 0;
  for (std::size_t i = 0; i < kSamples; ++i) {
    // Unsigned first, or a low byte from 0x80 up would sign-extend over the high one.
    auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(block[2 * i]));
    auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(block[2 * i + 1]));
    double v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8)) * kSampleScale;
    sum += v * v;
  }
  // The 1e-9 keeps an all-zero block finite: exactly -180 dB.
  return 20 * (std::log(std::sqrt(sum / kSamples) + 0.000000001) * 0.4342944819032518);
}

double roundLevel(double db) { return std::round(db * 10) / 10; }

std::chrono::milliseconds gatherNow(const MeterTiming& timing) {
  return timing.live && timing.live() ? timing.liveGather : timing.gather;
}

void meter(const ByteReader& read, const MeterReport& report, const MeterTiming& timing,
           const BlockReport& eachBlock) {
  std::array<char, kMeterBlockBytes> block;
  auto windowStart = timing.now();
  double peak = kMeterFloorDb;
  bool inQuietRun = false;
  std::chrono::steady_clock::time_point silentSince;

  while (readBlock(read, block)) {
    double level = blockLevel(block);
    if (level > peak) peak = level;
    if (eachBlock && timing.live && timing.live())
      eachBlock(roundLevel(std::max(level, kMeterFloorDb)));

    // Taken after the read has returned and released at the end of each pass, so waiting for input
    // never holds it.
    MutexLock hold(mu);
    auto now = timing.now();
    bool silent = false;
    // The raw level is compared, not the floored one: an all-zero block, at -180, is quiet even
    // under a threshold of -100.
    if (level < static_cast<double>(cfg.SilenceDB)) {
      if (!inQuietRun) silentSince = now;
      inQuietRun = true;
      // Counted from the first quiet block; a single louder one starts it again.
      silent = now - silentSince > timing.silenceAfter;
    } else {
      inQuietRun = false;
    }
    if (now - windowStart > timing.window) {
      report(silent, roundLevel(peak));
      windowStart = now;
      peak = kMeterFloorDb;
    }
  }
}

}  // namespace encoder
