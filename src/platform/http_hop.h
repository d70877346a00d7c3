// What Client::send (base/http_client.cpp) asks of a platform backend
// (http_client_posix.cpp, http_client_windows.cpp): one request to one URL
// and its answer. The redirect chain, and which credentials go on each of its
// requests, are decided once, in base; a backend never follows a redirect.
// A HopSender belongs to one send() and is used from that send's thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/http_client.h"

namespace encoder::http {

// One request of a send's redirect chain.
struct Hop {
  const UrlParts& at;
  std::string_view method;
  const Headers& fields;           // the caller's fields, never an Authorization among them
  std::string_view authorization;  // the Authorization value for this hop; "" for none
  std::string_view body;           // "" once a redirect has turned the request into a GET
};

// An answer that sends the request elsewhere.
struct Redirect {
  int status = 0;
  std::string location;  // as sent, perhaps relative
};

class HopSender {
 public:
  // `timeout` bounds the whole chain, as Client::send promises; zero or less: none.
  HopSender(const ClientRequest& req, ClientReply& reply, std::chrono::milliseconds timeout,
            const std::string& extraCA);
  ~HopSender();

  HopSender(const HopSender&) = delete;
  HopSender& operator=(const HopSender&) = delete;

  // Sends `hop` and reads its answer. An answer isRedirect() names that
  // carries a Location comes back in `redirect`, its body unread and `reply`
  // untouched; any other answer fills `reply`, its body handed on through a
  // BodyDelivery for the request.
  Error send(const Hop& hop, std::optional<Redirect>& redirect);

 private:
  class Impl;  // the platform's, in its http_client_*.cpp
  std::unique_ptr<Impl> impl_;
};

// The statuses that redirect a request: 301, 302, 303, 307, 308.
bool isRedirect(int status);

// reply.statusText for a status and the reason phrase as sent: "404 Not
// Found", the standard phrase when none was sent.
std::string statusLine(int status, std::string_view reason);

}  // namespace encoder::http
