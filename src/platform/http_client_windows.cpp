// The client over WinHTTP, synchronous, one session per request so concurrent
// sends share nothing. Redirects are followed here rather than by WinHTTP,
// which would carry our Authorization header to any host it is sent to.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/http_client.h"
#include "platform/win_text.h"

namespace encoder::http {

namespace {

using platform::narrow;
using platform::widen;
using Clock = std::chrono::steady_clock;

struct InternetDeleter {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, InternetDeleter>;

// The overall limit. WinHTTP's own time-outs apply per operation, and Wine's
// ignores the receive time-out while waiting for an answer's header, so a
// thread of ours closes the request handle at the deadline: that ends the
// call blocked on it. The handle belongs to the watchdog while watched, so
// exactly one side closes it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit)
      : limited_(limit.count() > 0), deadline_(Clock::now() + limit) {
    if (limited_) thread_ = std::thread([this] { run(); });
  }

  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    closeWatched();
  }

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Takes charge of a request handle; false (and the handle closed) when the
  // deadline has already passed.
  bool watch(HINTERNET request) {
    std::lock_guard lock(mu_);
    current_ = request;
    if (!fired_) return true;
    WinHttpCloseHandle(current_);
    current_ = nullptr;
    return false;
  }

  // Closes the watched handle unless the watchdog already has.
  void closeWatched() {
    std::lock_guard lock(mu_);
    if (current_) WinHttpCloseHandle(current_);
    current_ = nullptr;
  }

  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  // What is left of the limit for WinHTTP's own time-outs, 0 meaning none.
  int remainingMs() const {
    if (!limited_) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return left.count() < 1 ? 1 : static_cast<int>(left.count());
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, deadline_, [this] { return done_; })) return;
    fired_ = true;
    if (current_) WinHttpCloseHandle(current_);
    current_ = nullptr;
  }

  const bool limited_;
  const Clock::time_point deadline_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  HINTERNET current_ = nullptr;  // guarded by mu_
  bool fired_ = false;           // guarded by mu_
  bool done_ = false;            // guarded by mu_
  std::thread thread_;
};

// Closes the watched request when one hop of the redirect chain is over.
struct WatchedRequest {
  Watchdog& dog;
  ~WatchedRequest() { dog.closeWatched(); }
};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.secure == b.secure && a.port == b.port && equalsIgnoreCase(a.host, b.host);
}

std::optional<std::wstring> queryHeader(HINTERNET request, DWORD what) {
  DWORD size = 0;
  if (WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                          &size, WINHTTP_NO_HEADER_INDEX))
    return std::wstring();
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(out.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  out.resize(size / sizeof(wchar_t));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The fields of the raw header block, whose first line is the status line.
Headers parseFields(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> fields;
  bool first = true;
  while (!raw.empty()) {
    std::size_t nl = raw.find('\n');
    std::string_view line = raw.substr(0, nl);
    raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
    if (first) {
      first = false;
      continue;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!fields.empty()) fields.back().second.append(" ").append(trim(line));
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      fields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  Headers out;
  for (auto& [name, value] : fields) out.add(std::move(name), std::move(value));
  return out;
}

// Collects the detail WinHTTP gives about a certificate it refused.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context && info &&
      length >= sizeof(DWORD))
    *reinterpret_cast<DWORD*>(context) |= *static_cast<DWORD*>(info);
}

std::string tlsDetail(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "certificate not trusted";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    return "certificate is for another name";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "certificate expired";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "certificate revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE)
    return "certificate not meant for a server";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "invalid certificate";
  return "";
}

}  // namespace

void initClientLibrary() {}

