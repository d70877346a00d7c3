#include "encoder/config.h"

#include <optional>
#include <utility>

#include "base/paths.h"
#include "encoder/log.h"
#include "platform/files.h"
#include "platform/secret.h"

namespace encoder {

Mutex mu;
Config cfg;
Status status;
Stream curStream;
std::string lastTrack;
StreamActivity activity;
Signal kick;
Signal fmKick;

Config defaultConfig() {
  Config c;
  c.ServerURL = std::string(kDefaultServerURL);
  c.MetaSource = "http";
  c.MetaFormat = "artist - title";
  c.AdWords = "commercial, spot break, ad break";
  c.AdSeconds = 120;
  c.SilenceDB = -50;
  c.FMSource = "none";
  return c;
}

void encode(json::Writer& w, const Config& c) {
  w.beginObject();
  encodeMembers(w, c);
  w.endObject();
}

void encodeMembers(json::Writer& w, const Config& c) {
  w.key("serverUrl").string(c.ServerURL);
  w.key("token").string(c.Token);
  w.key("name").string(c.Name);
  w.key("device").string(c.Device);
  w.key("metaSource").string(c.MetaSource);
  w.key("metaFile").string(c.MetaFile);
  w.key("metaFormat").string(c.MetaFormat);
  w.key("adWords").string(c.AdWords);
  w.key("adSeconds").integer(c.AdSeconds);
  w.key("silenceDb").integer(c.SilenceDB);
  w.key("fmSource").string(c.FMSource);
  w.key("fmDevice").string(c.FMDevice);
  w.key("fmFreq").string(c.FMFreq);
}

std::vector<json::Field> fields(Config& c) {
  return {
      {"serverUrl", &c.ServerURL},   {"token", &c.Token},           {"name", &c.Name},
      {"device", &c.Device},         {"metaSource", &c.MetaSource}, {"metaFile", &c.MetaFile},
      {"metaFormat", &c.MetaFormat}, {"adWords", &c.AdWords},       {"adSeconds", &c.AdSeconds},
      {"silenceDb", &c.SilenceDB},   {"fmSource", &c.FMSource},     {"fmDevice", &c.FMDevice},
      {"fmFreq", &c.FMFreq},
  };
}

void encode(json::Writer& w, const FMStatus& s) {
  w.beginObject();
  w.key("on").boolean(s.On);
  w.key("levelDb").number(s.LevelDB);
  w.key("silent").boolean(s.Silent);
  w.key("error").string(s.Error);
  w.endObject();
}

void encode(json::Writer& w, const Status& s) {
  w.beginObject();
  w.key("streaming").boolean(s.Streaming);
  w.key("since").time(s.Since);
  w.key("levelDb").number(s.LevelDB);
  w.key("silent").boolean(s.Silent);
  w.key("nowPlaying").string(s.NowPlaying);
  w.key("lastError").string(s.LastError);
  w.key("errorAt").time(s.ErrorAt);
  w.key("station").string(s.Station);
  w.key("bitrate").integer(s.Bitrate);
  w.key("fm");
  encode(w, s.FM);
  w.endObject();
}

std::vector<json::Field> fields(Stream& s) {
  return {
      {"station", &s.Station}, {"slug", &s.Slug},         {"enabled", &s.Enabled},
      {"host", &s.Host},       {"port", &s.Port},         {"mount", &s.Mount},
      {"user", &s.User},       {"password", &s.Password}, {"bitrate", &s.Bitrate},
  };
}

namespace {

std::filesystem::path settingsPath() { return appDir() / "settings.json"; }

// A settings file the agent could not read (damaged, edited by hand) may
// still hold what someone wants back: before it is replaced, a copy is kept
// as settings.json.bad. Best effort; it never stops the save.
void keepUnreadable(const std::filesystem::path& path) {
  auto text = platform::readFile(path);
  if (!text || text->empty()) return;
  Config scratch;
  auto table = fields(scratch);
  json::Decoded d = json::decode(*text, table, json::Extent::whole);
  if (d == json::Decoded::ok || d == json::Decoded::typeMismatch) return;
  std::filesystem::path bad = path;
  bad += ".bad";
  (void)platform::writeFile(bad, *text, 0600);
}

}  // namespace

std::filesystem::path appDir() {
  std::filesystem::path base = platform::userConfigDir();
  std::filesystem::path dir =
      base.empty() ? pathFromUtf8("Lumivane Encoder") : base / pathFromUtf8("Lumivane Encoder");
  (void)platform::createDirectories(dir);
  return dir;
}

const char* const kUnreadableToken =
    "the pairing token can't be read by this Windows account; pair this computer again";

void load() {
  cfg = defaultConfig();
  if (auto text = platform::readFile(settingsPath())) {
    auto table = fields(cfg);
    // Decoding problems are never reported: what could be read is kept.
    (void)json::decode(*text, table, json::Extent::whole);
  }
  // A sealed token that cannot be opened (another Windows account's file, a
  // reset profile) leaves the agent unpaired; without a word the user would
  // only see it ask for a pairing code again.
  if (std::optional<std::string> token = platform::openSecret(cfg.Token)) {
    cfg.Token = std::move(*token);
  } else {
    cfg.Token.clear();
    setError(kUnreadableToken);
  }
  if (cfg.AdSeconds < 1) cfg.AdSeconds = 120;
  if (cfg.SilenceDB == 0) cfg.SilenceDB = -50;
}

Error saveConfig() {
  Config stored = cfg;
  std::optional<std::string> sealed = platform::sealSecret(cfg.Token);
  if (!sealed) return Error::failure("can't protect the pairing token for this user");
  stored.Token = *sealed;
  std::string text = json::toJSON(stored, json::Style::indented);
  std::filesystem::path path = settingsPath();
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  keepUnreadable(path);
  if (Error e = platform::writeFile(tmp, text, 0600)) return e;
  return platform::renameReplace(tmp, path);
}

void setError(std::string_view message) {
  {
    MutexLock hold(mu);
    status.LastError = std::string(message);
    status.ErrorAt = Time::now();
  }
  logf("error: %s", message);
}

}  // namespace encoder
