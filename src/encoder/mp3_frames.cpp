#include "encoder/mp3_frames.h"

namespace encoder {

std::size_t mp3FrameLength(const unsigned char* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
  const int version = (p[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
  const int layer = (p[1] >> 1) & 3;    // 1: layer III
  const int bitrate = p[2] >> 4;
  const int rate = (p[2] >> 2) & 3;
  const int padding = (p[2] >> 1) & 1;
  if (version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rate == 3) return 0;
  static constexpr int kKbpsV1[] = {0,   32,  40,  48,  56,  64,  80, 96,
                                    112, 128, 160, 192, 224, 256, 320};
  static constexpr int kKbpsV2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static constexpr int kHz[] = {44100, 48000, 32000};
  const int shift = version == 3 ? 0 : version == 2 ? 1 : 2;
  const int hz = kHz[rate] >> shift;
  if (version == 3) return static_cast<std::size_t>(144000 * kKbpsV1[bitrate] / hz + padding);
  return static_cast<std::size_t>(72000 * kKbpsV2[bitrate] / hz + padding);
}

FrameSearch findFrameStart(std::string_view b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
    const std::size_t len = mp3FrameLength(p + i);
    if (len == 0) continue;
    // Payload bytes match a header by chance every few kilobytes; the next
    // frame's header, of the same version and sample rate, where this
    // header says it is, tells a real one.
    if (i + len + 4 > b.size()) return {false, i};
    const unsigned char* next = p + i + len;
    if (mp3FrameLength(next) != 0 && (next[1] & 0x18) == (p[i + 1] & 0x18) &&
        (next[2] & 0x0C) == (p[i + 2] & 0x0C))
      return {true, i};
  }
  return {false, b.size() < 3 ? 0 : b.size() - 3};
}

}  // namespace encoder
