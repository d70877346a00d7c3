// Facts about the platform the agent was built for. Constant; any thread.
#pragma once

namespace encoder::platform {

// "windows" or "linux": what the agent reports to the service as its system.
const char* osName();

// ".exe" on Windows, "" elsewhere: the suffix of the audio tools' file names.
const char* executableSuffix();

// Where the sound inputs come from. Windows: ffmpeg's DirectShow input, which
// lists and opens them by their friendly names. Elsewhere: the PulseAudio
// server (PipeWire serves the same protocol), with ALSA's capture devices
// where no server answers; both open by a name that is not the one users see.
enum class SoundSystem { directShow, soundServer };
SoundSystem soundSystem();

}  // namespace encoder::platform
