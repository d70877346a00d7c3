#include "encoder/web.h"

#include <optional>
#include <thread>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/paths.h"
#include "base/router.h"
#include "encoder/activity.h"
#include "encoder/api.h"
#include "encoder/log.h"
#include "encoder/meta.h"
#include "encoder/startup.h"
#include "encoder/tools.h"
#include "encoder/version.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace encoder {

extern const std::string_view embedded_page_html;

namespace {

const json::Object kOK{{"ok", true}};

void page(const http::Request&, http::Response& res) {
  static const std::string policy = pagePolicy(controlPage());
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.headers.set("Content-Security-Policy", policy);
  res.headers.set("X-Frame-Options", "DENY");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("Referrer-Policy", "no-referrer");
  res.headers.set("Cache-Control", "no-store");
  res.status = 200;
  res.body = std::string(controlPage());
}

// The settings' revision as the page sees them (the token left out): the
// ETag of the state reply, which a save may send back as If-Match so that a
// tab based on settings changed since is told instead of undoing them.
std::string settingsTag(const Config& c) {
  Config shown = c;
  shown.Token.clear();
  platform::Sha256 digest;
  digest.update(json::toJSON(shown));
  std::optional<std::string> hex = digest.finishHex();
  return "\"" + (hex ? hex->substr(0, 32) : std::string("unknown")) + "\"";
}

// The answer to a save based on settings that changed since: the settings as
// they are now, and their tag, for the page to show and stand on.
struct Conflict {
  Config now;
  std::string tag;
};

void encode(json::Writer& w, const Conflict& c) {
  w.beginObject();
  w.key("error").string("the settings were changed in another window; check them and save again");
  w.key("tag").string(c.tag);
  w.key("settings");
  w.beginObject();
  encodeMembers(w, c.now);
  encodeRecordingMembers(w, c.now);
  w.endObject();
  w.endObject();
}

// The recording's members that a body may hold but not every value of:
// a number of days within bounds, and a folder that does not depend on
// where the agent happened to be started.
Error checkRecording(const Config& in, const std::vector<json::Field>& table,
                     const std::vector<bool>& present) {
  auto sent = [&](std::string_view key) {
    for (std::size_t i = 0; i < table.size(); ++i)
      if (table[i].key == key) return i < present.size() && present[i];
    return false;
  };
  if (sent("recordDays") && (in.RecordDays < kMinRecordDays || in.RecordDays > kMaxRecordDays))
    return Error::failure("bad settings: \"recordDays\" must be from " +
                          std::to_string(kMinRecordDays) + " to " + std::to_string(kMaxRecordDays));
  if (sent("recordFolder") && !in.RecordFolder.empty() &&
      !pathFromUtf8(in.RecordFolder).is_absolute())
    return Error::failure("bad settings: \"recordFolder\" must be a full path");
  return {};
}

void state(const http::Request&, http::Response& res) {
  // The sign-in query may start a program (systemctl) and wait on it, so it
  // runs before the lock, which the meter needs for every block: a slow
  // answer must not stall the stream. The rest of the view is one instant.
  const bool startup = startupEnabled();
  MutexLock hold(mu);
  writeJSON(res, 200, current(startup));
  res.headers.set("ETag", settingsTag(cfg));
}

void devices(const http::Request&, http::Response& res) {
  std::vector<std::string> names;
  if (Error e = listDevices(names)) return fail(res, e);
  writeJSON(res, 200, names);
}

void pairHandler(const http::Request& req, http::Response& res) {
  std::string code, name;
  // The request's fields have no key names of their own: any letter case.
  std::vector<json::Field> body{{"Code", &code}, {"Name", &name}};
  (void)json::decode(req.body, body, json::Extent::firstValue);
  if (name.empty()) name = platform::hostName();
  if (Error e = pair(std::string(ascii::trim(code)), name)) return fail(res, e);
  logf("paired with Lumivane as \"%s\"", name);
  noteEvent(Time::now(), "Paired with Lumivane as \"" + name + "\"");
  kick.send();
  std::thread([] { heartbeat(); }).detach();
  writeJSON(res, 200, kOK);
}

void settings(const http::Request& req, http::Response& res) {
  // Taken whole or not at all: a body that is not one JSON object, or holds
  // a member of the wrong type, changes nothing, and a member left out keeps
  // its value (a script sending one setting must not empty the others).
  Config in;
  auto table = fields(in);
  const json::Strict read = json::decodeStrict(req.body, table);
  if (read.result == json::Decoded::typeMismatch)
    return fail(res, Error::failure("bad settings: \"" + read.wrongType + "\" has the wrong type"));
  if (read.result != json::Decoded::ok) return fail(res, Error::failure("bad settings"));
  if (Error e = checkRecording(in, table, read.present)) return fail(res, e);

  bool deviceChanged, fmChanged, recordChanged;
  Error saveError;
  std::string changes;
  {
    MutexLock hold(mu);
    // Without If-Match (the automation, a script) the save is taken as sent.
    if (req.headers.has("If-Match") && req.headers.get("If-Match") != settingsTag(cfg)) {
      Config now = cfg;
      now.Token.clear();
      return writeJSON(res, 409, Conflict{now, settingsTag(cfg)});
    }
    const Config before = cfg;
    takeFromPage(cfg, in, read.present);
    deviceChanged = before.Device != cfg.Device;
    fmChanged = before.FMSource != cfg.FMSource || before.FMDevice != cfg.FMDevice ||
                before.FMFreq != cfg.FMFreq;
    recordChanged = before.Record != cfg.Record || before.RecordFolder != cfg.RecordFolder ||
                    before.RecordDays != cfg.RecordDays;
    saveError = saveConfig();
    // A save that failed changes nothing: applied in memory only, the new
    // input would stream now and be gone at the next start.
    if (saveError)
      cfg = before;
    else
      changes = describeChanges(before, cfg);
  }
  if (saveError) {
    logf("error: settings not saved: %s", saveError.text());
    return fail(res, saveError);
  }
  logf("settings saved: %s", changes.empty() ? "nothing changed" : changes);
  noteEvent(Time::now(), "Settings saved: " + (changes.empty() ? "nothing changed" : changes));
  if (deviceChanged) kick.send();
  if (fmChanged) fmKick.send();
  // The recording follows at once, without a new session: the stream goes on.
  if (recordChanged) recordKick.send();
  writeJSON(res, 200, kOK);
}

void startupHandler(const http::Request& req, http::Response& res) {
  // Only {"on": true} or {"on": false}: a garbled switch must not turn the
  // start at sign-in off unasked.
  bool on = false;
  const json::Field body[] = {{"On", &on}};
  const json::Strict read = json::decodeStrict(req.body, body);
  if (read.result != json::Decoded::ok || !read.present[0] || read.unknown != 0)
    return fail(res,
                Error::failure("bad start-up setting: send {\"on\": true} or {\"on\": false}"));
  if (Error e = setStartup(on)) return fail(res, e);
  writeJSON(res, 200, kOK);
}

void unpair(const http::Request&, http::Response& res) {
  Error saveError;
  {
    MutexLock hold(mu);
    cfg.Token.clear();
    saveError = saveConfig();
  }
  // The station's stream settings are not this computer's any more.
  forgetKeptStream();
  logf("unpaired: this computer no longer streams for its station");
  noteEvent(Time::now(), "Unpaired: this computer no longer streams for its station");
  if (saveError) logf("error: the disconnect was not saved: %s", saveError.text());
  kick.send();
  writeJSON(res, 200, kOK);
}

// Cuts the supervisor's wait before its next attempt short (between
// sessions, or the running session's wait for its server). Only a wait: an
// attempt under way is the retry already. The back-off after the attempt follows the usual rules,
// so a server that keeps refusing is not asked any faster than a press a time.
void retryHandler(const http::Request&, http::Response& res) {
  bool waiting;
  {
    MutexLock hold(mu);
    waiting = activity.NextRetry.set && !activity.Connecting && !status.Streaming;
  }
  if (waiting) {
    logf("retrying now, as asked on the control page");
    retryNow.send();
  }
  writeJSON(res, 200, json::Object{{"ok", true}, {"retrying", waiting}});
}

}  // namespace

