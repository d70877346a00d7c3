// Facts about the platform the agent was built for. Constant; any thread.
#pragma once

namespace encoder::platform {

// "windows" or "linux": what the agent reports to the service as its system.
const char* osName();

// ".exe" on Windows, "" elsewhere: the suffix of the audio tools' file names.
const char* executableSuffix();

}  // namespace encoder::platform
