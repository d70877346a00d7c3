// The check every local HTTP request passes before any route runs: only
// requests addressed to the loopback control address, sent by a program of
// the user who runs the agent (the automation's title calls excepted), and
// not sent by a foreign web site through the user's browser, reach the
// handler. Stateless.
#pragma once

#include "base/http.h"

namespace encoder {

// Wraps `next`; refused requests get 403 "forbidden" and never reach it.
http::Handler guard(http::Handler next);

// The decision alone, for the wrapped handler and for tests.
bool admitted(const http::Request& req);

// The same check for the server to make on a request's head, before its body
// is read: false with `refusal` filled as the 403 reply when refused. It reads
// only the head, so it decides exactly as guard() does.
bool admitHead(const http::Request& head, http::Response& refusal);

}  // namespace encoder
