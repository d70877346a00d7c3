// Throughput of the level meter against the cheapest pass over the same PCM:
// a loop that only sums squares. What separates the two is the meter's own
// price per 100 ms block: the reader call, the copy, the lock and the clock.
// Single-threaded; each benchmark owns its buffer pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "encoder/meter.h"

namespace {

// One minute of what ffmpeg hands the meter: 8 kHz mono s16le, a 440 Hz tone
// peaking at -20 dBFS, the level of the studio tone.
std::vector<char> makeTone() {
  constexpr int kRate = 8000;
  constexpr int kSeconds = 60;
  std::vector<char> pcm(static_cast<std::size_t>(kRate) * kSeconds * 2);
  for (int i = 0; i < kRate * kSeconds; ++i) {
    double v = 0.1 * std::sin(2 * M_PI * 440.0 * i / kRate);
    auto s = static_cast<std::int16_t>(std::lround(v * 32767));
    auto u = static_cast<std::uint16_t>(s);
    pcm[2 * i] = static_cast<char>(u & 0xff);
    pcm[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return pcm;
}

const std::vector<char>& tone() {
  static const std::vector<char> pcm = makeTone();
  return pcm;
}

void setThroughput(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The whole meter as the stream session runs it, fed from memory instead of a
// pipe: every block goes through the reader, blockLevel, `mu` and the clock.
void Meter(benchmark::State& state) {
  const auto& pcm = tone();
  double reported = 0;
  for (auto _ : state) {
    std::size_t at = 0;
    encoder::meter(
        [&](char* buf, std::size_t n) {
          n = std::min(n, pcm.size() - at);
          std::memcpy(buf, pcm.data() + at, n);
          at += n;
          return n;
        },
        [&](bool, double level) { reported += level; });
  }
  benchmark::DoNotOptimize(reported);
  setThroughput(state, pcm.size());
}
BENCHMARK(Meter);

// The meter's arithmetic alone: blockLevel over each block in place.
void BlockLevel(benchmark::State& state) {
  const auto& pcm = tone();
  const std::size_t blocks = pcm.size() / encoder::kMeterBlockBytes;
  for (auto _ : state) {
    double peak = encoder::kMeterFloorDb;
    for (std::size_t b = 0; b < blocks; ++b) {
      std::span<const char, encoder::kMeterBlockBytes> block(
          pcm.data() + b * encoder::kMeterBlockBytes, encoder::kMeterBlockBytes);
      peak = std::max(peak, encoder::blockLevel(block));
    }
    benchmark::DoNotOptimize(peak);
  }
  setThroughput(state, blocks * encoder::kMeterBlockBytes);
}
BENCHMARK(BlockLevel);

// The reference: every sample squared and summed in double precision, as a
// level needs, with nothing else around it.
void SumOfSquares(benchmark::State& state) {
  const auto& pcm = tone();
  for (auto _ : state) {
    double sum = 0;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
      std::int16_t s;
      std::memcpy(&s, pcm.data() + i, 2);
      double v = s;
      sum += v * v;
    }
    benchmark::DoNotOptimize(sum);
  }
  setThroughput(state, pcm.size());
}
BENCHMARK(SumOfSquares);

}  // namespace

BENCHMARK_MAIN();
