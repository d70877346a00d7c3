// The stream gateway: ffmpeg sends its Icecast source connection here, on
// loopback, with a one-time secret, and the gateway relays it to the real
// server with the real credentials. The password never reaches a command line,
// the agent learns the moment Icecast takes the stream, and it sees a stalled
// encoder or server. One Gateway per stream session; it runs its own thread and
// every member is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/wake.h"

namespace encoder {

struct GatewayTiming {
  // Live, and nothing from the encoder for this long: it has hung.
  std::chrono::milliseconds encoderQuiet = std::chrono::seconds(10);
  // Live, and one write to the server not taken for this long: the path stalled.
  std::chrono::milliseconds serverStall = std::chrono::seconds(10);
  // How long a connection to the gateway may take to present its request, and
  // the gateway to reach the server.
  std::chrono::milliseconds handshake = std::chrono::seconds(10);
};

// Why the relay ended, as far as the gateway can tell.
enum class GatewayEnd {
  running,            // not ended yet
  closed,             // the session closed it, or the encoder hung up
  serverUnreachable,  // no connection to the server
  serverRefused,      // the server answered, but did not take the source
  serverGone,         // the server hung up without answering, or after taking it
  encoderQuiet,       // the watchdogs: see GatewayTiming
  serverStalled,
};

class Gateway {
 public:
  // Listens on 127.0.0.1 at a free port for a source connection to relay to
  // host:port as user:password. nullptr (and *error) when it cannot listen.
  static std::shared_ptr<Gateway> open(const std::string& host, std::int64_t port,
                                       const std::string& user, const std::string& password,
                                       const GatewayTiming& timing, Error* error);
  ~Gateway();  // close()
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // "icecast://source:<secret>@127.0.0.1:<port>": what the encoder is given in
  // place of the server's address, followed by the mount.
  const std::string& sourceAuthority() const { return authority_; }

  // Sent once when the server has taken the source.
  Signal& live() { return live_; }
  // Sent once when the relay has ended.
  Signal& ended() { return ended_; }
  bool isLive() const { return isLive_.load(); }
  // Stream bytes (after the request header) the server has taken.
  std::uint64_t bytesRelayed() const { return relayed_.load(); }
  // When the encoder last sent stream bytes; the epoch before any.
  std::chrono::steady_clock::time_point lastFromEncoder() const;

  GatewayEnd end() const;
  // For serverUnreachable, "host:port: " and the failure ("Connection
  // refused", "Connection timed out", ...), in the words ffmpeg would use.
  std::string endText() const;

  // Ends the relay and both connections; returns when the thread has ended.
  void close();

  class Relay;

 private:
  Gateway() = default;

  std::string authority_;
  std::shared_ptr<Relay> relay_;
  Signal live_;
  Signal ended_;
  std::atomic<bool> isLive_{false};
  std::atomic<std::uint64_t> relayed_{0};
  friend class Relay;
};

// Whether something accepts TCP connections at host:port within `timeout`:
// the supervisor's cheap look for a server that has come back.
bool serverAnswers(const std::string& host, std::int64_t port, std::chrono::milliseconds timeout);

}  // namespace encoder
