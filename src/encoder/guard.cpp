#include "encoder/guard.h"

#include <utility>

namespace encoder {

bool admitted(const http::Request& req) {
  // Host must name the control address exactly; anything else may be a DNS
  // rebinding attempt from a web page.
  if (req.host != "127.0.0.1:8767" && req.host != "localhost:8767") return false;

  // A state-changing request from a browser must come from the page itself.
  std::string origin = req.headers.get("Origin");
  if (req.method != "GET" && !origin.empty() && origin != "http://127.0.0.1:8767" &&
      origin != "http://localhost:8767")
    return false;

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
