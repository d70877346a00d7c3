// The client over WinHTTP, synchronous, one session per request so concurrent
// sends share nothing. It sends one request per hop, with WinHTTP's own
// redirects off: WinHTTP would carry our Authorization header to any host it
// is sent to. base/http_client.cpp follows redirects.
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

#include "base/ascii.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "platform/http_hop.h"
#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace encoder::http {

namespace {

using platform::narrow;
using platform::widen;
using Clock = std::chrono::steady_clock;

void closeInternet(HINTERNET h) { WinHttpCloseHandle(h); }
using Handle = platform::win::UniqueHandle<HINTERNET, &closeInternet>;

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
      MutexLock lock(mu_);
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
    MutexLock lock(mu_);
    current_ = request;
    if (!fired_) return true;
    WinHttpCloseHandle(current_);
    current_ = nullptr;
    return false;
  }

  // Closes the watched handle unless the watchdog already has.
  void closeWatched() {
    MutexLock lock(mu_);
    if (current_) WinHttpCloseHandle(current_);
    current_ = nullptr;
  }

  bool fired() const {
    MutexLock lock(mu_);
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
    MutexLock lock(mu_);
    if (cv_.wait_until(lock, deadline_, [this]() REQUIRES(mu_) { return done_; })) return;
    fired_ = true;
    if (current_) WinHttpCloseHandle(current_);
    current_ = nullptr;
  }

  const bool limited_;
  const Clock::time_point deadline_;
  mutable Mutex mu_;
  CondVar cv_;
  HINTERNET current_ GUARDED_BY(mu_) = nullptr;
  bool fired_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Closes the watched request when one hop of the redirect chain is over.
struct WatchedRequest {
  Watchdog& dog;
  ~WatchedRequest() { dog.closeWatched(); }
};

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

// The fields of the raw header block, whose first line is the status line.
Headers parseFields(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> fields;
  bool first = true;
  while (!raw.empty()) {
    std::size_t nl = raw.find('\n');
    std::string_view line = raw.substr(0, nl);
    raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (!line.empty() && ascii::isBlank(line.front())) {
      if (!fields.empty()) fields.back().second.append(" ").append(ascii::trimBlanks(line));
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      fields.emplace_back(ascii::trimBlanks(line.substr(0, colon)),
                          ascii::trimBlanks(line.substr(colon + 1)));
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

using Kind = HopFailure::Kind;
using Cause = HopFailure::Cause;
using Failed = std::optional<HopFailure>;

// What the status callback's flags say about a refused certificate.
Cause certificateProblem(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return Cause::untrusted;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return Cause::wrongName;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return Cause::expired;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return Cause::revoked;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) return Cause::wrongUsage;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return Cause::invalidCertificate;
  return Cause::unknown;
}

}  // namespace

// One send: its WinHTTP session, its deadline and the certificate detail
// the status callback collects.
class HopSender::Impl {
 public:
  Impl(const ClientRequest& req, ClientReply& reply, std::chrono::milliseconds timeout)
      : req_(req), reply_(reply), dog_(timeout) {}

  Failed send(const Hop& hop, std::optional<Redirect>& redirect);

 private:
  Failed openSession();
  static HopFailure timedOut() { return HopFailure{.kind = Kind::timedOut}; }
  HopFailure failure(DWORD code, const UrlParts& at) const;

  Failed openRequest(const Hop& hop, Handle& connect, HINTERNET& request);
  Failed converse(HINTERNET request, const Hop& hop, std::optional<Redirect>& redirect);
  Failed readBody(HINTERNET request, const Hop& hop, DWORD status);

  const ClientRequest& req_;
  ClientReply& reply_;
  Handle session_;  // opened by the first hop; closed after the watchdog and its request
  Watchdog dog_;
  DWORD tlsFlags_ = 0;
};

Failed HopSender::Impl::openSession() {
  session_ = Handle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session_)
    return HopFailure{.detail = platform::windowsError("WinHttpOpen", GetLastError()).text()};
  // Windows before 10 enables TLS 1.2 only when asked, and older builds know
  // no TLS 1.3 flag at all.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  return std::nullopt;
}

HopFailure HopSender::Impl::failure(DWORD code, const UrlParts& at) const {
  if (dog_.fired() || code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return timedOut();
  const std::string where = hopPeer(at.host, at.port);
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return HopFailure{.kind = Kind::unresolved, .at = at.host};
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return HopFailure{.kind = Kind::connectFailed, .at = where};
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return HopFailure{.kind = Kind::lost, .at = where};
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return HopFailure{.kind = Kind::invalidAnswer, .at = where};
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return HopFailure{.kind = Kind::malformedUrl};
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: {
      HopFailure f{.kind = Kind::tlsFailed, .at = where, .cause = certificateProblem(tlsFlags_)};
      if (f.cause != Cause::unknown) return f;
      // Wine reports every refused certificate as a channel error, with
      // no detail through the callback.
      if (code == ERROR_WINHTTP_SECURE_INVALID_CA) {
        f.cause = Cause::untrusted;
      } else if (code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID) {
        f.cause = Cause::wrongName;
      } else if (code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID) {
        f.cause = Cause::expired;
      } else if (code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) {
        f.cause = Cause::secureChannel;
      } else {
        f.cause = Cause::described;
        f.detail = "error " + std::to_string(code);
      }
      return f;
    }
    default:
      // The system's message table lacks WinHTTP's own codes (12001 on).
      return HopFailure{.kind = Kind::requestFailed,
                        .at = where,
                        .cause = Cause::described,
                        .detail = code > WINHTTP_ERROR_BASE && code < WINHTTP_ERROR_BASE + 1000
                                      ? "WinHTTP error " + std::to_string(code)
                                      : platform::windowsErrorText(code)};
  }
}

