// The words for a failed socket operation, written once for every unit that
// talks over sockets (the HTTP server, the stream gateway, the HTTP client).
// A pure function: any thread.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace encoder {

// The system's text for `ec`, without the full stop and line break that some
// systems end it with. A refused connection and a connection that timed out
// are "Connection refused" and "Connection timed out" on every system: the
// words ffmpeg uses, which the stream page recognises in ffmpeg's own output.
std::string socketErrorText(const boost::system::error_code& ec);

}  // namespace encoder
