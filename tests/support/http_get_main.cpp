// http-get [--ca FILE] URL: one GET through the agent's HTTP client. Prints
// the status line ("200 OK") and exits 0, or "error: <text>" and exits 1.
// --ca trusts that PEM file too, where the platform's client can.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "support/deadlines.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  encoder::http::Client client(testing_support::scaled(20s));
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--ca" && i + 1 < argc) {
      client.setExtraCA(argv[++i]);
    } else if (url.empty() && !arg.starts_with("--")) {
      url = arg;
    } else {
      std::fprintf(stderr, "usage: http-get [--ca FILE] URL\n");
      return 2;
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: http-get [--ca FILE] URL\n");
    return 2;
  }
  encoder::http::ClientRequest req;
  req.url = url;
  encoder::http::ClientReply reply;
  if (encoder::Error e = client.send(req, reply)) {
    std::printf("error: %s\n", e.text().c_str());
    return 1;
  }
  std::printf("%s\n", reply.statusText.c_str());
  return 0;
}
