#include "encoder/guard.h"

#include <string>
#include <string_view>
#include <utility>

#include "encoder/version.h"

namespace encoder {

namespace {

// The names under which the page reaches the agent: the listen address, and
// "localhost", which users type as well; each with the listen port, as
// browsers send them in Host and, after the scheme, in Origin.
struct ControlNames {
  std::string address;    // "127.0.0.1:8767"
  std::string localhost;  // "localhost:8767"

  bool host(std::string_view h) const { return h == address || h == localhost; }
  bool origin(std::string_view o) const {
    constexpr std::string_view kScheme = "http://";
    return o.starts_with(kScheme) && host(o.substr(kScheme.size()));
  }
};

const ControlNames& controlNames() {
  static const ControlNames names = [] {
    const std::string port = std::to_string(kListenPort);
    return ControlNames{std::string(kListenAddress).append(":").append(port),
                        std::string("localhost:").append(port)};
  }();
  return names;
}

bool automationPath(std::string_view path) { return path == "/np" || path == "/adbreak"; }

}  // namespace

bool admitted(const http::Request& req) {
  const ControlNames& names = controlNames();
  // Host must name the control address exactly; anything else may be a DNS
  // rebinding attempt from a web page.
  if (!names.host(req.host)) return false;

  // The control interface is its own user's. Another user's program (an
  // administrator's too) may only set titles there: a playout system may run
  // as a service account. A peer the system could not name is refused as
  // well, since its owner may be anyone. Where the system cannot be asked at
  // all (unchecked), every local program is served, as the Host and Origin
  // checks allow.
  bool foreignPeer =
      req.peerUser == http::PeerUser::other || req.peerUser == http::PeerUser::unknown;
  if (foreignPeer && !automationPath(req.path)) return false;

  // A state-changing request from a browser must come from the page itself.
  // The automation's calls change the title even as GETs; a playout program
  // sends no Origin, so one that names another site is a web page's.
  std::string origin = req.headers.get("Origin");
  bool changesState = req.method != "GET" || automationPath(req.path);
  if (changesState && !origin.empty() && !names.origin(origin)) return false;

  // Browsers mark requests other sites make them send (an <img> pointing at
  // /np?title=..., a form, a frame). Automation programs send no such header.
  // Following a link to the control page itself stays possible.
  std::string site = req.headers.get("Sec-Fetch-Site");
  if (req.headers.has("Sec-Fetch-Site") && site != "same-origin" && site != "none") {
    bool navigation = (req.method == "GET" || req.method == "HEAD") && req.path == "/" &&
                      req.headers.get("Sec-Fetch-Mode") == "navigate" &&
                      req.headers.get("Sec-Fetch-Dest") == "document";
    if (!navigation) return false;
  }
  return true;
}

bool admitHead(const http::Request& head, http::Response& refusal) {
  if (admitted(head)) return true;
  refusal.status = 403;
  refusal.headers.set("Content-Type", "text/plain; charset=utf-8");
  refusal.headers.set("X-Content-Type-Options", "nosniff");
  refusal.body = "forbidden\n";
  return false;
}

http::Handler guard(http::Handler next) {
  return [next = std::move(next)](const http::Request& req, http::Response& res) {
    if (admitHead(req, res)) next(req, res);
  };
}

}  // namespace encoder
