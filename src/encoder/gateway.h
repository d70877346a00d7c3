// The stream gateway: the encoder (ffmpeg) writes its MP3 into a pipe that only
// it and the agent hold, and the gateway speaks the Icecast source request
// itself — method, mount, content type, ice-* headers and the real credentials,
// all from the session's settings — then relays the encoder's bytes to the
// server. No address, password or secret is on any command line, nothing the
// encoder writes can choose the mount or the credentials, and no other program
// has anything to connect to. The agent learns the moment Icecast takes the
// stream, and sees a stalled encoder or server.
//
// The gateway owns the server connection for the whole session: when the
// server goes away (refuses, hangs up, stops reading) only that connection
// ends. The encoder keeps running, what it writes meanwhile is dropped here
// (the recording has it, see the read the session passes), and the session
// says when to connect again (reconnect(), by the supervisor's rules). A new
// connection sends the same request head and resumes the stream at the next
// MP3 frame header, so a server never gets half a frame.
//
// One Gateway per stream session. It runs one thread for the server connection
// and one that reads the encoder's pipe, in gathered reads (at most one wake-up
// per GatewayTiming::gather). Every member is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/wake.h"
#include "encoder/send_pace.h"

namespace encoder {

struct GatewayTiming {
  // Live, and nothing from the encoder for this long: it has hung.
  std::chrono::milliseconds encoderQuiet = std::chrono::seconds(10);
  // Live, and one write to the server not taken for this long: the path stalled.
  std::chrono::milliseconds serverStall = std::chrono::seconds(10);
  // How long the server may take to accept the connection, and then to answer
  // the source request.
  std::chrono::milliseconds handshake = std::chrono::seconds(10);
  // The pipe is read at most once per this: what the encoder wrote meanwhile
  // waits in the pipe (about 1.6 kB at 128 kbps) and goes out in one write.
  std::chrono::milliseconds gather = std::chrono::milliseconds(100);
  // While a reconnect() may be cut short, the server's port is tried this
  // often (each try at most this long).
  std::chrono::milliseconds portCheck = std::chrono::milliseconds(250);
  // Whether the path keeps pace (a server that stops reading, a path slower
  // than the stream): see send_pace.h.
  SendPaceTiming pace;
  // The socket's send buffer, in seconds of stream: what the kernel holds
  // unsent stays a few seconds, so that a stall shows within them.
  int sendBufferSeconds = 2;
};

// Where a session's stream goes and what the agent says about it.
struct SourceTarget {
  std::string host;
  std::int64_t port = 0;
  std::string mount;  // "/live"
  std::string user;
  std::string password;
  std::string station;  // the Ice-Name header
  int bitrate = 0;      // kbps
};

// Why the relay (end()) or one server connection (connectionEnd()) ended,
// as far as the gateway can tell. The relay ends only as running, closed or
// encoderQuiet; a connection only as running or one of the server* ends.
enum class GatewayEnd {
  running,            // not ended yet
  closed,             // the session closed it, or the encoder's output ended
  serverUnreachable,  // no connection to the server
  serverRefused,      // the server answered, but did not take the source
  serverSilent,       // the server took the connection but did not answer the request
  serverGone,         // the server hung up after taking the source
  encoderQuiet,       // the watchdogs: see GatewayTiming
  serverStalled,
};

// A blocking read of the encoder's output: the bytes read, 0 at its end.
using EncoderRead = std::function<std::size_t(char* buf, std::size_t n)>;

// Whether the target can be put into a source request: a host and port, and a
// mount that is a plain path ("/live"). The error says what is wrong.
Error checkTarget(const SourceTarget& target);

// The source request the gateway sends for the target (checked first).
std::string sourceRequest(const SourceTarget& target);

class Gateway {
 public:
  // Starts reading the encoder's output through `read`; the first connection
  // to the server is made when the first bytes come, so that an encoder that
  // never produces anything never occupies the mount. nullptr (and *error)
  // for a target that fails checkTarget or when no thread can be started.
  static std::shared_ptr<Gateway> start(const SourceTarget& target, EncoderRead read,
                                        const GatewayTiming& timing, Error* error);
  ~Gateway();  // close()
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Sent each time a server takes the source.
  Signal& live() { return live_; }
  // Sent each time a connection to the server ends, or an attempt fails,
  // while the relay goes on: connectionEnd() says how. Until reconnect(),
  // what the encoder writes is dropped.
  Signal& lost() { return lost_; }
  // Sent when a connection attempt begins: the first, and each after a
  // reconnect()'s wait.
  Signal& attempting() { return attempting_; }
  // Sent once when the relay has ended for good: end() says how.
  Signal& ended() { return ended_; }
  bool isLive() const { return isLive_.load(); }
  // Stream bytes (after the request header) servers have taken, all
  // connections together.
  std::uint64_t bytesRelayed() const { return relayed_.load(); }
  // When the encoder last wrote; the epoch before it did.
  std::chrono::steady_clock::time_point lastFromEncoder() const;
  // Sent when the live connection turns too slow for the stream, or keeps
  // pace again; slowPath() says which: empty, or "the connection to the
  // stream server is too slow for 128 kbps".
  Signal& paceChanged() { return paceChanged_; }
  std::string slowPath() const;

  // running, closed or encoderQuiet.
  GatewayEnd end() const;
  // How the last connection ended (running while one is made or live).
  GatewayEnd connectionEnd() const;
  // For serverUnreachable, "host:port: " and the failure ("Connection
  // refused", "Connection timed out", ...); for serverRefused, the server's
  // status and its own short reason ("403 Forbidden (Mountpoint in use)").
  std::string connectionEndText() const;

  // After lost(): the next connection attempt `wait` from now; with `probe`,
  // sooner, as soon as something accepts connections at the server's port
  // (tried every portCheck). A wait of zero tries at once. Does nothing while
  // a connection is made or live, or once the relay has ended.
  void reconnect(std::chrono::milliseconds wait, bool probe);

  // Ends the relay and the server connection; returns when the server side
  // has ended. The pipe reader ends by itself once the encoder has gone.
  void close();

  class Relay;

 private:
  Gateway() = default;

  std::shared_ptr<Relay> relay_;
  Signal live_;
  Signal lost_;
  Signal attempting_;
  Signal paceChanged_;
  Signal ended_;
  std::atomic<bool> isLive_{false};
  std::atomic<std::uint64_t> relayed_{0};
  friend class Relay;
};

// Whether something accepts TCP connections at host:port within `timeout`:
// the supervisor's cheap look for a server that has come back.
bool serverAnswers(const std::string& host, std::int64_t port, std::chrono::milliseconds timeout);

}  // namespace encoder
