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
#include "encoder/meter.h"

namespace encoder {

// Every wait of the streaming units. Production uses these values; tests pass
// shorter ones.
struct StreamTiming {
  std::chrono::milliseconds recheck = std::chrono::seconds(300);
  std::chrono::milliseconds idle = std::chrono::seconds(3);
  std::chrono::milliseconds fetchFailed = std::chrono::seconds(15);
  std::chrono::milliseconds disabled = std::chrono::seconds(60);
  std::chrono::milliseconds firstBackoff = std::chrono::seconds(2);
  // A session longer than this resets the back-off; a back-off below it doubles.
  std::chrono::milliseconds longSession = std::chrono::seconds(60);
  MeterTiming meter;
};

// The 36 ffmpeg arguments of a session.
std::vector<std::string> streamArguments(const std::string& device, const Stream& stream);

// "icecast://user:password@host:port/mount" with the password escaped as a
// path segment.
std::string icecastAddress(const Stream& stream);

// ffmpeg's error lines quote the source address, password included. Replaces
// "user:" + the password (raw or escaped) + "@" by "user:****@".
std::string hideCredentials(std::string text, const Stream& stream);

// Words one ffmpeg error line for the user.
std::string friendly(std::string_view line);

// One session; returns why it stopped, or success when `wake` (kick in
// production) or a settings change ended it, or ffmpeg ended cleanly without a
// word.
Error runOnce(const std::string& device, Signal& wake, const Stream& stream,
              const StreamTiming& timing = {});

// The supervisor's wait after a session that lasted `session`: back to the
// first back-off after a long session, else doubled while below longSession.
std::chrono::milliseconds nextBackoff(std::chrono::milliseconds current,
                                      std::chrono::steady_clock::duration session,
                                      const StreamTiming& timing);

// The supervisor loop. `wake` (kick in production) ends a session or a pause,
// and the loop starts afresh with the settings of that moment. Never returns
// in production; tests stop it with `stop`.
void runAudio(Signal& wake, const StreamTiming& timing = {}, Signal* stop = nullptr);

}  // namespace encoder
