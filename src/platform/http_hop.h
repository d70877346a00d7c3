// What Client::send (base/http_client.cpp) asks of a platform backend
// (http_client_posix.cpp, http_client_windows.cpp): one request to one URL
// and its answer. The redirect chain, and which credentials go on each of its
// requests, are decided once, in base; a backend never follows a redirect.
// A backend says why a hop failed as a HopFailure, and base words it, so both
// backends fail in the same words. A HopSender belongs to one send() and is
// used from that send's thread.
#pragma once

#include <chrono>
#include <cstdint>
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

// Why a hop failed. hopError() words it.
struct HopFailure {
  enum class Kind {
    timedOut,                 // the overall limit passed
    unresolved,               // no address for the host `at` names
    proxyUnresolved,          // no address for the proxy host `at` names
    connectFailed,            // no connection to `at`
    lost,                     // the connection to `at` failed while in use
    tlsFailed,                // no TLS session with `at`
    closedInAnswer,           // `at` closed before the answer's header was complete
    closedInBody,             // `at` closed before the whole body arrived
    invalidAnswer,            // what `at` sent is no HTTP answer
    tunnelRefused,            // the proxy `at` refused the tunnel to `target`; `detail`: its status
    requestFailed,            // WinHTTP failed otherwise with `at`
    malformedUrl,             // the URL cannot go into a request
    invalidMethod,            // nor can the method
    unsendableField,          // nor can the header field `detail` names
    unsendableAuthorization,  // nor can the Authorization field
    unloadableCA,             // the CA certificates file `detail` would not load
    sinkRefused,              // the receiver ended the transfer
    setup,                    // `detail`, already worded: a setting or a resource of ours
  };
  // Why, where the kind leaves it open.
  enum class Cause {
    unknown,  // nothing more is known
    refused,
    reset,
    networkUnreachable,
    hostUnreachable,
    closedInHandshake,
    uncheckableName,  // the host name cannot be checked against a certificate
    untrusted,
    wrongName,
    expired,
    notYetValid,
    revoked,
    wrongUsage,
    invalidCertificate,
    secureChannel,  // Wine's one word for any refused certificate or handshake
    described,      // `detail` holds the system's or library's own words
  };

  Kind kind = Kind::setup;
  std::string at;  // "host port 443", "proxy host port 8080"; a bare host name for lookups
  Cause cause = Cause::unknown;
  std::string detail;
  std::string target;  // tunnelRefused: "host port 443"
};

// `at` for a failure: "host port 443".
std::string hopPeer(std::string_view host, std::uint16_t port);

// The failure's words; `limit` is the overall time limit a time-out passed.
Error hopError(const HopFailure& failure, std::chrono::milliseconds limit);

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
  // BodyDelivery for the request. nullopt: it went through.
  std::optional<HopFailure> send(const Hop& hop, std::optional<Redirect>& redirect);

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
