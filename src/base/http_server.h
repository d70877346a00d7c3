// The HTTP/1.1 server engine: a listening socket and the accept loop that
// serves every connection on a thread of its own. A Listener is used by one
// thread at a time, except close(), which may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http.h"

namespace encoder::http {

// A bound, listening TCP socket. While it is open, a second listener on the
// same address and port fails to listen.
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
  friend Error serve(Listener&, Handler, std::chrono::milliseconds);
};

// Serves `handler` on `listener` until accepting fails for good (the listener
// was closed or broke) and returns that failure; passing accept errors such as
// running out of file descriptors are waited out. Each connection runs on its
// own detached thread, its requests one after another with keep-alive. A
// request's header must arrive in full within `headerTimeout` of the wait for
// it starting; nothing else is timed. Bodies are read before the handler runs,
// at most kMaxBody bytes of them; a connection whose body was cut is closed
// after the reply. `handler` is called from many threads at once.
Error serve(Listener& listener, Handler handler,
            std::chrono::milliseconds headerTimeout = std::chrono::seconds(10));

}  // namespace encoder::http
