// Who the agent is to the world: its version, and the one address where it
// serves its control interface and page. The version is fixed when
// version.cpp is compiled, and only there, so that a build under another
// version differs from this one by that single object. Constants only: any
// thread may read them.
#pragma once

namespace encoder {

// "major.minor.build", as project() names it.
extern const char* const kVersion;

inline constexpr const char* kListenAddress = "127.0.0.1";
inline constexpr unsigned short kListenPort = 8767;
inline constexpr const char* kPageURL = "http://127.0.0.1:8767";

}  // namespace encoder
