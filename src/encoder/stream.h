// Streaming: one ffmpeg session that captures the chosen input, sends MP3 to
// the Icecast mount and feeds the meter (runOnce), and the supervisor that
// keeps a session running whenever the agent is paired and has an input
// (runAudio). Both run on the supervisor's own thread; they take mu only for
// short copies and stores.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wake.h"
#include "encoder/config.h"
#include "encoder/gateway.h"
#include "encoder/meter.h"
#include "encoder/session_rules.h"

namespace encoder {

// Every wait of the streaming units. Production uses these values; tests pass
// shorter ones. What follows a session is told in session_rules.h.
struct StreamTiming {
  std::chrono::milliseconds recheck = std::chrono::seconds(300);
  std::chrono::milliseconds idle = std::chrono::seconds(3);
  std::chrono::milliseconds fetchFailed = std::chrono::seconds(15);
  std::chrono::milliseconds disabled = std::chrono::seconds(60);
  std::chrono::milliseconds firstBackoff = std::chrono::seconds(2);
  // A back-off below this doubles after a failed session.
  std::chrono::milliseconds backoffCap = std::chrono::seconds(60);
  // A session live this long was no failure, however it ended: the next
  // starts after the first back-off, and the back-off starts afresh.
  std::chrono::milliseconds liveLong = std::chrono::seconds(60);
  // While the chosen input is missing, the device list is looked at this often.
  std::chrono::milliseconds inputPoll = std::chrono::seconds(2);
  // After a hang the next session starts at once, this many times within
  // hungWindow; beyond that, after the back-off.
  int hungRestarts = 3;
  std::chrono::milliseconds hungWindow = std::chrono::seconds(60);
  // No PCM for the meter this long: the audio engine hung, or before going
  // live, its input never gave it any.
  std::chrono::milliseconds pcmQuiet = std::chrono::seconds(10);
  // After the encoder's output ended, how long ffmpeg may take to exit.
  std::chrono::milliseconds ffmpegGrace = std::chrono::seconds(2);
  // Its portCheck is also how often the supervisor looks at the server's
  // port while it waits for a server that could not be reached.
  GatewayTiming gateway;
  MeterTiming meter;
};

// The ffmpeg arguments of a session: the input, the MP3 onto descriptor 3
// (the gateway's private pipe), the meter's PCM onto standard output.
std::vector<std::string> streamArguments(const std::string& device, const Stream& stream);

// What the gateway says to the stream server for these settings.
SourceTarget sourceTarget(const Stream& stream);

// An error line that quotes a source address with the password in it. Replaces
// "user:" + the password (raw or escaped) + "@" by "user:****@".
std::string hideCredentials(std::string text, const Stream& stream);

// Words one ffmpeg error line for the user.
std::string friendly(std::string_view line);

// The words for a server connection that ended (`end`, one of the server*
// ends; `text` the gateway's connectionEndText()) while the session goes on.
std::string connectionError(GatewayEnd end, const std::string& text);

// What a session tells the supervisor beyond its error.
struct SessionRecord {
  bool everLive = false;   // in and out: the stream has been live before (reconnects count)
  bool wentLive = false;   // a server took the stream during this session
  bool liveAtEnd = false;  // and was taking it when the session ended
  // How long the last connection had been live when the session ended.
  std::chrono::steady_clock::duration liveFor{};
  bool settingsChanged = false;         // wake or the re-check ended it: not a failure
  SessionEnd end = SessionEnd::failed;  // what the supervisor's rules go by
  // In and out: the back-off, which the session's own reconnects to the
  // server follow and move on (session_rules.h).
  RetryState retry;
};

// One session; returns why it stopped, or success when `wake` (kick in
// production) or a settings change ended it, or ffmpeg ended cleanly without a
// word. A server that goes away does not end it: the gateway connects again
// by session_rules.h's table (retryNow cuts the wait short) while ffmpeg and
// the recording go on.
Error runOnce(const std::string& device, Signal& wake, const Stream& stream,
              const StreamTiming& timing = {}, SessionRecord* record = nullptr);

// The program's own timing: the defaults above. The only change ever made to
// it is by a test build of the program, before start-up, so that a suite
// sees the silence alarm within seconds; the program that ships never
// touches it.
StreamTiming& agentStreamTiming();

// The supervisor loop. `wake` (kick in production) ends a session or a pause,
// and the loop starts afresh with the settings of that moment. Returns only
// when `stop` comes (the agent's orderly stop, and tests); a session it finds
// running ends first when `wake` comes with it.
void runAudio(Signal& wake, const StreamTiming& timing = agentStreamTiming(),
              Signal* stop = nullptr);

}  // namespace encoder
