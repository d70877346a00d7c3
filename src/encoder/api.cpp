#include "encoder/api.h"

#include <map>
#include <memory>
#include <mutex>

#include "encoder/config.h"
#include "encoder/log.h"
#include "encoder/meter.h"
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

  // A fault of the service's own passes; a refusal (4xx) stands until
  // something changes on the service's side.
  const Error::Kind kind =
      reply.status >= 500 && reply.status < 600 ? Error::Kind::serverFault : Error::Kind::other;
  std::string message(kNoErrorMember);
  std::vector<json::Field> errorField{{"error", &message}};
  (void)json::decode(reply.body, errorField, json::Extent::firstValue);
  if (message != kNoErrorMember) return Error::failure(kind, message);
  return Error::failure(kind, "Lumivane answered " + std::to_string(reply.status));
}

}  // namespace

namespace {

// One kind of call: method and path without the query.
std::string callKey(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path.substr(0, path.find('?')));
}

// The kinds of call that failed last time, with their newest failure and
// when they began failing; a kind leaves only when a call of it succeeds.
struct LinkFailure {
  std::string text;
  Time since;
  Time last;
};
// Never destroyed, as the log: the publisher's worker may record a failure
// while a test program exits.
std::map<std::string, LinkFailure>& linkFailures GUARDED_BY(mu) =
    *new std::map<std::string, LinkFailure>;

// The page shows the newest failure of a kind still failing, and the time
// the first of them began.
void showLinkFailures() REQUIRES(mu) {
  activity.LinkError.clear();
  activity.LinkErrorAt = {};
  Time newest;
  for (const auto& [key, failure] : linkFailures) {
    if (!activity.LinkErrorAt.set || failure.since.at < activity.LinkErrorAt.at)
      activity.LinkErrorAt = failure.since;
    if (!newest.set || failure.last.at >= newest.at) {
      newest = failure.last;
      activity.LinkError = failure.text;
    }
  }
}

}  // namespace

Error call(std::string_view method, std::string_view path, const json::Object* body,
           const std::vector<json::Field>* target) {
  Error result = send(method, path, body, target);
  const std::string key = callKey(method, path);
  MutexLock hold(mu);
  if (result.failed()) {
    LinkFailure& failure = linkFailures[key];
    failure.text = result.text();
    failure.last = Time::now();
    if (!failure.since.set) failure.since = failure.last;
    showLinkFailures();
  } else {
    // The user-facing error this kind of call left passes with it; another
    // kind's, or another part's, stays.
    if (status.ErrorCall == key) {
      status.LastError.clear();
      status.ErrorCall.clear();
    }
    if (linkFailures.erase(key) > 0) showLinkFailures();
  }
  return result;
}

void setCallError(std::string_view method, std::string_view path, const Error& failure) {
  {
    MutexLock hold(mu);
    status.LastError = failure.text();
    status.ErrorAt = Time::now();
    status.ErrorCall = callKey(method, path);
  }
  logf("error: %s", failure.text());
}

void forgetLinkFailuresForTesting() {
  MutexLock hold(mu);
  linkFailures.clear();
  showLinkFailures();
}

Error pair(const std::string& code, const std::string& name) {
  json::Object body{
      {"code", code}, {"name", name}, {"os", platform::osName()}, {"version", kVersion}};
  std::string token;
  std::vector<json::Field> reply{{"token", &token}};
  if (Error pairError = call("POST", "/api/encoder/pair", &body, &reply)) return pairError;

  // Settings kept for an earlier pairing may belong to another station.
  forgetKeptStream();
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
        // Off the air the service hears what goes out: nothing.
        {"level_db", status.Streaming ? status.LevelDB : kMeterFloorDb},
        {"silent", status.Silent || !status.Streaming},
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
    setCallError("POST", "/api/encoder/heartbeat", heartbeatError);
}

void heartbeatLoop(std::chrono::milliseconds interval, Signal* stop) {
  for (;;) {
    heartbeat();
    if (!pause(stop, nullptr, interval)) return;
  }
}

}  // namespace encoder