std::string_view controlPage() { return embedded_page_html; }

std::string pagePolicy(std::string_view page) {
  // Each inline <script> block is allowed by its digest, base64 as the
  // policy syntax wants it. Should a digest fail, inline scripts are allowed
  // as such rather than leaving the station without its page.
  std::string scripts;
  constexpr std::string_view kOpen = "<script>", kClose = "</script>";
  for (std::size_t at = page.find(kOpen); at != std::string_view::npos; at = page.find(kOpen, at)) {
    at += kOpen.size();
    std::size_t end = page.find(kClose, at);
    if (end == std::string_view::npos) break;
    std::optional<std::string> hex = platform::sha256Hex(page.substr(at, end - at));
    if (!hex) {
      scripts = " 'unsafe-inline'";
      break;
    }
    std::string digest;
    for (std::size_t i = 0; i + 1 < hex->size(); i += 2)
      digest += static_cast<char>(std::stoi(hex->substr(i, 2), nullptr, 16));
    scripts += " 'sha256-" + base64Encode(digest) + "'";
    at = end + kClose.size();
  }
  if (scripts.empty()) scripts = " 'none'";
  return "default-src 'none'; script-src" + scripts +
         "; style-src 'unsafe-inline'; img-src data:; connect-src 'self'; base-uri 'none'; "
         "form-action 'none'; frame-ancestors 'none'";
}

void fail(http::Response& res, const Error& error) {
  writeJSON(res, 400, json::Object{{"error", error.text()}});
}

void encode(json::Writer& w, const View& v) {
  // The settings stand at the top level, not nested.
  w.beginObject();
  encodeMembers(w, v.Settings);
  w.key("paired").boolean(v.Paired);
  w.key("status");
  encode(w, v.State);
  w.key("version").string(v.Version);
  w.key("startup").boolean(v.Startup);
  w.endObject();
}

View current(bool startup) {
  View v;
  v.Startup = startup;
  v.Settings = cfg;
  v.Paired = !cfg.Token.empty();
  v.State = status;
  v.Version = kVersion;
  v.Settings.Token.clear();  // the token never leaves the agent
  return v;
}

http::Handler routes() {
  http::Router router;
  router.add("GET /{$}", page);
  router.add("GET /api/state", state);
  router.add("GET /api/devices", devices);
  router.add("POST /api/pair", pairHandler);
  router.add("POST /api/settings", settings);
  router.add("POST /api/startup", startupHandler);
  router.add("POST /api/unpair", unpair);
  router.add("/np", nowPlayingHandler);
  router.add("/adbreak", adBreakHandler);
  router.add("GET /api/activity", activityHandler);
  router.add("GET /api/events", eventsHandler);
  router.add("POST /api/retry", retryHandler);
  return router.handler();
}

}  // namespace encoder