Failed HopSender::Impl::send(const Hop& hop, std::optional<Redirect>& redirect) {
  if (!session_) {
    if (Failed sessionFailure = openSession()) return sessionFailure;
  }
  if (dog_.fired()) return timedOut();
  Handle connect;
  HINTERNET request = nullptr;
  // Closes the request, once the watchdog has it, however this hop ends.
  WatchedRequest watched{dog_};
  if (Failed openFailure = openRequest(hop, connect, request)) return openFailure;
  DWORD bodySize = static_cast<DWORD>(hop.body.size());
  if (!WinHttpSendRequest(
          request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
          hop.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(hop.body.data()), bodySize,
          bodySize, 0))
    return failure(GetLastError(), hop.at);
  if (!WinHttpReceiveResponse(request, nullptr)) return failure(GetLastError(), hop.at);
  return converse(request, hop, redirect);
}

// The connection and the request for `hop`, with its options and its header
// fields, watched by the watchdog from here on.
Failed HopSender::Impl::openRequest(const Hop& hop, Handle& connect, HINTERNET& request) {
  const UrlParts& at = hop.at;
  connect = Handle(WinHttpConnect(session_.get(), widen(at.host).c_str(), at.port, 0));
  if (!connect) return failure(GetLastError(), at);
  request = WinHttpOpenRequest(connect.get(), widen(hop.method).c_str(), widen(at.target).c_str(),
                               nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                               at.secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return failure(GetLastError(), at);
  if (!dog_.watch(request)) return timedOut();

  int ms = dog_.remainingMs();
  WinHttpSetTimeouts(request, ms, ms, ms, ms);
  DWORD waitMs = static_cast<DWORD>(ms);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &waitMs, sizeof waitMs);
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  // Answer a 401 ourselves instead of letting Windows offer the user's logon.
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&tlsFlags_);
  WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  WinHttpSetStatusCallback(request, onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

  // One field at a time: a block of fields given to WinHttpSendRequest
  // keeps only the last of repeated names, and a repeat added to the
  // request is folded into the first ("a, b"), which means the same.
  for (const auto& [name, value] : hop.fields.all()) {
    std::wstring field = widen(name + ": " + value);
    if (!WinHttpAddRequestHeaders(
            request, field.c_str(), static_cast<DWORD>(field.size()),
            WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA))
      return HopFailure{.kind = Kind::unsendableField, .detail = name};
  }
  if (!hop.authorization.empty()) {
    std::wstring field = widen("Authorization: " + std::string(hop.authorization));
    if (!WinHttpAddRequestHeaders(request, field.c_str(), static_cast<DWORD>(field.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return HopFailure{.kind = Kind::unsendableAuthorization};
  }
  return std::nullopt;
}

// The answer's head: a redirect, or the status and fields of the reply,
// whose body follows.
Failed HopSender::Impl::converse(HINTERNET request, const Hop& hop,
                                 std::optional<Redirect>& redirect) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failure(GetLastError(), hop.at);

  if (isRedirect(static_cast<int>(status))) {
    if (std::optional<std::wstring> location = queryHeader(request, WINHTTP_QUERY_LOCATION)) {
      redirect = Redirect{static_cast<int>(status), narrow(*location)};
      return std::nullopt;
    }
  }

  reply_.status = static_cast<int>(status);
  std::string reason = narrow(queryHeader(request, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
  std::string_view phrase = reason;
  if (phrase.ends_with('\r')) phrase.remove_suffix(1);
  reply_.statusText = statusLine(reply_.status, phrase);
  reply_.headers =
      parseFields(narrow(queryHeader(request, WINHTTP_QUERY_RAW_HEADERS_CRLF).value_or(L"")));
  return readBody(request, hop, status);
}

Failed HopSender::Impl::readBody(HINTERNET request, const Hop& hop, DWORD status) {
  std::optional<std::uint64_t> announced;
  bool bodyless = hop.method == "HEAD" || status < 200 || status == 204 || status == 304;
  if (!bodyless && reply_.headers.has("Content-Length") &&
      !reply_.headers.has("Transfer-Encoding")) {
    try {
      announced = std::stoull(reply_.headers.get("Content-Length"));
    } catch (...) {
    }
  }

  std::vector<char> buffer(64 * 1024);
  BodyDelivery delivery(req_, reply_);
  for (;;) {
    // Asking first what has arrived keeps each read short: WinHTTP under
    // Wine fills the whole buffer before a read returns, so a body that
    // trickles in would hold one read past any deadline.
    if (dog_.fired()) return timedOut();
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return failure(GetLastError(), hop.at);
    if (available == 0) break;
    DWORD n = 0;
    DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
    if (!WinHttpReadData(request, buffer.data(), want, &n)) return failure(GetLastError(), hop.at);
    if (n == 0) break;
    BodyDelivery::Result r = delivery.take(std::string_view(buffer.data(), n));
    if (r == BodyDelivery::Result::refused) return HopFailure{.kind = Kind::sinkRefused};
    if (r == BodyDelivery::Result::cut) return std::nullopt;
  }
  // WinHTTP may report a connection closed early as the body's end.
  if (announced && delivery.taken() < *announced)
    return HopFailure{.kind = Kind::closedInBody, .at = hopPeer(hop.at.host, hop.at.port)};
  if (dog_.fired()) return timedOut();
  return std::nullopt;
}

HopSender::HopSender(const ClientRequest& req, ClientReply& reply,
                     std::chrono::milliseconds timeout, const std::string&)
    : impl_(std::make_unique<Impl>(req, reply, timeout)) {}

HopSender::~HopSender() = default;

std::optional<HopFailure> HopSender::send(const Hop& hop, std::optional<Redirect>& redirect) {
  return impl_->send(hop, redirect);
}

}  // namespace encoder::http
