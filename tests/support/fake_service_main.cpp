// The Lumivane service stand-in as a program, for the e2e suites and the demo.
//
//   fake-service [--port N] [--code 123456] [--token T]
//                [--stream-host H] [--stream-port N] [--mount /live]
//                [--user source] [--password P] [--bitrate 128] [--station NAME]
//                [--update-file PATH --update-version N [--update-url /downloads/encoder]]
//
// With --update-file the update endpoint offers build N, served from the
// file's bytes as they are at start, with their SHA-256 digest.
//
// Prints "listening on http://127.0.0.1:PORT" once it serves, then runs until
// killed. Tests adjust it further through its /_test/ endpoints.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "support/fake_service.h"

int main(int argc, char** argv) {
  unsigned short port = 0;
  std::string code = "123456", token = "tok-demo";
  testing_support::StreamOffer offer;
  std::string updateFile, updateURL = "/downloads/encoder";
  long long updateVersion = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port")
      port = static_cast<unsigned short>(std::atoi(v.c_str()));
    else if (k == "--code")
      code = v;
    else if (k == "--token")
      token = v;
    else if (k == "--stream-host")
      offer.host = v;
    else if (k == "--stream-port")
      offer.port = std::atoll(v.c_str());
    else if (k == "--mount")
      offer.mount = v;
    else if (k == "--user")
      offer.user = v;
    else if (k == "--password")
      offer.password = v;
    else if (k == "--bitrate")
      offer.bitrate = std::atoll(v.c_str());
    else if (k == "--station")
      offer.station = v;
    else if (k == "--update-file")
      updateFile = v;
    else if (k == "--update-version")
      updateVersion = std::atoll(v.c_str());
    else if (k == "--update-url")
      updateURL = v;
    else {
      std::fprintf(stderr, "fake-service: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  testing_support::FakeService service(port);
  if (!service.listening()) {
    std::fprintf(stderr, "fake-service: cannot listen on port %u\n", port);
    return 1;
  }
  service.acceptPairing(code, token);
  service.setStream(offer);
  if (!updateFile.empty()) {
    auto bytes = encoder::platform::readFile(encoder::pathFromUtf8(updateFile));
    auto digest = bytes ? encoder::platform::sha256Hex(*bytes) : std::nullopt;
    if (!digest) {
      std::fprintf(stderr, "fake-service: cannot read %s\n", updateFile.c_str());
      return 1;
    }
    service.setDownload(updateURL, std::move(*bytes));
    service.setUpdate({updateVersion, *digest, updateURL, std::nullopt});
  }
  std::printf("listening on %s\n", service.url().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
