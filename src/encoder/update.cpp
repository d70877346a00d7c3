#include "encoder/update.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/ascii.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/printf.h"
#include "base/time.h"
#include "encoder/log.h"
#include "encoder/version.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/signature.h"

namespace encoder {

namespace {

std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::filesystem::path withSuffix(std::filesystem::path p, const char* suffix) {
  p += suffix;
  return p;
}

int realLocalHour() {
  using namespace std::chrono;
  auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return platform::localCivil(now).hour;
}

// The agent has no console, so each line goes to the program log too, where
// an administrator finds it; standard error serves whoever started the agent
// with it redirected. One write per line keeps them whole. The Windows C
// runtime buffers a redirected standard error in full, and the restart ends
// the process without flushing it, so each line is flushed; the log's writes
// reach the file at once.
void writeToStderr(const std::string& text) {
  logLine(text);
  std::string line = logStamp(std::chrono::system_clock::now()) + " " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The options with every empty member filled with the real thing.
struct Effects {
  explicit Effects(const UpdateOptions& o) {
    executable = o.executable ? o.executable : [] { return platform::executablePath(); };
    rename = o.rename ? o.rename : platform::renameReplace;
    start = o.start ? o.start : platform::startDetached;
    // Other threads are still running on the globals: static destructors
    // must not run under them, and nothing is saved or flushed first.
    exit = o.exit ? o.exit : [] { std::_Exit(0); };
    log = o.log ? o.log : writeToStderr;
    signature = o.signature ? o.signature : platform::inspectSignature;
  }
  std::function<std::filesystem::path()> executable;
  std::function<Error(const std::filesystem::path&, const std::filesystem::path&)> rename;
  std::function<Error(const std::string&, const std::vector<std::string>&, bool)> start;
  std::function<void()> exit;
  std::function<void(const std::string&)> log;
  std::function<platform::Signature(const std::filesystem::path&)> signature;
};

}  // namespace

// The update server may send the agent on only to the public internet: never
// down from https, never to this computer or its network, where a redirect
// could reach the agent's own control interface or a device on the station's
// network. Host names are not looked up (what a name resolves to may change
// between the check and the connection); "localhost" and literal addresses
// are refused. A redirect within the server named in the settings stays
// allowed, wherever it is, except to the agent's own port.
Error updateRedirectCheck(const http::UrlParts& from, const http::UrlParts& to) {
  if (from.secure && !to.secure) return Error::failure("redirect from https to http refused");
  const bool sameServer = from.secure == to.secure && ascii::equalsIgnoreCase(from.host, to.host) &&
                          from.port == to.port;
  if (http::namesLocalAddress(to.host) && (!sameServer || to.port == kListenPort))
    return Error::failure("redirect to " + to.host + ":" + std::to_string(to.port) +
                          " refused: an address of this computer or its network");
  return {};
}

namespace {

// The agent's own port on this computer is never asked, even when the
// settings name it as the server.
Error notTheAgent(const std::string& url) {
  http::UrlParts parts;
  if (http::splitUrl(url, parts).ok() && parts.port == kListenPort &&
      http::namesLocalAddress(parts.host))
    return Error::failure("refused to ask this agent's own port for an update");
  return {};
}

// Whether a file can be made beside `exe`, as the update's download and swap
// need. Permission bits alone would not say it for root or a read-only mount.
bool writableBeside(const std::filesystem::path& exe) {
  const std::filesystem::path probe = withSuffix(exe, ".probe");
  if (platform::writeFile(probe, "", 0644).failed()) return false;
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  return true;
}

}  // namespace

// The digest only says that the file is the one the offer names; whoever
// can change the offer can name any file. A signed program therefore takes
// as its successor only a program of the same publisher:
// - a signature that Windows trusts (it matches the file and chains to a
//   trusted root) from a certificate with the same public key as the running
//   program's signer, or with the same subject name when Windows trusts the
//   running program's signature too. A certificate authority vouches for
//   both names then, so a renewed certificate with a new key still serves;
//   a name nobody vouched for never stands for a publisher.
// - a signature that matches the file but whose chain ends at a root Windows
//   does not trust (a self-signed or in-house certificate) only from exactly
//   the running program's own signer certificate. Nobody vouches for such a
//   name, so only the certificate itself, which only its key's holder can
//   sign with, tells the publisher.
// Anything else is refused: no signature, a file changed after signing, a
// certificate of another publisher, and any other failure of the check. A
// program that is not signed itself has no publisher to compare with and
// keeps the digest check alone.
std::string signatureRefusal(const platform::Signature& own, const platform::Signature& download,
                             std::string_view version) {
  using State = platform::Signature::State;
  const std::string keeping = "; keeping " + std::string(version);
  switch (own.state) {
    case State::unsigned_:
      return {};
    case State::unreadable:
      return "this program's own signature cannot be checked (" + own.detail + ")" + keeping;
    default:
      if (own.certificate.empty())
        return "this program's own signature names no signer (" + own.detail + ")" + keeping;
  }
  const std::string notOurs = "the download is not signed by this program's publisher";
  switch (download.state) {
    case State::unsigned_:
      return notOurs + ": it carries no signature" + keeping;
    case State::unreadable:
      return "the download's signature cannot be checked (" + download.detail + ")" + keeping;
    case State::invalid:
      return "the download's signature does not verify (" + download.detail + ")" + keeping;
    case State::trusted:
      if (!download.publicKey.empty() && download.publicKey == own.publicKey) return {};
      if (own.state == State::trusted && !download.subject.empty() &&
          download.subject == own.subject)
        return {};
      return notOurs + ": it is signed by \"" + download.subjectText + "\"" + keeping;
    case State::untrustedChain:
      if (!download.certificate.empty() && download.certificate == own.certificate) return {};
      return notOurs + ": its certificate is not one Windows trusts (" + download.detail +
             ") and not this program's own" + keeping;
  }
  return notOurs + keeping;
}

std::int64_t buildNumber(std::string_view version) {
  std::size_t dot = version.rfind('.');
  std::string_view tail = dot == std::string_view::npos ? version : version.substr(dot + 1);
  std::int64_t n = 0;
  const char* end = tail.data() + tail.size();
  auto [stop, ec] = std::from_chars(tail.data(), end, n);
  if (tail.empty() || ec != std::errc() || stop != end) return 0;
  return n;
}

std::int64_t buildNumber() { return buildNumber(kVersion); }

UpdateInfo decodeOffer(std::string_view body) {
  UpdateInfo info;
  (void)json::decode(body,
                     {{"version", &info.Version}, {"sha256", &info.SHA256}, {"url", &info.URL}},
                     json::Extent::firstValue);
  return info;
}

std::string offerURL(std::string_view baseURL) {
  std::string url = std::string(withoutTrailingSlashes(baseURL)) + "/api/apps/update?app=encoder";
  // The service offers one executable per application; a system other than
  // Windows must say which it is, or it would be handed the Windows build.
  const std::string_view os = platform::osName();
  if (os != "windows") url += "&os=" + std::string(os);
  return url;
}

UpdateOptions& agentUpdateOptions() {
  static UpdateOptions options;
  return options;
}

void updateLoop(const std::function<std::string()>& baseURL, const UpdateOptions& options,
                Signal* stop) {
  if (buildNumber(options.version) == 0) return;
  // A program installed by the system's package manager sits in a folder only
  // that manager may change, and it brings the updates itself.
  const std::filesystem::path exe = Effects(options).executable();
  if (!exe.empty() && !writableBeside(exe)) {
    logf("self-update is off: %s is not writable; the package manager updates this program",
         pathToUtf8(exe.parent_path()));
    return;
  }
  const auto hour = options.localHour ? options.localHour : realLocalHour;
  if (!pause(stop, nullptr, options.timing.firstPause)) return;
  for (;;) {
    if (hour() == kUpdateHour) checkUpdate(baseURL(), options);
    if (!pause(stop, nullptr, options.timing.tick)) return;
  }
}

void checkUpdate(const std::string& baseURL, const UpdateOptions& options) {
  const Effects fx(options);
  const std::string base(withoutTrailingSlashes(baseURL));

  // No header of our own: the offer is public and asks for no credentials.
  http::Client client(options.timing.offerTimeout);
  http::ClientRequest req;
  req.url = offerURL(base);
  req.maxBody = kMaxOffer;
  if (Error refused = notTheAgent(req.url)) {
    fx.log("update: " + refused.text());
    return;
  }
  // An unreachable service is no news, but a refused redirect is said.
  Error redirectRefused;
  req.redirectPolicy = [&redirectRefused](const http::UrlParts& from, const http::UrlParts& to) {
    redirectRefused = updateRedirectCheck(from, to);
    return redirectRefused;
  };
  http::ClientReply reply;
  if (client.send(req, reply)) {
    if (redirectRefused) fx.log("update: " + redirectRefused.text());
    return;
  }

  const UpdateInfo offer = decodeOffer(reply.body);
  const std::int64_t own = buildNumber(options.version);
  // The digest is the only thing that vouches for the code about to run: an
  // offer without a full-length one is never downloaded.
  if (reply.status != 200 || offer.Version <= own || offer.SHA256.size() != 64 ||
      offer.URL.empty() || offer.URL.front() != '/')
    return;

  const std::filesystem::path exe = fx.executable();
  if (exe.empty()) return;
  const auto fresh = withSuffix(exe, ".new");
  const auto previous = withSuffix(exe, ".old");

  if (Error downloadError = fetchUpdate(base + offer.URL, fresh, offer.SHA256, options)) {
    fx.log("update: " + downloadError.text());
    std::error_code ignored;
    std::filesystem::remove(fresh, ignored);
    return;
  }

  const std::string refusal =
      signatureRefusal(fx.signature(exe), fx.signature(fresh), options.version);
  if (!refusal.empty()) {
    fx.log("update: " + refusal);
    std::error_code ignored;
    std::filesystem::remove(fresh, ignored);
    return;
  }

  // Windows lets a running executable be renamed but not removed or
  // overwritten, so the running build steps aside under the ".old" name. The
  // ".old" left by an earlier update belongs to a process that has ended.
  std::error_code ignored;
  std::filesystem::remove(previous, ignored);
  if (Error renameError = fx.rename(exe, previous)) {
    fx.log("update: " + renameError.text());
    return;
  }
  if (Error renameError = fx.rename(fresh, exe)) {
    (void)fx.rename(previous, exe);
    fx.log("update: " + renameError.text());
    return;
  }

  fx.log(formatText("update: %d -> %d, restarting", own, offer.Version));
  // Not hidden, unlike every other child: it is the agent itself, which
  // decides on its own what to show. It waits for the port we still hold.
  if (Error restartError = fx.start(pathToUtf8(exe), {"--background", "--after-update"}, false)) {
    fx.log("update: restart: " + restartError.text());
    return;
  }
  fx.exit();
}

Error fetchUpdate(const std::string& url, const std::filesystem::path& dest,
                  const std::string& digest, const UpdateOptions& options) {
  http::Client client(options.timing.downloadTimeout);
  if (Error refused = notTheAgent(url)) return refused;
  http::ClientRequest req;
  req.url = url;
  req.maxBody = options.maxDownload;
  req.redirectPolicy = updateRedirectCheck;
  http::ClientReply reply;

  std::ofstream out;
  platform::Sha256 hash;
  bool refused = false;  // the status was not 200: nothing was written
  Error fileError;

  auto openDest = [&]() -> bool {
    // writeFile creates or empties the file with its mode and gives the
    // system's reason when it cannot; the stream then appends to it.
    fileError = platform::writeFile(dest, "", 0755);
    if (fileError) return false;
    out.open(dest, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out) fileError = Error::failure("open " + pathToUtf8(dest) + ": failed");
    return !fileError;
  };

  req.sink = [&](std::string_view chunk) {
    if (reply.status != 200) {
      refused = true;
      return false;
    }
    if (!out.is_open() && !openDest()) return false;
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      fileError = Error::failure("write " + pathToUtf8(dest) + ": failed");
      return false;
    }
    hash.update(chunk);
    return true;
  };

  Error sendError = client.send(req, reply);
  if (refused || (sendError.ok() && reply.status != 200))
    return Error::failure("download: " + reply.statusText);
  // An empty body still makes a file, and has its digest checked.
  if (sendError.ok() && !out.is_open() && !fileError) (void)openDest();
  if (out.is_open() && !fileError && !out.flush())
    fileError = Error::failure("write " + pathToUtf8(dest) + ": failed");
  out.close();
  if (fileError) return fileError;
  if (sendError) return sendError;  // no reply, or the body broke off

  std::optional<std::string> got = hash.finishHex();
  if (!got || !ascii::equalsIgnoreCase(*got, digest)) return Error::failure("checksum mismatch");
  return {};
}

}  // namespace encoder
