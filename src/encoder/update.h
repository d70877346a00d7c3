// Self-update: a nightly look at the service's offer, a download checked
// against its SHA-256 digest and, when the running program is signed,
// against its publisher's signature, the swap of the executables by
// renaming, and the restart. Runs on the update loop's own thread; touches no shared state and
// takes no lock, so any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/wake.h"
#include "encoder/version.h"
#include "platform/signature.h"

namespace encoder {

// The offer of the update endpoint.
struct UpdateInfo {
  std::int64_t Version = 0;  // build number of the offered build
  std::string SHA256;        // digest of the file, hexadecimal in either letter case
  std::string URL;           // path of the download, beginning with "/"
};

// Only during this local hour are offers looked at: studios are off the air
// or automated then, and a restart costs a few seconds of stream.
inline constexpr int kUpdateHour = 3;
inline constexpr std::uint64_t kMaxOffer = 65536;
// Far above any real build; a runaway download must not fill the disk.
inline constexpr std::uint64_t kMaxDownload = 209715200;

// Every wait and time limit of the self-update. Production uses these values;
// tests pass shorter ones.
struct UpdateTiming {
  std::chrono::milliseconds firstPause = std::chrono::seconds(120);
  std::chrono::milliseconds tick = std::chrono::seconds(1200);  // from the end of one check
  std::chrono::milliseconds offerTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds downloadTimeout = std::chrono::seconds(600);  // the whole body
};

// What a check reaches outside itself. Left empty, each member is the real
// thing; tests replace them to watch a swap and a restart without replacing
// the test program or ending it.
struct UpdateOptions {
  UpdateTiming timing;
  std::uint64_t maxDownload = kMaxDownload;
  std::string version = kVersion;  // whose build number the offer must beat
  // The hour of the local wall clock, 0 to 23.
  std::function<int()> localHour;
  // The executable to replace; an empty path means it cannot be found.
  std::function<std::filesystem::path()> executable;
  std::function<Error(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Starts the new build (platform::startDetached).
  std::function<Error(const std::string& program, const std::vector<std::string>& args,
                      bool hidden)>
      start;
  // Ends the process with status 0 at once. Only a replacement returns, and
  // then checkUpdate returns too.
  std::function<void()> exit;
  // The signature of a program file (platform::inspectSignature).
  std::function<platform::Signature(const std::filesystem::path& file)> signature;
  // One report line, without its date stamp or line feed. The real one writes
  // it to the program log and "2025/01/31 03:05:09 text" to standard error.
  std::function<void(const std::string& text)> log;
};

// The number after the last "." of the version text (the whole text without
// a dot); 0 when that is not a decimal integer.
std::int64_t buildNumber(std::string_view version);
std::int64_t buildNumber();  // of kVersion

// The first JSON value of `body` onto a zeroed UpdateInfo. A body that is not
// one complete object leaves everything zero; a member of the wrong type
// leaves just its field zero.
UpdateInfo decodeOffer(std::string_view body);

// The update request's URL for a base URL: trailing "/" removed, the
// application named, and on systems other than Windows the system too, so the
// service never offers one system the executable of another.
std::string offerURL(std::string_view baseURL);

// What the agent's own update loop runs with: the defaults above. The one
// change ever made to it is by a test build of the program, before start-up,
// so that a suite sees a nightly update within seconds; the program that
// ships never touches it.
UpdateOptions& agentUpdateOptions();

// Runs for the life of the process: after the first pause, a check at every
// tick that falls in kUpdateHour. Returns at once for build number 0, or when
// `stop` is sent, which only tests do.
void updateLoop(const std::function<std::string()>& baseURL,
                const UpdateOptions& options = agentUpdateOptions(), Signal* stop = nullptr);

// One check. When a newer build is offered, downloads and verifies it, swaps
// it in as the executable, starts it and ends the process. Failures after the
// offer was accepted are reported as "update: ..." lines, and so are a
// redirect of the offer refused by updateRedirectCheck and a server address
// that is the agent's own port; nothing else is.
void checkUpdate(const std::string& baseURL, const UpdateOptions& options = {});

// Where the update's requests may be redirected (the client's redirect
// policy for the offer and the download): not from https to http, and not to
// "localhost" or a literal address of this computer or a private network
// (http::namesLocalAddress), unless the redirect stays on the server it came
// from; the agent's own port never.
Error updateRedirectCheck(const http::UrlParts& from, const http::UrlParts& to);

// Whether a download whose digest matched may replace the running program,
// judged from the two files' signatures: the empty text when it may, else
// why not, ending "; keeping <version>". See update.cpp for what counts as
// the same publisher.
std::string signatureRefusal(const platform::Signature& own, const platform::Signature& download,
                             std::string_view version);

// Downloads `url` into `dest` (created or emptied, rwxr-xr-x), streaming the
// body into the file and the digest at once, up to options.maxDownload bytes.
// Succeeds only for status 200 and a digest equal to `digest` in any letter
// case: "download: 404 Not Found", "checksum mismatch" or the failure. `dest`
// is left behind on failure for the caller to remove.
Error fetchUpdate(const std::string& url, const std::filesystem::path& dest,
                  const std::string& digest, const UpdateOptions& options = {});

}  // namespace encoder
