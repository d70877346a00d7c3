// A stand-in for the Lumivane service on a loopback port: pairing, heartbeat,
// stream config, now-playing, ad-break, update offer and download endpoints. It
// records every request and lets a test choose the pairing code it accepts,
// the token it hands out, the stream settings, the offered build and how an
// endpoint fails. Used in-process by unit tests
// and, through fake_service_main.cpp, as a program by the e2e suites and the
// demo. All members are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/http_server.h"

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query, as requested
  encoder::http::Headers headers;
  std::string body;
};

// How an endpoint misbehaves instead of answering normally.
struct Failure {
  int status = 0;                       // 0: answer normally (after the delay)
  std::optional<std::string> error;     // an {"error": ...} body
  bool html = false;                    // an HTML body instead of JSON
  bool emptyOk = false;                 // status 200 with an empty body
  std::chrono::milliseconds delay{0};   // wait this long before answering
  std::optional<std::string> location;  // sent as the Location of the answer
};

struct StreamOffer {
  std::string station = "Demo FM";
  std::string slug = "demo-fm";
  bool enabled = true;
  std::string host = "127.0.0.1";
  std::int64_t port = 8000;
  std::string mount = "/live";
  std::string user = "source";
  std::string password = "hackme";
  std::int64_t bitrate = 128;
};

// What GET /api/apps/update answers: the three members, or `body` as it
// stands when set, with `status`. The default offers nothing newer than any
// build.
struct UpdateOffer {
  std::int64_t version = 0;
  std::string sha256;
  std::string url;
  std::optional<std::string> body;
  int status = 200;
};

class FakeService {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) and serves on a thread.
  explicit FakeService(unsigned short port = 0);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool listening() const { return listening_; }
  unsigned short port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

  void acceptPairing(std::string code, std::string token);
  void setStream(const StreamOffer& offer);
  // Applies to requests whose path (without query) is `path`; a Failure with
  // status 0 and no delay removes it. Answers still waiting out a delay end
  // as soon as the path's delay is removed, so a test can hold requests open
  // for as long as it likes and then let them go.
  void setFailure(const std::string& path, const Failure& failure);
  void setUpdate(const UpdateOffer& offer);
  // Serves `bytes` at GET `path` (status 200, application/octet-stream).
  void setDownload(const std::string& path, std::string bytes);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;
  // Waits until at least `count` requests reached `path`; false on time-out.
  bool waitForRequests(const std::string& path, std::size_t count,
                       std::chrono::milliseconds timeout) const;
  void clearRequests();

 private:
  void handle(const encoder::http::Request& req, encoder::http::Response& res);
  bool control(const encoder::http::Request& req, encoder::http::Response& res);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::string code_ = "123456";
  std::string token_ = "tok-demo";
  StreamOffer stream_;
  std::map<std::string, Failure> failures_;
  UpdateOffer update_;
  std::map<std::string, std::string> downloads_;

  // Connection threads outlive the stand-in; they reach it only through this
  // gate, which the destructor closes after the requests in hand are done.
  struct Gate {
    std::mutex mu;
    std::condition_variable idle;
    int active = 0;
    bool closed = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  bool closing() const;

  encoder::http::Listener listener_;
  bool listening_ = false;
  unsigned short port_ = 0;
  std::thread server_;
};

}  // namespace testing_support
