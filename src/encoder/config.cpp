#include "encoder/config.h"

#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/paths.h"
#include "encoder/log.h"
#include "platform/files.h"
#include "platform/secret.h"

namespace encoder {

Mutex mu;
Config cfg = defaultConfig();
Status status;
Stream curStream;
std::string lastTrack;
StreamActivity activity;
Signal kick;
Signal fmKick;

namespace {

// How the page's settings form may change a member.
enum class FromPage {
  never,     // pairing and the settings file set it
  always,    // taken as sent
  positive,  // taken when above zero, else the setting stays
  negative,  // taken when below zero, else the setting stays
};

struct Member {
  std::string_view key;
  std::variant<std::string Config::*, std::int64_t Config::*> at;
  FromPage fromPage;
};

// Every member of the settings, in the order the settings file and the state
// reply write them.
constexpr Member kMembers[] = {
    {"serverUrl", &Config::ServerURL, FromPage::never},
    {"token", &Config::Token, FromPage::never},
    {"name", &Config::Name, FromPage::never},
    {"device", &Config::Device, FromPage::always},
    {"metaSource", &Config::MetaSource, FromPage::always},
    {"metaFile", &Config::MetaFile, FromPage::always},
    {"metaFormat", &Config::MetaFormat, FromPage::always},
    {"adWords", &Config::AdWords, FromPage::always},
    {"adSeconds", &Config::AdSeconds, FromPage::positive},
    {"silenceDb", &Config::SilenceDB, FromPage::negative},
    {"fmSource", &Config::FMSource, FromPage::always},
    {"fmDevice", &Config::FMDevice, FromPage::always},
    {"fmFreq", &Config::FMFreq, FromPage::always},
};

bool takes(FromPage rule, const std::string&) { return rule == FromPage::always; }

bool takes(FromPage rule, std::int64_t v) {
  switch (rule) {
    case FromPage::never:
      return false;
    case FromPage::always:
      return true;
    case FromPage::positive:
      return v > 0;
    case FromPage::negative:
      return v < 0;
  }
  return false;
}

}  // namespace

std::string describeChanges(const Config& before, const Config& after) {
  std::string out;
  for (const Member& m : kMembers) {
    std::visit(
        [&](auto member) {
          if (before.*member == after.*member) return;
          if (!out.empty()) out += ", ";
          out += m.key;
          if (m.key == "token") return;
          auto shown = [](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
              return "\"" + v + "\"";
            else
              return std::to_string(v);
          };
          out += " " + shown(before.*member) + " -> " + shown(after.*member);
        },
        m.at);
  }
  return out;
}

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
  for (const Member& m : kMembers)
    std::visit([&](auto at) { json::member(w, m.key, c.*at); }, m.at);
}

std::vector<json::Field> fields(Config& c) {
  std::vector<json::Field> table;
  table.reserve(std::size(kMembers));
  for (const Member& m : kMembers)
    std::visit([&](auto at) { table.push_back({m.key, &(c.*at)}); }, m.at);
  return table;
}

void takeFromPage(Config& to, const Config& sent, const std::vector<bool>& present) {
  // fields() lists the members in this table's order, so the indexes match.
  for (std::size_t i = 0; i < std::size(kMembers); ++i) {
    if (i >= present.size() || !present[i]) continue;
    const Member& m = kMembers[i];
    std::visit(
        [&](auto at) {
          if (takes(m.fromPage, sent.*at)) to.*at = sent.*at;
        },
        m.at);
  }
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
  const Config defaults = defaultConfig();
  cfg = defaults;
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
  if (cfg.AdSeconds < 1) cfg.AdSeconds = defaults.AdSeconds;
  if (cfg.SilenceDB == 0) cfg.SilenceDB = defaults.SilenceDB;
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
    status.ErrorCall.clear();
  }
  logf("error: %s", message);
}

}  // namespace encoder
