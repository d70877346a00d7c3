#include "encoder/api.h"

#include <memory>
#include <mutex>

#include "encoder/config.h"
#include "encoder/version.h"
#include "platform/os.h"

namespace encoder {

namespace {

std::unique_ptr<http::Client>& sharedClient() {
  static std::unique_ptr<http::Client> c = std::make_unique<http::Client>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kServiceTimeout));
  return c;
}

// Marks an "error" member the reply did not have; no JSON text decodes to it.
constexpr std::string_view kNoErrorMember = "\x01\x02no error member";

const char* metaSourceLabel(const std::string& source) {
  if (source == "file") return "Now-playing file";
  if (source == "http") return "Automation (web call)";
  return "Off";
}

}  // namespace

const http::Client& client() { return *sharedClient(); }

void setClientTimeoutForTesting(std::chrono::milliseconds timeout) {
  sharedClient() = std::make_unique<http::Client>(timeout);
}

namespace {

Error send(std::string_view method, std::string_view path, const json::Object* body,
           const std::vector<json::Field>* target) {
  std::string base, token;
  {
    MutexLock hold(mu);
    base = cfg.ServerURL;
    token = cfg.Token;
  }

  http::ClientRequest req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  if (body) req.body = json::toJSON(*body);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("User-Agent", std::string("Lumivane-Encoder/") + kVersion);
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);

  http::ClientReply reply;
  // Every failure to get an answer is one kind, which the title outbox
  // retries; whatever the service answers is not.
  if (Error sendError = client().send(req, reply))
    return Error::failure(Error::Kind::unreachable,
                          "can't reach Lumivane (" + sendError.text() + ")");

  if (reply.status < 300) {
    if (!target) return {};
    json::Decoded d = json::decode(reply.body, *target, json::Extent::firstValue);
    if (d == json::Decoded::ok) return {};
    return Error::failure("unexpected reply from Lumivane: " + json::describe(d));
  }

  std::string message(kNoErrorMember);
  std::vector<json::Field> errorField{{"error", &message}};
  (void)json::decode(reply.body, errorField, json::Extent::firstValue);
  if (message != kNoErrorMember) return Error::failure(message);
  return Error::failure("Lumivane answered " + std::to_string(reply.status));
}

}  // namespace

Error call(std::string_view method, std::string_view path, const json::Object* body,
           const std::vector<json::Field>* target) {
  Error result = send(method, path, body, target);
  MutexLock hold(mu);
  if (result.failed()) {
    // The newest failure's words, but the time the link first failed: the
    // page tells how long titles have not been getting through.
    activity.LinkError = result.text();
    if (!activity.LinkErrorAt.set) activity.LinkErrorAt = Time::now();
  } else if (activity.LinkErrorAt.set) {
    // The link works again: its failure has passed, and the status stops
    // showing it (the caller recorded it with setError).
    if (status.LastError == activity.LinkError) status.LastError.clear();
    activity.LinkError.clear();
    activity.LinkErrorAt = {};
  }
  return result;
}

Error pair(const std::string& code, const std::string& name) {
  json::Object body{
      {"code", code}, {"name", name}, {"os", platform::osName()}, {"version", kVersion}};
  std::string token;
  std::vector<json::Field> reply{{"token", &token}};
  if (Error pairError = call("POST", "/api/encoder/pair", &body, &reply)) return pairError;

  MutexLock hold(mu);
  cfg.Token = token;
  cfg.Name = name;
  return saveConfig();
}

void heartbeat() {
  json::Object body;
  bool paired;
  {
    MutexLock hold(mu);
    body = json::Object{
        {"level_db", status.LevelDB},
        {"silent", status.Silent && status.Streaming},
        {"device", cfg.Device},
        {"meta_source", metaSourceLabel(cfg.MetaSource)},
        {"os", platform::osName()},
        {"version", kVersion},
        {"fm", json::Object{{"on", status.FM.On},
                            {"level_db", status.FM.LevelDB},
                            {"silent", status.FM.Silent && status.FM.On},
                            {"source", cfg.FMSource}}},
    };
    paired = !cfg.Token.empty();
  }
  if (!paired) return;
  if (Error heartbeatError = call("POST", "/api/encoder/heartbeat", &body, nullptr))
    setError(heartbeatError.text());
}

void heartbeatLoop(std::chrono::milliseconds interval, Signal* stop) {
  for (;;) {
    heartbeat();
    if (!pause(stop, nullptr, interval)) return;
  }
}

}  // namespace encoder
