// A stream sender and a peer on loopback, to watch what platform::tcpQueues
// and encoder::SendPace make of a server that reads, stops reading or reads
// again. The sender keeps a queue of its own and writes without blocking, as
// the gateway does: `handed` counts what the socket took, `waiting` what it
// did not. For tests and the pace probe only. The sender's calls come from
// one thread; the peer reads on a thread of its own, and setReading is safe
// from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "encoder/send_pace.h"

namespace testing_support {

class PaceRig {
 public:
  struct Options {
    int kbps = 128;
    // How often the sender is given a chunk of stream (the gateway's gather).
    std::chrono::milliseconds gather = std::chrono::milliseconds(100);
    // Socket buffers; 0 leaves the system's own (autotuned on Linux).
    int peerReceiveBuffer = 0;
    int sendBuffer = 0;
    bool peerReads = true;
  };
  explicit PaceRig(const Options& options);
  ~PaceRig();
  PaceRig(const PaceRig&) = delete;
  PaceRig& operator=(const PaceRig&) = delete;

  // Whether the peer reads what arrives; it stops after the read under way.
  void setReading(bool reading);
  // One gather: a chunk of stream into the queue, then what the socket takes.
  // Returns when the next gather is due.
  void step();
  // Writes without a pause until the socket takes no more.
  void fill();
  // The sender's counts now, with the kernel's when `withQueues` (and the
  // system reports them).
  encoder::SendPace::Sample sample(bool withQueues);
  std::uintptr_t nativeSocket() { return sender_.native_handle(); }
  std::uint64_t handed() const { return handed_; }

 private:
  void offer(std::size_t n);
  void flush();
  void readPeer();

  const Options options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  boost::asio::ip::tcp::socket sender_{io_};
  boost::asio::ip::tcp::socket peer_{io_};
  std::string queue_;
  std::uint64_t handed_ = 0;
  std::uint64_t offered_ = 0;
  std::chrono::steady_clock::time_point due_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool reading_;
  bool done_ = false;
  std::thread reader_;
};

}  // namespace testing_support