Error Client::send(const ClientRequest& req, ClientReply& reply) const {
  reply = ClientReply();
  UrlParts parts;
  if (Error e = splitUrl(req.url, parts)) return e;
  const UrlParts origin = parts;
  std::string url = req.url;
  std::string method = req.method.empty() ? "GET" : req.method;
  bool sendBody = true;

  // Credentials go to the origin the caller named, and no further.
  std::string authorization = req.headers.get("Authorization");
  if (!req.headers.has("Authorization")) {
    if (req.basicAuth) {
      authorization = "Basic " + base64Encode(req.basicAuth->first + ":" + req.basicAuth->second);
    } else if (parts.userinfo) {
      authorization = "Basic " + base64Encode(parts.userinfo->first + ":" + parts.userinfo->second);
    }
  }
  Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return platform::windowsError("WinHttpOpen", GetLastError());
  // Windows before 10 enables TLS 1.2 only when asked, and older builds know
  // no TLS 1.3 flag at all.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }

  Watchdog dog(timeout_);
  auto timedOut = [&] {
    return Error::failure("timed out after " + std::to_string(timeout_.count()) + " ms");
  };
  DWORD tlsFlags = 0;
  auto failure = [&](DWORD code) -> Error {
    if (dog.fired() || code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return timedOut();
    std::string where = parts.host + " port " + std::to_string(parts.port);
    switch (code) {
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return Error::failure("can't resolve host " + parts.host);
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return Error::failure("connect to " + where + " failed");
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return Error::failure("connection to " + where + " lost");
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return Error::failure("invalid answer from " + where);
      case ERROR_WINHTTP_INVALID_URL:
      case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        return Error::failure("malformed URL");
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: {
        // Wine reports every refused certificate as a channel error, with
        // no detail through the callback.
        std::string detail = tlsDetail(tlsFlags);
        if (detail.empty()) {
          detail = code == ERROR_WINHTTP_SECURE_INVALID_CA ? "certificate not trusted"
                   : code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID
                       ? "certificate is for another name"
                   : code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID ? "certificate expired"
                   : code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR
                       ? "secure channel error (certificate refused or handshake failed)"
                       : "error " + std::to_string(code);
        }
        return Error::failure("TLS with " + where + " failed: " + detail);
      }
      default:
        return Error::failure("request to " + where + " failed: WinHTTP error " +
                              std::to_string(code));
    }
  };

  for (int redirects = 0;; ++redirects) {
    if (dog.fired()) return timedOut();
    Handle connect(WinHttpConnect(session.get(), widen(parts.host).c_str(), parts.port, 0));
    if (!connect) return failure(GetLastError());
    HINTERNET request = WinHttpOpenRequest(
        connect.get(), widen(method).c_str(), widen(parts.target).c_str(), nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, parts.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request) return failure(GetLastError());
    WatchedRequest hop{dog};
    if (!dog.watch(request)) return timedOut();

    int ms = dog.remainingMs();
    WinHttpSetTimeouts(request, ms, ms, ms, ms);
    DWORD waitMs = static_cast<DWORD>(ms);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &waitMs, sizeof waitMs);
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // Answer a 401 ourselves instead of letting Windows offer the user's logon.
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&tlsFlags);
    WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(request, onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

    // One field at a time: a block of fields given to WinHttpSendRequest
    // keeps only the last of repeated names, and a repeat added to the
    // request is folded into the first ("a, b"), which means the same.
    for (const auto& [name, value] : req.headers.all()) {
      if (equalsIgnoreCase(name, "Authorization")) continue;
      std::wstring field = widen(name + ": " + value);
      if (!WinHttpAddRequestHeaders(
              request, field.c_str(), static_cast<DWORD>(field.size()),
              WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA))
        return Error::failure("can't send the header field " + name);
    }
    if (!authorization.empty() && sameOrigin(parts, origin)) {
      std::wstring field = widen("Authorization: " + authorization);
      if (!WinHttpAddRequestHeaders(request, field.c_str(), static_cast<DWORD>(field.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return Error::failure("can't send the Authorization field");
    }
    const std::string* body = sendBody && !req.body.empty() ? &req.body : nullptr;
    DWORD bodySize = body ? static_cast<DWORD>(body->size()) : 0;
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            body ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA,
                            bodySize, bodySize, 0))
      return failure(GetLastError());
    if (!WinHttpReceiveResponse(request, nullptr)) return failure(GetLastError());

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return failure(GetLastError());

    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::optional<std::wstring> location =
        redirect ? queryHeader(request, WINHTTP_QUERY_LOCATION) : std::nullopt;
    if (location) {
      if (redirects == 10) return Error::failure("stopped after 10 redirects");
      std::optional<std::string> next = resolveUrl(url, narrow(*location));
      if (!next) return Error::failure("redirect to a malformed URL");
      UrlParts nextParts;
      if (Error e = splitUrl(*next, nextParts)) return e.prefixed("redirect");
      // The usual browser rules: a 303 asks for a GET, and a POST answered
      // with 301 or 302 becomes one; 307 and 308 repeat the request as it was.
      if ((status == 303 && method != "HEAD") ||
          ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        sendBody = false;
      }
      url = std::move(*next);
      parts = std::move(nextParts);
      continue;
    }

    reply.status = static_cast<int>(status);
    std::string reason = narrow(queryHeader(request, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
    reason = std::string(trim(reason));
    if (reason.empty()) reason = statusText(reply.status);
    reply.statusText = std::to_string(status) + (reason.empty() ? "" : " " + reason);
    reply.headers =
        parseFields(narrow(queryHeader(request, WINHTTP_QUERY_RAW_HEADERS_CRLF).value_or(L"")));

    std::optional<std::uint64_t> announced;
    bool bodyless = method == "HEAD" || status < 200 || status == 204 || status == 304;
    if (!bodyless && reply.headers.has("Content-Length") &&
        !reply.headers.has("Transfer-Encoding")) {
      try {
        announced = std::stoull(reply.headers.get("Content-Length"));
      } catch (...) {
      }
    }

    std::vector<char> buffer(64 * 1024);
    BodyDelivery delivery(req, reply);
    for (;;) {
      // Asking first what has arrived keeps each read short: WinHTTP under
      // Wine fills the whole buffer before a read returns, so a body that
      // trickles in would hold one read past any deadline.
      if (dog.fired()) return timedOut();
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request, &available)) return failure(GetLastError());
      if (available == 0) break;
      DWORD n = 0;
      DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
      if (!WinHttpReadData(request, buffer.data(), want, &n)) return failure(GetLastError());
      if (n == 0) break;
      BodyDelivery::Result r = delivery.take(std::string_view(buffer.data(), n));
      if (r == BodyDelivery::Result::refused) return sinkRefused();
      if (r == BodyDelivery::Result::cut) return Error();
    }
    // WinHTTP may report a connection closed early as the body's end.
    if (announced && delivery.taken() < *announced)
      return Error::failure("connection to " + parts.host + " port " + std::to_string(parts.port) +
                            " closed before the whole body arrived");
    if (dog.fired()) return timedOut();
    return Error();
  }
}

}  // namespace encoder::http
