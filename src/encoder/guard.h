// The check every local HTTP request passes before any route runs: only
// requests addressed to the loopback control address, and not sent by a
// foreign web site through the user's browser, reach the handler. Stateless.
#pragma once

#include "base/http.h"

namespace encoder {

// Wraps `next`; refused requests get 403 "forbidden" and never reach it.
http::Handler guard(http::Handler next);

// The decision alone, for the wrapped handler and for tests.
bool admitted(const http::Request& req);

}  // namespace encoder
