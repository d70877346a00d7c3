// The local control interface: the route table and the JSON API behind the
// control page. Handlers run on the connection threads of the HTTP server and
// take mu themselves where they touch the live state.
#pragma once

#include <string>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "encoder/config.h"

namespace encoder {

// Builds the route table once; the result is only read afterwards.
http::Handler routes();

// Every JSON reply: Content-Type application/json, the status, the value as
// compact JSON and one line feed.
template <class T>
void writeJSON(http::Response& res, int status, const T& value) {
  res.headers.set("Content-Type", "application/json");
  // Replies describe this moment; no cache may hand an old one back.
  res.headers.set("Cache-Control", "no-store");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body = json::toJSON(value);
  res.body += '\n';
}

// The control page document, exactly as it is served.
std::string_view controlPage();

// The Content-Security-Policy the page is served with: its own inline
// scripts, named by their SHA-256, are the only scripts it may run; it may
// talk only to the agent, and no other page may frame it.
std::string pagePolicy(std::string_view page);

// 400 with {"error": text}.
void fail(http::Response& res, const Error& error);

// What GET /api/state returns: the settings (token blanked), whether paired,
// the live status, the version and whether start at sign-in is on.
struct View {
  Config Settings;
  bool Paired = false;
  Status State;
  std::string Version;
  bool Startup = false;
};
void encode(json::Writer& w, const View& v);

// Builds the view around `startup`, the answer of the start-at-sign-in query
// (startupEnabled(), which may start a program: ask it before taking mu). The
// caller must hold mu.
View current(bool startup) REQUIRES(mu);

}  // namespace encoder
