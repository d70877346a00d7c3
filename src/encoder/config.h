// The agent's settings (settings.json in the application folder) and the live
// state every thread shares. One lock, `mu`, guards cfg, status, curStream and
// lastTrack; it is not reentrant. Holders copy what they need and release it
// before any service request, child process or pause. The one field read
// without it is cfg.ServerURL, written only by load() before workers start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "base/wake.h"

namespace encoder {

// The service address used until settings.json names another.
inline constexpr std::string_view kDefaultServerURL = "https://api.lumivane.com";

struct Config {
  std::string ServerURL;
  std::string Token;
  std::string Name;
  std::string Device;
  std::string MetaSource;
  std::string MetaFile;
  std::string MetaFormat;
  std::string AdWords;
  std::int64_t AdSeconds = 0;
  std::int64_t SilenceDB = 0;
  std::string FMSource;
  std::string FMDevice;
  std::string FMFreq;
  // The recording of the stream: hourly files in RecordFolder (empty: the
  // user's music folder, see recordingFolder), kept RecordDays days. The
  // state reply leaves these out; the activity reply carries them.
  bool Record = false;
  std::string RecordFolder;
  std::int64_t RecordDays = 0;

  bool operator==(const Config&) const = default;
};

// How many days of recordings may be kept: the bounds and the default.
inline constexpr std::int64_t kMinRecordDays = 1;
inline constexpr std::int64_t kMaxRecordDays = 3650;
inline constexpr std::int64_t kDefaultRecordDays = 42;

// Config with every field at its default; cfg starts as this. A Config
// constructed as such holds empty texts and zero numbers instead.
Config defaultConfig();
// Every member, as the settings file holds them.
void encode(json::Writer& w, const Config& c);
// The thirteen members of the state reply alone, for records that embed
// the settings; the recording's members are not among them.
void encodeMembers(json::Writer& w, const Config& c);
// The recording's members alone.
void encodeRecordingMembers(json::Writer& w, const Config& c);
// Every member, in the settings file's order.
std::vector<json::Field> fields(Config& c);
// What the page's settings form may change, from `sent` (the form decoded
// onto a fresh Config through fields(), `present` telling per field which
// members the form held) into `to`: every text but the server address, token
// and name, as sent; adSeconds when above zero and silenceDb when below it.
// A member the form leaves out keeps its value.
void takeFromPage(Config& to, const Config& sent, const std::vector<bool>& present);
// The members that differ, for the log: `key "old" -> "new"` each, joined by
// ", "; the token only by its name, never its value. Empty when none differs.
std::string describeChanges(const Config& before, const Config& after);

struct FMStatus {
  bool On = false;
  double LevelDB = 0;
  bool Silent = false;
  std::string Error;
};

struct Status {
  bool Streaming = false;
  Time Since;
  double LevelDB = 0;
  bool Silent = false;
  std::string NowPlaying;
  std::string LastError;
  Time ErrorAt;
  // "METHOD /path" of the service call whose failure LastError is; empty for
  // any other error. Not shown: it decides what clears the error.
  std::string ErrorCall;
  std::string Station;
  std::int64_t Bitrate = 0;
  FMStatus FM;
};
void encode(json::Writer& w, const FMStatus& s);
void encode(json::Writer& w, const Status& s);

// The stream settings the service hands out for the paired station.
struct Stream {
  std::string Station;
  std::string Slug;
  bool Enabled = false;
  std::string Host;
  std::int64_t Port = 0;
  std::string Mount;
  std::string User;
  std::string Password;  // never logged; saved only sealed, as the token (keepStream)
  std::int64_t Bitrate = 0;

