// Stand-in stream servers for the gateway and session cases: a port that
// takes source connection after connection, each answered as its turn says,
// and that can stop listening and listen again on the same port, as an
// Icecast that is restarted does. And MP3 frames whose order can be checked.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// `count` MPEG-1 layer III frames at 128 kbps, 44.1 kHz (417 bytes each),
// numbered from `first` in their payload ("1NNNNN" after the header), which
// never holds a 0xFF: only real headers look like one.
std::string mp3Frames(int first, int count);
// Whether `bytes` is such frames from its first byte on (the last may be cut).
bool wholeFramesFromStart(const std::string& bytes);
// The number in the frame that starts at `at`.
int frameNumber(const std::string& bytes, std::size_t at);

class SourceServers {
 public:
  struct Turn {
    bool live = true;                    // answers 100 Continue, else 403 Mountpoint in use
    std::size_t hangUpAfter = SIZE_MAX;  // stream bytes read before hanging up
  };
  // Turn i answers connection i; the last turn answers all that follow.
  explicit SourceServers(std::vector<Turn> turns);
  ~SourceServers();
  SourceServers(const SourceServers&) = delete;
  SourceServers& operator=(const SourceServers&) = delete;

  std::int64_t port() const;
  void stopListening();
  void listenAgain();
  // Connections taken so far, and each one's request head and stream bytes.
  std::size_t connections() const;
  std::string head(std::size_t i) const;
  std::string stream(std::size_t i) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
