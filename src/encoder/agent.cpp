#include "encoder/agent.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/http_server.h"
#include "encoder/activity.h"
#include "encoder/api.h"
#include "encoder/config.h"
#include "encoder/fm.h"
#include "encoder/guard.h"
#include "encoder/log.h"
#include "encoder/meta.h"
#include "encoder/startup.h"
#include "encoder/stream.h"
#include "encoder/update.h"
#include "encoder/version.h"
#include "encoder/web.h"
#include "platform/close_request.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/install_entry.h"
#include "platform/peer_user.h"

namespace encoder {

namespace {

// A new build started by the self-update waits this long, at most, for the
// old one to let go of the port.
constexpr int kPortRetries = 30;
constexpr auto kPortRetryPause = std::chrono::milliseconds(500);
// Lets the server start listening for requests before the page asks.
constexpr auto kBrowserDelay = std::chrono::milliseconds(400);
// How long an orderly stop waits for the sessions to end their children. A
// session that is in the middle of asking the service does not keep the
// agent from ending for longer.
constexpr auto kStopGrace = std::chrono::seconds(3);

// The two workers that run children: stop ends their loops, ended says so.
Signal audioStop, audioEnded, fmStop, fmEnded;

[[noreturn]] void endProcess(int status) {
  std::fflush(stderr);
  // Detached workers still use the globals: skip static destructors.
  std::_Exit(status);
}

// Asked to close (taskkill, an installer, the end of the session): the
// sessions end their ffmpeg and rtl_fm and reap them, so that no child goes
// on holding the sound input or the program files, then the process ends and
// the port with it.
[[noreturn]] void stopOnRequest() {
  logf("stopping: asked to close");
  noteEvent(Time::now(), "Stopped: asked to close");
  flushHistory();
  audioStop.send();
  kick.send();
  fmStop.send();
  fmKick.send();
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  (void)waitAny({&audioEnded}, deadline);
  (void)waitAny({&fmEnded}, deadline);
  endProcess(0);
}

}  // namespace

Switches parseSwitches(const std::vector<std::string>& args) {
  Switches s;
  s.background = !args.empty() && args.front() == "--background";
  for (const auto& a : args) {
    if (a == "--after-update" || a == "-after-update") {
      s.afterUpdate = true;
    } else if (a == "--help" || a == "-h") {
      s.help = true;
    } else if (a == "--version" || a == "-V") {
      s.version = true;
    } else if (a == "--background") {
      // Means something only first; elsewhere it is known and ignored.
    } else if (a.size() > 1 && a.front() == '-' && s.unknown.empty()) {
      s.unknown = a;
    }
  }
  return s;
}

std::string usage() {
  return fmt::format(
      "Usage: lumivane-encoder [--background] [--after-update]\n"
      "Streams this computer's sound input to the station's Lumivane account.\n"
      "Its control page is {}; a second start opens the running agent's page.\n"
      "\n"
      "  --background    started at sign-in: the page opens only while not paired\n"
      "  --after-update  started by the self-update: wait for the old build's port\n"
      "  -h, --help      show this help and exit\n"
      "  -V, --version   show the version and exit\n",
      kPageURL);
}

int agentMain(const std::vector<std::string>& args) {
  const Switches switches = parseSwitches(args);
  // Answered before the log, the port or the settings are touched: asking
  // for help never starts an agent or registers one at sign-in.
  if (switches.help) {
    platform::tellUser(usage(), false);
    return 0;
  }
  if (switches.version) {
    platform::tellUser(fmt::format("Lumivane Encoder {}\n", kVersion), false);
    return 0;
  }
  if (!switches.unknown.empty()) {
    platform::tellUser(
        fmt::format("lumivane-encoder: unknown option {} (see --help)\n", switches.unknown), true);
    return 2;
  }

  openLog(appDir() / "encoder.log");

  http::Listener listener;
  Error listenError = listener.listen(kListenAddress, kListenPort);
  for (int i = 0; listenError && switches.afterUpdate && i < kPortRetries; ++i) {
    std::this_thread::sleep_for(kPortRetryPause);
    listenError = listener.listen(kListenAddress, kListenPort);
  }
  if (listenError) {
    // Another instance holds the port: show the user its page.
    if (!switches.background) openBrowser(kPageURL);
    endProcess(0);
  }

  load();
  logf("Lumivane Encoder %s starting", kVersion);
  openHistory(appDir() / "history.jsonl", agentHistoryTiming());
  noteEvent(Time::now(), fmt::format("Lumivane Encoder {} started{}", kVersion,
                                     switches.afterUpdate ? " after an update" : ""));

  ensureStartup();
  // The build that replaced itself tells the list of installed programs,
  // which inventory and deployment tools read the version from.
  if (switches.afterUpdate) {
    if (Error e = platform::recordInstalledVersion(platform::executablePath(), kVersion))
      logf("update: %v", e);
  }

  std::thread([] {
    runAudio(kick, agentStreamTiming(), &audioStop);
    audioEnded.send();
  }).detach();
  std::thread([] { watchFile(); }).detach();
  std::thread([] {
    runFM(fmKick, {}, &fmStop);
    fmEnded.send();
  }).detach();
  // cfg.ServerURL is the one field read without mu: only load() writes it,
  // before any worker starts.
  std::thread([] {
    updateLoop([]() NO_THREAD_SAFETY_ANALYSIS { return cfg.ServerURL; });
  }).detach();
  std::thread([] { heartbeatLoop(); }).detach();
  std::thread([] { listenerLoop(agentListenerTiming()); }).detach();

  // Started at sign-in by a paired installation, the agent stays out of sight.
  bool paired;
  {
    MutexLock hold(mu);
    paired = !cfg.Token.empty();
  }
  if (!switches.background || !paired) {
    std::thread([] {
      std::this_thread::sleep_for(kBrowserDelay);
      openBrowser(kPageURL);
    }).detach();
  }

  platform::watchCloseRequests(stopOnRequest);

  // The guard decides once from the head, so a refused client's body is never
  // read, and again around the routes.
  http::ServeOptions serving;
  serving.admit = admitHead;
  // Who is at the other end decides, in the guard, what the request may do.
  if (platform::peerLookupWorks())
    serving.identify = platform::peerIsOwnUser;
  else
    logf(
        "this system cannot tell whose program is at the other end of a local connection: the "
        "control page answers every user of this computer");
  serving.report = [](const std::string& text) { logf("%s", text); };
  // The automation is answered at once even while every other handler
  // waits for the service (pairing, say).
  serving.quick = isAutomationCall;
  Error serveError = http::serve(listener, guard(routes()), serving);
  std::fputs((serveError.text() + "\n").c_str(), stderr);
  endProcess(0);
}

}  // namespace encoder
