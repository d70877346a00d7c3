#include <system_error>

#include "platform/posix_error.h"

namespace encoder::platform {

// The library's text rather than strerror's, which may share one buffer
// between threads.
std::string posixErrorText(int code) { return std::generic_category().message(code); }

Error posixError(std::string_view context, int code) {
  return Error::failure(std::string(context) + ": " + posixErrorText(code));
}

}  // namespace encoder::platform
