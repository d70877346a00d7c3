// MPEG audio layer III frame headers, as the encoder writes them: how long a
// frame is, and where in a run of bytes the next real frame begins. The
// recorder splits its files there and the gateway resumes a stream there, so
// that no file and no server connection ever starts inside a frame. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace encoder {

// The length of the MPEG audio layer III frame whose 4-byte header starts at
// `p` (MPEG-1, 2 or 2.5, a bitrate index other than 0 and 15, a sample rate
// index other than 3); 0 when the bytes are not such a header.
std::size_t mp3FrameLength(const unsigned char* p);

// Where a search for a frame header ended: at a header that the next frame
// confirms (found), or, lacking one, at the first byte it could not yet
// decide on: the bytes before `at` hold no frame start, the rest must wait
// for more.
struct FrameSearch {
  bool found;
  std::size_t at;
};
FrameSearch findFrameStart(std::string_view bytes);

}  // namespace encoder
