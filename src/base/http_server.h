// The HTTP/1.1 server engine: a listening socket and serve(), which answers
// its connections with a bounded number of descriptors, threads and bytes
// whatever the peers do. A Listener is used by one thread at a time, except
// close(), which may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "platform/peer_user.h"

namespace encoder::http {

// A bound, listening TCP socket. While it is open, a second listener on the
// same address and port fails to listen.
struct ServeOptions;

class Listener {
 public:
  Listener();
  ~Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds `address` (an IP address literal) and `port` (0: any free port)
  // and starts listening. Fails when the port is held by another listener.
  Error listen(const std::string& address, unsigned short port);

  // The port actually bound; 0 when not listening.
  unsigned short port() const;

  // Stops listening. A serve() running on this listener returns a failure.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend Error serve(Listener&, Handler, ServeOptions);
};

// Held replies (a text/event-stream, say) and what is published on them. A
// handler reserves a place on a channel and puts it in Response::hold; the
// server then keeps the connection, and each published event is written to
// it on the publisher's own thread by a send that never waits: an event
// costs no handler thread and, while the client keeps up, no wake-up of the
// server's I/O thread either. Only what the socket does not take at once
// goes to the I/O thread, and later events queue behind it, so the bytes
// stay in order. Safe from any thread; a channel must outlive the servers
// that hold its replies.
class StreamHold;

class EventChannel {
 public:
  explicit EventChannel(std::size_t maxHeld);
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // A place for one more held reply, or null while maxHeld are held. The
  // place is given back when the last copy of the pointer goes, which the
  // server lets go of when the connection ends.
  std::shared_ptr<StreamHold> reserve();
  // Places taken now.
  std::size_t held() const;
  // Writes `event` (the bytes as they go on the wire) to every held reply,
  // or queues it behind what a reply still has waiting; never waits for a
  // client.
  void publish(std::string event);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Where the events of one held reply go: the server's, one per connection.
// Told each event on the publisher's thread; it must not block.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void deliver(const std::shared_ptr<const std::string>& event) = 0;
};

class StreamHold {
 public:
  explicit StreamHold(std::shared_ptr<EventChannel::State> channel);
  ~StreamHold();
  StreamHold(const StreamHold&) = delete;
  StreamHold& operator=(const StreamHold&) = delete;

  // The server's: events published from now on go to `sink`.
  void attach(std::weak_ptr<StreamSink> sink);

 private:
  friend class EventChannel;
  std::shared_ptr<EventChannel::State> channel_;
  std::weak_ptr<StreamSink> sink_;  // guarded by the channel's lock
};

// How serve() treats its clients. The defaults are the agent's.
struct ServeOptions {
  // Decides from a request's head alone, before any of its body is read. A
  // refused request is answered with `refusal` (as the handler fills it) and
  // its connection closed unread. Runs on the server's I/O thread, so it must
  // be quick and must not block. Empty: every request is admitted.
  std::function<bool(const Request& head, Response& refusal)> admit;
  // Names the user at the other end of a connection, given its ends as the
  // server sees them: true for this process's own user, false for another,
  // nullopt when the system cannot say. Asked once per connection, when its
  // first request head is complete and before `admit`, on a thread of its
  // own (it may read a whole system table); the answer is every request's
  // peerUser. Empty: peerUser stays unchecked.
  std::function<std::optional<bool>(const platform::TcpEnds& ours)> identify;
  // Told, on the I/O thread, when accepting pauses because descriptors,
  // memory or threads ran out, and when it goes on again: once per episode.
  std::function<void(const std::string& text)> report;
  // From the wait for a request starting (a fresh or kept-alive connection)
  // to its header being complete.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // From the header to the end of the body.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(10);
  // For a reply (or an interim 100 Continue) to be taken by the client; for
  // a held reply, each write of what its socket did not take at once. A held
  // reply has no other deadline.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
  // The bytes a held reply may have waiting to be written, beyond what the
  // system's socket buffers took: a client that stops reading is dropped
  // once its events pile up past this (or a write waits writeTimeout).
  std::size_t heldBacklog = 16 * 1024;
  // Connections held at once. At the bound one is closed for a newcomer:
  // one that has answered and only lingers, else the one kept alive longest,
  // else the one whose request (silent, its head trickling or its body
  // stalled) has taken longest. With every one busy in a handler or a
  // reply, accepting waits for one to end.
  std::size_t maxConnections = 64;
  // Threads running handlers; requests beyond them wait their turn.
  std::size_t handlerThreads = 8;
  // Picks, from a request's head on the I/O thread, the requests that run on
  // a lane of their own, `quickThreads` threads no other request can take:
  // calls that must be answered at once whatever the other handlers wait
  // for. Their handlers must never block. Empty: one lane for all.
  std::function<bool(const Request& head)> quick;
  std::size_t quickThreads = 1;
};

// Serves `handler` on `listener` until the listener is closed, and returns
// that as a failure. Nothing else ends serving: running out of descriptors,
// memory or threads pauses accepting and retries. One thread does all network
// I/O for every connection (one descriptor each), with keep-alive and the
// deadlines of `options`; handlers run on a small pool of threads (and the
// quick ones on a lane of their own), so
// `handler` is called from several threads at once. Bodies are read before the
// handler runs, at most kMaxBody bytes of them; a connection whose body was
// cut is closed after the reply. A reply with a hold keeps its connection for
// the events of its channel (see EventChannel).
Error serve(Listener& listener, Handler handler, ServeOptions options = {});

}  // namespace encoder::http
