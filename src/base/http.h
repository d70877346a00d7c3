// HTTP messages as the local server hands them to handlers: requests with
// their headers and form, buffered responses, and the handler type.
// Plain values; a const Request may be read from several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace encoder::http {

// Header fields in the order they came or were added. Names are compared
// without regard to ASCII letter case, as HTTP requires.
class Headers {
 public:
  std::string get(std::string_view name) const;  // the first value, or ""
  bool has(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every field of that name
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Decoded form parameters: each key with its values in the order they came.
class Form {
 public:
  std::string get(std::string_view key) const;                         // the first value, or ""
  const std::vector<std::string>* values(std::string_view key) const;  // nullptr if absent
  void add(std::string key, std::string value);

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// The largest request body the server keeps. Anything longer is cut here and
// flagged, so a runaway client cannot make the agent hold it in memory.
inline constexpr std::size_t kMaxBody = 10 * 1024 * 1024;

// Whose program sent a request, as the server found out from the system
// once for its connection.
enum class PeerUser {
  unchecked,  // the server was not told how to ask
  unknown,    // asked, and the system could not say
  own,        // the user this process runs as
  other,
};

struct Request {
  std::string method;    // as sent, e.g. "GET", "HEAD"
  std::string target;    // the raw request-target
  std::string path;      // percent-decoded path, e.g. "/api/state"
  std::string rawQuery;  // after the first "?", undecoded; "" if none
  std::string host;      // the Host header ("" if absent)
  Headers headers;
  std::string body;            // at most kMaxBody bytes
  bool bodyTruncated = false;  // the body was longer; only its first kMaxBody bytes are here
  PeerUser peerUser = PeerUser::unchecked;

  // The query parameters and, for POST, PUT and PATCH with the type
  // application/x-www-form-urlencoded and a body that was not cut, the body
  // parameters before them. "+" is a space and %XX is decoded; a pair that
  // cannot be decoded, or that holds a ";", is skipped and the rest kept.
  Form form() const;
};

class StreamHold;  // see http_server.h

// Filled in by the handler and sent by the server once the handler returns.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by a handler that keeps its connection: after the status 200, the
  // headers and `body`, the server writes every event published on the
  // hold's channel, until the client hangs up or stops taking them. Not for
  // HEAD, which gets the head of the reply alone.
  std::shared_ptr<StreamHold> hold;
};

using Handler = std::function<void(const Request&, Response&)>;

// The reason phrase for a status code ("Not Found"); "" for codes it does not know.
std::string statusText(int code);

// Decodes "a=1&b=2" form text into `form`, with the skipping rules of
// Request::form.
void parseFormInto(Form& form, std::string_view text);

}  // namespace encoder::http
