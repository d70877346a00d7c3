// The level meter: turns a stream of 16-bit little-endian mono PCM into a
// report about once a second of the loudest 100 ms level and whether the input
// has stayed below the silence threshold for too long. Each stream gets its own
// meter on its own thread; meters share nothing but `mu`, taken once per block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>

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

// How often the meter reports and how long a quiet run lasts before it counts
// as silence. Production uses these defaults; tests swap in a clock of their
// own so that half a minute of input passes without waiting for it.
struct MeterTiming {
  std::chrono::steady_clock::duration window = std::chrono::seconds(1);
  std::chrono::steady_clock::duration silenceAfter = std::chrono::seconds(30);
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Reads blocks until the reader ends or fails, then returns; a partial block at
// the end is dropped and the open window is not reported. The silence
// threshold is cfg.SilenceDB, read under `mu` for every block.
void meter(const ByteReader& read, const MeterReport& report, const MeterTiming& timing = {});

// The RMS level of one block in dB relative to full scale; -180 for silence.
double blockLevel(std::span<const char, kMeterBlockBytes> block);

// A level brought to one decimal, halves away from zero (-23.25 gives -23.3).
double roundLevel(double db);

}  // namespace encoder