  bool operator==(const Stream&) const = default;
};
std::vector<json::Field> fields(Stream& s);

// How the stream and the service link have fared since the agent started:
// what the operator's page shows beyond the state reply, which keeps its
// members. Times are zero when they do not apply.
struct StreamActivity {
  Time LiveSince;                  // the current connection went live (Icecast took it)
  std::int64_t Reconnects = 0;     // times the stream went live again after the first
  std::uint64_t BytesRelayed = 0;  // MP3 bytes Icecast took in the last session
  Time NextRetry;                  // the supervisor's next session start while it waits
  std::int64_t Attempt = 0;        // sessions tried since the stream was last live
  std::string LinkError;           // the newest failure of a kind of call that has not worked since
  Time LinkErrorAt;                // when the first of those began failing (kept while they fail)
  // When the station last went off the air: the end of the last live
  // session, else the supervisor's first pass. Retries leave it alone; zero
  // while live.
  Time OffAirSince;
  bool Connecting = false;  // a pass is fetching the settings or in a session not yet live
  Time SilentSince;         // the running dead air began (its quiet run's start); zero without
  // While live: the path to the server carries less than the stream ("the
  // connection to the stream server is too slow for 128 kbps"), else empty.
  std::string SlowPath;
  // While a session runs: its gateway's own count, read when someone asks
  // (nothing wakes to copy it). Called under mu; never blocks.
  std::function<std::uint64_t()> LiveBytesRelayed;
};

// The live state. Every read or write after start-up holds mu; the compiler
// checks it (clang builds).
extern Mutex mu;
extern Config cfg GUARDED_BY(mu);  // ServerURL: see above
extern Status status GUARDED_BY(mu);
extern Stream curStream GUARDED_BY(mu);
extern std::string lastTrack GUARDED_BY(mu);
extern StreamActivity activity GUARDED_BY(mu);
extern Signal kick;        // pairing, disconnect, a new input: stream worker
extern Signal fmKick;      // a changed FM setting: FM monitor session
extern Signal recordKick;  // changed recording settings: the running session's recorder
extern Signal retryNow;    // the page's "Retry now": the stream worker's wait for the server

// The application folder: the user's configuration folder joined with
// "Lumivane Encoder", created on every call (failures ignored); the relative
// folder "Lumivane Encoder" when the platform names no configuration folder.
std::filesystem::path appDir();

// Where the recording goes: RecordFolder, or when it is empty the user's
// music folder joined with "Lumivane Encoder" (the relative folder of that
// name when the platform names no music folder).
std::filesystem::path recordingFolder(const Config& c);

// Fills cfg from settings.json, falling back to defaults for anything missing
// or malformed; the kept stream settings are read from their file again when
// next asked for. Called once at start-up, before any other thread exists and
// without mu: a sealed token that cannot be opened goes through setError.
// Not checked by the compiler: it cannot know that no other thread exists yet.
void load() EXCLUDES(mu) NO_THREAD_SAFETY_ANALYSIS;

// The error text for a sealed token that this user cannot open.
extern const char* const kUnreadableToken;

// Writes cfg to settings.json (owner-only permissions) through a temporary
// file and an atomic rename. The caller must hold mu.
Error saveConfig() REQUIRES(mu);

// The last stream settings the service handed out, so that an agent started
// while the service cannot be reached goes back on the air with them. They
// live in memory and in stream.json beside the settings file, protected as
// the token is: owner-only, the password sealed for the user, written through
// a temporary file and an atomic rename. Safe from any thread; none of these
// takes mu, so they may be called with or without it.
//
// keepStream takes `s` in memory at once and writes the file unless it holds
// `s` already; a failed write is returned, the memory copy stands.
Error keepStream(const Stream& s);
// What was kept: the memory copy, else the file's. A file that cannot be read
// (damaged, or sealed for another Windows account) is ignored and logged once.
std::optional<Stream> keptStream();
// Forgets the kept settings, the file included: the service refused them, or
// this computer was unpaired.
void forgetKeptStream();

// Records a user-facing error in status and logs it. Takes mu itself, so it
// must not be called while holding it.
void setError(std::string_view message) EXCLUDES(mu);

}  // namespace encoder
