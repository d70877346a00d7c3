/*
 * Two conditions get fixed words before the system's message is consulted; any other message is
 * trimmed at its end.
 */
#include "base/socket_error.h"

#include <boost/asio/error.hpp>

namespace encoder {

std::string socketErrorText(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (ec == error::connection_refused) return "Connection refused";
  if (ec == error::timed_out) return "Connection timed out";
  std::string text = ec.message();
  // Strips any mix of these, so "Broken pipe.\r\n" becomes "Broken pipe".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace encoder
