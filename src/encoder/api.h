// The link to the Lumivane service: `call`, the one way to reach it, over one
// shared HTTP client; pairing; the heartbeat and its loop. Everything here may
// run on several threads at once and takes mu itself, so none of it may be
// called while holding mu.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/wake.h"
#include "encoder/config.h"

namespace encoder {

// Overall limit of one service request: connecting, TLS, redirects, sending
// and reading the whole reply.
inline constexpr auto kServiceTimeout = std::chrono::seconds(20);
inline constexpr auto kHeartbeatInterval = std::chrono::seconds(30);

// The shared client; it also carries the Icecast metadata request.
const http::Client& client();
// Tests shorten the limit; call before any request is in flight.
void setClientTimeoutForTesting(std::chrono::milliseconds timeout);

// Sends method + cfg.ServerURL + path with `body` (when given) as JSON and,
// for a reply below 300, decodes the first JSON value of the reply onto
// `target` (when given). Failures carry the text the user reads.
Error call(std::string_view method, std::string_view path, const json::Object* body,
           const std::vector<json::Field>* target) EXCLUDES(mu);

// Records a failure `call` returned for method and path as the user-facing
// error (and logs it). It stays until a call of the same method and path
// succeeds, or another error replaces it. The page's link error follows the
// same rule on its own: each kind of call that failed shows until it works.
void setCallError(std::string_view method, std::string_view path, const Error& failure)
    EXCLUDES(mu);
// Tests only: forgets which kinds of call failed.
void forgetLinkFailuresForTesting() EXCLUDES(mu);

// Exchanges a pairing code for a token and saves it with the name.
Error pair(const std::string& code, const std::string& name) EXCLUDES(mu);

// Reports the live state to the service: off the air, the meter's floor and
// silence, as that is what goes out; failures go to setCallError.
void heartbeat() EXCLUDES(mu);

// Runs heartbeat() and then pauses `interval`, forever; or until `stop` is
// sent, which only tests do.
void heartbeatLoop(std::chrono::milliseconds interval = kHeartbeatInterval, Signal* stop = nullptr);

}  // namespace encoder
