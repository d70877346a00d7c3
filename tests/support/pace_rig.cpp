/*
 * Joins two loopback sockets: the caller's thread queues counted bytes and writes them without
 * blocking, while a second thread drains the other end as long as reading is on. The constructor
 * connects both ends before that thread starts, and the destructor stops and joins it. Only
 * reading_ and done_ pass between the threads, under mu_; the queue and its counters belong to the
 * caller's thread.
 */
#include "support/pace_rig.h"

#include <boost/asio/connect.hpp>
#include <stdexcept>

#include "platform/tcp_queues.h"

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

PaceRig::PaceRig(const Options& options) : options_(options), reading_(options.peerReads) {
  acceptor_.open(tcp::v4());
  if (options_.peerReceiveBuffer > 0) {
    // Set on the listener, so that the window the connection opens with
    // already fits it.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(options_.peerReceiveBuffer));
  }
  acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor_.listen();
  sender_.open(tcp::v4());
  if (options_.sendBuffer > 0) {
    sender_.set_option(asio::socket_base::send_buffer_size(options_.sendBuffer));
  }
  // The kernel completes the handshake from the listen queue, so one thread can connect first and
  // accept afterwards. Non-blocking mode waits until the connection stands.
  sender_.connect(acceptor_.local_endpoint());
  acceptor_.accept(peer_);
  sender_.non_blocking(true);
  due_ = std::chrono::steady_clock::now();
  reader_ = std::thread([this] { readPeer(); });
}

PaceRig::~PaceRig() {
  {
    // Changed under the mutex, or the notify could fall between the reader's check and its sleep
    // and be lost, and join would wait for ever.
    std::lock_guard<std::mutex> hold(mu_);
    done_ = true;
  }
  changed_.notify_all();
  error_code ignored;
  // Ends a read under way: the peer sees the end of the stream.
  sender_.shutdown(tcp::socket::shutdown_both, ignored);
  sender_.close(ignored);
  reader_.join();
}

void PaceRig::setReading(bool reading) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    reading_ = reading;
  }
  changed_.notify_all();
}

void PaceRig::readPeer() {
  char buf[16384];
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(mu_);
      changed_.wait(hold, [this] { return done_ || reading_; });
      if (done_) return;
    }
    error_code ec;
    peer_.read_some(asio::buffer(buf), ec);
    if (ec) return;
  }
}

void PaceRig::offer(std::size_t n) {
  // Bytes that count up, so that a reader could check the order.
  for (std::size_t i = 0; i < n; ++i) queue_.push_back(static_cast<char>((offered_ + i) & 0x7f));
  offered_ += n;
}

void PaceRig::flush() {
  while (!queue_.empty()) {
    error_code ec;
    const std::size_t n = sender_.write_some(asio::buffer(queue_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    if (ec) throw std::runtime_error("pace rig: the write failed: " + ec.message());
    queue_.erase(0, n);
    handed_ += n;
  }
}

void PaceRig::step() {
  // 128 kbps and 100 ms give 128 * 1000 / 8 * 0.1 = 1600 bytes.
  const double perGather =
      options_.kbps * 1000.0 / 8 * std::chrono::duration<double>(options_.gather).count();
  offer(static_cast<std::size_t>(perGather));
  flush();
  // Counted from the last due time, not from now, so a late step is made up by shorter sleeps and
  // the mean rate holds.
  due_ += options_.gather;
  std::this_thread::sleep_until(due_);
}

// `before` starts one off handed_, so that the first round runs.
void PaceRig::fill() {
  // Until one write takes nothing at all; what it took stays counted.
  for (std::uint64_t before = handed_ + 1; handed_ != before;) {
    before = handed_;
    offer(65536);
    flush();
  }
}

encoder::SendPace::Sample PaceRig::sample(bool withQueues) {
  encoder::SendPace::Sample s;
  s.at = std::chrono::steady_clock::now();
  s.handed = handed_;
  s.waiting = queue_.size();
  if (withQueues) {
    s.queues = encoder::platform::tcpQueues(sender_.native_handle());
  }
  return s;
}

}  // namespace testing_support
