/*
 * Builds the argument list that a test compares with a capture child's command line: the shared
 * options first, then the input's own, chosen by the sound system in use.
 */
#include "support/capture_head.h"

#include "platform/os.h"

namespace testing_support {

std::vector<std::string> expectedCommonHead() {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-filter_threads",
          "1",
          "-filter_complex_threads",
          "1",
          "-analyzeduration",
          "0"};
}

std::vector<std::string> expectedCaptureHead(const std::string& device) {
  using encoder::platform::SoundSystem;
  std::vector<std::string> head = expectedCommonHead();
  // ffmpeg applies input options to the -i that follows them, so the device comes last. "Mic"
  // becomes "audio=Mic" under DirectShow and stays "Mic" in the other branch.
  std::vector<std::string> input =
      encoder::platform::soundSystem() == SoundSystem::directShow
          ? std::vector<std::string>{"-f", "dshow", "-audio_buffer_size",
                                     "50", "-i",    "audio=" + device}
          : std::vector<std::string>{"-f",   "pulse", "-name", "Lumivane Encoder", "-fragment_size",
                                     "9600", "-i",    device};
  head.insert(head.end(), input.begin(), input.end());
  return head;
}

}  // namespace testing_support
