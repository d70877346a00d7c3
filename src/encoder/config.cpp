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
Signal recordKick;
Signal retryNow;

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
  std::variant<std::string Config::*, std::int64_t Config::*, bool Config::*> at;
  FromPage fromPage;
  bool inState = true;  // written into the state reply (encodeMembers)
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
    // Added later: the state reply keeps the members it always had, and
    // older settings files, which lack these, keep their defaults.
    {"record", &Config::Record, FromPage::always, false},
    {"recordFolder", &Config::RecordFolder, FromPage::always, false},
    {"recordDays", &Config::RecordDays, FromPage::always, false},
};

bool takes(FromPage rule, const std::string&) { return rule == FromPage::always; }
bool takes(FromPage rule, bool) { return rule == FromPage::always; }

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
            else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>)
              return std::string(v ? "true" : "false");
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
  c.RecordDays = kDefaultRecordDays;
  return c;
}

void encode(json::Writer& w, const Config& c) {
  w.beginObject();
  encodeMembers(w, c);
  encodeRecordingMembers(w, c);
  w.endObject();
}

void encodeMembers(json::Writer& w, const Config& c) {
  for (const Member& m : kMembers)
    if (m.inState) std::visit([&](auto at) { json::member(w, m.key, c.*at); }, m.at);
}

void encodeRecordingMembers(json::Writer& w, const Config& c) {
  for (const Member& m : kMembers)
    if (!m.inState) std::visit([&](auto at) { json::member(w, m.key, c.*at); }, m.at);
}

std::filesystem::path recordingFolder(const Config& c) {
  if (!c.RecordFolder.empty()) return pathFromUtf8(c.RecordFolder);
  const std::filesystem::path music = platform::userMusicDir();
  return music.empty() ? pathFromUtf8("Lumivane Encoder")
                       : music / pathFromUtf8("Lumivane Encoder");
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

namespace {

std::filesystem::path keptStreamPath() { return appDir() / "stream.json"; }

// The kept stream settings: the memory copy, whether the file holds it, and
// what of the file was last logged as unusable (so that it is logged once).
struct Kept {
  Mutex mu;
  std::optional<Stream> stream GUARDED_BY(mu);
  bool onDisk GUARDED_BY(mu) = false;
  std::optional<std::string> reported GUARDED_BY(mu);
};
// Never destroyed: a supervisor thread may still keep settings while a test
// program exits.
Kept& kept = *new Kept;

std::string keptText(const Stream& s, const std::string& sealedPassword) {
  json::Writer w(json::Style::indented);
  w.beginObject();
  w.key("station").string(s.Station);
  w.key("slug").string(s.Slug);
  w.key("enabled").boolean(s.Enabled);
  w.key("host").string(s.Host);
  w.key("port").integer(s.Port);
  w.key("mount").string(s.Mount);
  w.key("user").string(s.User);
  w.key("password").string(sealedPassword);
  w.key("bitrate").integer(s.Bitrate);
  w.endObject();
  return w.str();
}

// The settings in `text`, or why they are not to be used: the file is written
// whole by keepStream, so anything less (cut short, a member missing or of
// the wrong type) is damage.
std::optional<Stream> readKept(std::string_view text, std::string* why) {
  Stream s;
  auto table = fields(s);
  const json::Strict read = json::decodeStrict(text, table);
  if (read.result != json::Decoded::ok) {
    *why = read.result == json::Decoded::typeMismatch
               ? "\"" + read.wrongType + "\" has the wrong type"
               : json::describe(read.result);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (read.present[i]) continue;
    *why = "\"" + std::string(table[i].key) + "\" is missing";
    return std::nullopt;
  }
  std::optional<std::string> password = platform::openSecret(s.Password);
  if (!password) {
    *why = "the stream password can't be read by this Windows account";
    return std::nullopt;
  }
  s.Password = std::move(*password);
  return s;
}

void removeKeptFile() {
  std::error_code ec;
  std::filesystem::remove(keptStreamPath(), ec);
  if (ec) logf("error: the kept stream settings could not be deleted: %s", ec.message());
}

}  // namespace

Error keepStream(const Stream& s) {
  MutexLock hold(kept.mu);
  if (kept.stream == s && kept.onDisk) return {};
  kept.stream = s;
  kept.onDisk = false;
  kept.reported.reset();
  std::optional<std::string> sealed = platform::sealSecret(s.Password);
  if (!sealed) {
    // Older settings left in the file would be streamed with after a restart.
    removeKeptFile();
    return Error::failure("can't protect the stream password for this user");
  }
  const std::filesystem::path path = keptStreamPath();
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (Error e = platform::writeFile(tmp, keptText(s, *sealed), 0600)) return e;
  if (Error e = platform::renameReplace(tmp, path)) return e;
  kept.onDisk = true;
  return {};
}

std::optional<Stream> keptStream() {
  MutexLock hold(kept.mu);
  if (kept.stream) return kept.stream;
  const std::filesystem::path path = keptStreamPath();
  std::optional<std::string> text = platform::readFile(path);
  std::string why;
  std::optional<Stream> s;
  if (text) {
    s = readKept(*text, &why);
  } else {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;  // none kept
    why = "it can't be read";
  }
  if (!s) {
    // The same bytes, or the same unreadable file, are logged once.
    const std::string seen = text ? "bytes:" + *text : "unreadable";
    if (kept.reported != seen)
      logf("kept stream settings ignored: stream.json can't be used (%s)", why);
    kept.reported = seen;
    return std::nullopt;
  }
  kept.stream = s;
  kept.onDisk = true;
  return s;
}

void forgetKeptStream() {
  MutexLock hold(kept.mu);
  kept.stream.reset();
  kept.onDisk = false;
  kept.reported.reset();
  removeKeptFile();
}

void load() {
  {
    MutexLock hold(kept.mu);
    kept.stream.reset();
    kept.onDisk = false;
  }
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
  if (cfg.RecordDays < kMinRecordDays || cfg.RecordDays > kMaxRecordDays)
    cfg.RecordDays = defaults.RecordDays;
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
