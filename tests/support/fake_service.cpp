/*
 * Answers the service's HTTP endpoints from settings that a test can change while requests are in
 * flight. A server thread passes requests through a gate to handle(), which leaves /_test/ paths
 * to control(); for the rest it records the request, copies the settings under mu_ and replies
 * from the copies. One condition variable signals both a newly recorded request and a changed
 * failure, so it wakes tests waiting for traffic as well as answers held back by a delay.
 */
#include "support/fake_service.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/paths.h"
#include "platform/files.h"
#include "support/deadlines.h"

namespace testing_support {

namespace http = encoder::http;
namespace json = encoder::json;

namespace {

// The agent's deadlines, stretched as this build's tests need them, and room
// for many answers held back at once (tests delay them on purpose).
http::ServeOptions serveOptions() {
  http::ServeOptions o;
  o.maxConnections = 256;
  o.handlerThreads = 64;
  // scaled() multiplies each default by this build's slowdown: a limit of 10 s would become 100 s
  // under a sanitizer and 30 s in a plain Windows build.
  o.headerTimeout = testing_support::scaled(o.headerTimeout);
  o.bodyTimeout = testing_support::scaled(o.bodyTimeout);
  o.writeTimeout = testing_support::scaled(o.writeTimeout);
  return o;
}

// Replaces status, type and body but leaves other headers alone, so a Location that handle() set
// beforehand survives.
void reply(http::Response& res, int status, std::string body,
           const char* type = "application/json") {
  res.status = status;
  res.headers.set("Content-Type", type);
  res.body = std::move(body);
}

// "/a?x=1" gives "/a". Without a '?' find returns npos, and substr then keeps the whole target.
std::string pathOnly(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

// A failed listen starts no thread and leaves the port at 0; the caller learns of it through
// listening().
FakeService::FakeService(unsigned short port) {
  listening_ = listener_.listen("127.0.0.1", port).ok();
  if (!listening_) return;
  // Read back from the listener, since a requested port of 0 lets the system choose one.
  port_ = listener_.port();
  // The gate is captured as a shared_ptr of its own: a handler that runs after the destructor
  // still finds it alive, and reads closed from it before it touches this.
  server_ = std::thread([this, gate = gate_] {
    (void)http::serve(
        listener_,
        [this, gate](const http::Request& req, http::Response& res) {
          {
            std::lock_guard<std::mutex> hold(gate->mu);
            if (gate->closed) {
              res.status = 503;
              return;
            }
            // Counted under the same lock that tested closed, so the destructor either turns this
            // request away or waits for it.
            ++gate->active;
          }
          handle(req, res);
          // Once active is 0 and this lock is released the destructor may finish, so from here on
          // only the gate is used, not this.
          std::lock_guard<std::mutex> hold(gate->mu);
          if (--gate->active == 0) gate->idle.notify_all();
        },
        serveOptions());
  });
}

// Shuts down in steps: close the listener and join the server thread, turn new requests away, wake
// the delayed answers, then wait until none is active. The members may go only after that, because
// a handler in progress still uses them.
FakeService::~FakeService() {
  listener_.close();
  if (server_.joinable()) server_.join();
  {
    std::lock_guard<std::mutex> hold(gate_->mu);
    gate_->closed = true;
  }
  {
    // Taken so that a delayed answer either sees the flag or is waiting.
    std::lock_guard<std::mutex> hold(mu_);
  }
  changed_.notify_all();  // ends a delayed answer early
  std::unique_lock<std::mutex> hold(gate_->mu);
  gate_->idle.wait(hold, [&] { return gate_->active == 0; });
}

// handle() calls this with mu_ held, so the lock order is mu_, then the gate's. The destructor
// therefore releases the gate's lock before it takes mu_; holding both there could deadlock.
bool FakeService::closing() const {
  std::lock_guard<std::mutex> hold(gate_->mu);
  return gate_->closed;
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::acceptPairing(std::string code, std::string token) {
  std::lock_guard<std::mutex> hold(mu_);
  code_ = std::move(code);
  token_ = std::move(token);
}

void FakeService::setStream(const StreamOffer& offer) {
  std::lock_guard<std::mutex> hold(mu_);
  stream_ = offer;
}

// A failure that sets only html, error or location is erased as well: a redirect needs a status
// such as 302, or a delay, to be kept.
void FakeService::setFailure(const std::string& path, const Failure& failure) {
  std::lock_guard<std::mutex> hold(mu_);
  if (failure.status == 0 && failure.delay.count() == 0 && !failure.emptyOk)
    failures_.erase(path);
  else
    failures_[path] = failure;
  changed_.notify_all();  // a lifted delay ends the answers waiting on it
}

void FakeService::setUpdate(const UpdateOffer& offer) {
  std::lock_guard<std::mutex> hold(mu_);
  update_ = offer;
}

void FakeService::setDownload(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> hold(mu_);
  downloads_[path] = std::move(bytes);
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard<std::mutex> hold(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::requestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (pathOnly(r.path) == path) out.push_back(r);
  return out;
}

// Counts what was recorded since the last clear, including requests that came before this call, so
// a count already reached returns true at once.
bool FakeService::waitForRequests(const std::string& path, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mu_);
  return changed_.wait_for(hold, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : requests_)
      if (pathOnly(r.path) == path) ++n;
    return n >= count;
  });
}

void FakeService::clearRequests() {
  std::lock_guard<std::mutex> hold(mu_);
  requests_.clear();
}

// Test-only endpoints under /_test/ let a test that runs the stand-in as a
// program read what it received and change how it answers.
bool FakeService::control(const http::Request& req, http::Response& res) {
  // handle() returns right after a control request, before it records anything, so these never
  // show up in the request list and no failure applies to them.
  if (req.path.rfind("/_test/", 0) != 0) return false;
  if (req.path == "/_test/requests") {
    nlohmann::json list = nlohmann::json::array();
    // requests() returns a copy, so mu_ is free while the JSON is built.
    for (const auto& r : requests()) {
      nlohmann::json headers = nlohmann::json::object();
      for (const auto& [k, v] : r.headers.all()) headers[k] = v;
      list.push_back(
          {{"method", r.method}, {"path", r.path}, {"headers", headers}, {"body", r.body}});
    }
    reply(res, 200, list.dump());
    return true;
  }
  if (req.path == "/_test/clear") {
    clearRequests();
    reply(res, 200, "{}");
    return true;
  }
  // Malformed JSON or a value of the wrong type throws, and the catch below answers 400. Each
  // setter runs only after its values have been read, so a refused request changes nothing.
  try {
    // An empty body counts as {}, so a bare request to /_test/pairing brings back code 123456 and
    // token tok-demo.
    auto body = nlohmann::json::parse(req.body.empty() ? "{}" : req.body);
    if (req.path == "/_test/pairing") {
      acceptPairing(body.value("code", "123456"), body.value("token", "tok-demo"));
    } else if (req.path == "/_test/stream") {
      // Starts from the defaults, not from the current offer: {"bitrate": 64} also puts the port
      // back to 8000 and the mount to /live.
      StreamOffer o;
      o.station = body.value("station", o.station);
      o.slug = body.value("slug", o.slug);
      o.enabled = body.value("enabled", o.enabled);
      o.host = body.value("host", o.host);
      o.port = body.value("port", o.port);
      o.mount = body.value("mount", o.mount);
      o.user = body.value("user", o.user);
      o.password = body.value("password", o.password);
      o.bitrate = body.value("bitrate", o.bitrate);
      setStream(o);
    } else if (req.path == "/_test/update") {
      UpdateOffer o;
      o.version = body.value("version", o.version);
      o.sha256 = body.value("sha256", o.sha256);
      o.url = body.value("url", o.url);
      if (body.contains("body")) o.body = body["body"].get<std::string>();
      o.status = body.value("status", o.status);
      setUpdate(o);
    } else if (req.path == "/_test/download") {
      // "file" names a file whose bytes are served as they are now: a
      // program, which no JSON text can carry.
      std::string bytes = body.value("text", std::string());
      if (body.contains("file")) {
        auto read =
            encoder::platform::readFile(encoder::pathFromUtf8(body["file"].get<std::string>()));
        if (!read) {
          reply(res, 400, R"({"error":"cannot read the file"})");
          return true;
        }
        bytes = std::move(*read);
      }
      setDownload(body.value("path", std::string()), std::move(bytes));
    } else if (req.path == "/_test/failure") {
      // A body that names only "path" yields a default Failure, which setFailure() takes as
      // removal.
      Failure f;
      f.status = body.value("status", 0);
      if (body.contains("error")) f.error = body["error"].get<std::string>();
      f.html = body.value("html", false);
      f.emptyOk = body.value("emptyOk", false);
      f.delay = std::chrono::milliseconds(body.value("delayMs", 0));
      if (body.contains("location")) f.location = body["location"].get<std::string>();
      setFailure(body.value("path", std::string()), f);
    } else {
      reply(res, 404, R"({"error":"no such test endpoint"})");
      return true;
    }
  } catch (const std::exception& e) {
    // The exception text can contain quotes, so it goes through the JSON writer to be escaped.
    reply(res, 400, json::toJSON(json::Object{{"error", std::string(e.what())}}));
    return true;
  }
  reply(res, 200, "{}");
  return true;
}

void FakeService::handle(const http::Request& req, http::Response& res) {
  if (control(req, res)) return;

  Failure failure;
  std::string code, token;
  StreamOffer stream;
  UpdateOffer update;
  std::optional<std::string> download;
  {
    // Copied under the lock and used after it, so a slow answer does not block other requests. The
    // copies date from arrival; after a lifted delay only the failure is read again.
    std::lock_guard<std::mutex> hold(mu_);
    requests_.push_back({req.method, req.target, req.headers, req.body});
    if (auto it = failures_.find(req.path); it != failures_.end()) failure = it->second;
    code = code_;
    token = token_;
    stream = stream_;
    update = update_;
    if (auto it = downloads_.find(req.path); it != downloads_.end()) download = it->second;
  }
  // Sent before any delay, so waitForRequests() sees a request while its answer is still held
  // back.
  changed_.notify_all();

  if (failure.delay.count() > 0) {
    // Waits out the delay, or less when the stand-in is going away or the
    // test lifts the delay; a lifted delay answers as the endpoint now does.
    std::unique_lock<std::mutex> hold(mu_);
    // Looks the path up afresh each time: the wait lets go of mu_, and setFailure() may erase the
    // entry meanwhile.
    const auto lifted = [&] {
      auto it = failures_.find(req.path);
      return it == failures_.end() || it->second.delay.count() == 0;
    };
    changed_.wait_for(hold, failure.delay, [&] { return closing() || lifted(); });
    // If the delay simply ran out, the failure copied on arrival stands. If the test replaced it
    // with, say, status 500 and no delay, that is answered instead.
    if (lifted()) {
      auto it = failures_.find(req.path);
      failure = it == failures_.end() ? Failure{} : it->second;
    }
  }
  // Set ahead of the branches below, so it also goes out with a normal answer that was merely
  // delayed.
  if (failure.location) res.headers.set("Location", *failure.location);
  // The order of these tests settles conflicts: emptyOk wins over a status, and html over error.
  if (failure.emptyOk) return reply(res, 200, "");
  if (failure.status != 0) {
    if (failure.html)
      return reply(res, failure.status, "<html><body><h1>Internal error</h1></body></html>",
                   "text/html");
    if (failure.error)
      return reply(res, failure.status, json::toJSON(json::Object{{"error", *failure.error}}));
    return reply(res, failure.status, "{}");
  }

  const bool authorised = req.headers.get("Authorization") == "Bearer " + token;
  if (req.path == "/api/encoder/pair" && req.method == "POST") {
    std::string sent;
    try {
      auto body = nlohmann::json::parse(req.body);
      // A code sent as a number, {"code": 123456}, leaves sent empty and so does not match the
      // string "123456".
      if (body.contains("code") && body["code"].is_string()) sent = body["code"];
    } catch (const std::exception&) {
      return reply(res, 400, R"({"error":"malformed request"})");
    }
    // A matching code is not used up: it pairs again until the test sets another.
    if (sent != code) return reply(res, 400, R"({"error":"invalid or expired pairing code"})");
    return reply(res, 200, json::toJSON(json::Object{{"token", token}}));
  }
  if (req.path == "/api/encoder/heartbeat" && req.method == "POST") {
    if (!authorised) return reply(res, 401, R"({"error":"this computer is not paired"})");
    return reply(res, 200, R"({"ok":true})");
  }
  if (req.path == "/api/encoder/config" && req.method == "GET") {
    if (!authorised) return reply(res, 401, R"({"error":"this computer is not paired"})");
    json::Writer w;
    w.beginObject();
    w.key("station").string(stream.station);
    w.key("slug").string(stream.slug);
    w.key("enabled").boolean(stream.enabled);
    w.key("host").string(stream.host);
    w.key("port").integer(stream.port);
    w.key("mount").string(stream.mount);
    w.key("user").string(stream.user);
    w.key("password").string(stream.password);
    w.key("bitrate").integer(stream.bitrate);
    w.endObject();
    return reply(res, 200, w.str());
  }
  // The update offer and the downloads are public: no token asked for.
  if (req.path == "/api/apps/update" && req.method == "GET") {
    // Sent as it stands, so a test can offer text that is not valid JSON; the chosen status
    // applies to both forms.
    if (update.body) return reply(res, update.status, *update.body);
    json::Writer w;
    w.beginObject();
    w.key("version").integer(update.version);
    w.key("sha256").string(update.sha256);
    w.key("url").string(update.url);
    w.endObject();
    return reply(res, update.status, w.str());
  }
  // Tested after the fixed endpoints, so bytes registered at /api/apps/update are not reached. The
  // move empties only this request's copy; downloads_ keeps its own for the next one.
  if (download && req.method == "GET")
    return reply(res, 200, std::move(*download), "application/octet-stream");
  // Only acknowledged here: a test checks the token and the body in the recorded request.
  if ((req.path == "/api/encoder/now-playing" || req.path == "/api/encoder/ad-break") &&
      req.method == "POST")
    return reply(res, 200, R"({"ok":true})");
  reply(res, 404, R"({"error":"not found"})");
}

}  // namespace testing_support
