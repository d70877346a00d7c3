// The client over libcurl: one easy handle per request, so concurrent sends
// share nothing but the library's global state.
#include <curl/curl.h>
#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/http_client.h"

namespace encoder::http {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

bool appendTo(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  list.release();
  list.reset(grown);
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// State of one transfer, shared with curl's callbacks.
struct Transfer {
  const ClientRequest* req;
  ClientReply* reply;
  std::vector<std::pair<std::string, std::string>> fields;  // of the answer being read
  bool inBody = false;      // later header lines are trailers, not fields
  std::uint64_t taken = 0;  // body bytes handed on so far
  bool cutHere = false;     // we stopped reading at maxBody
  bool sinkRefused = false;

  void publishFields() {
    reply->headers = Headers();
    for (auto& [name, value] : fields) reply->headers.add(name, value);
  }
};

// curl hands over every header line of every answer it reads, redirects and
// interim 1xx answers included; each status line starts the picture afresh,
// so what is left at the end belongs to the final answer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  ClientReply& r = *t->reply;
  if (line.substr(0, 5) == "HTTP/") {
    t->fields.clear();
    t->inBody = false;
    r.status = 0;
    r.statusText.clear();
    std::string_view rest = trim(line);
    std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return line.size();
    rest = trim(rest.substr(sp + 1));
    std::string_view code = rest.substr(0, rest.find(' '));
    std::from_chars(code.data(), code.data() + code.size(), r.status);
    std::string_view reason = code.size() < rest.size() ? trim(rest.substr(code.size())) : "";
    std::string phrase = reason.empty() ? statusText(r.status) : std::string(reason);
    r.statusText = std::string(code) + (phrase.empty() ? "" : " " + phrase);
    return line.size();
  }
  if (t->inBody) return line.size();
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded line continues the previous field's value.
    if (!t->fields.empty()) t->fields.back().second.append(" ").append(trim(line));
    return line.size();
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->fields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->inBody) {
    t->inBody = true;
    t->publishFields();
  }
  std::string_view chunk(data, size * count);
  std::uint64_t room = t->req->maxBody - t->taken;
  bool over = chunk.size() > room;
  if (over) chunk = chunk.substr(0, static_cast<std::size_t>(room));
  if (!chunk.empty()) {
    if (t->req->sink) {
      if (!t->req->sink(chunk)) {
        t->sinkRefused = true;
        return 0;
      }
    } else {
      t->reply->body.append(chunk);
    }
    t->taken += chunk.size();
  }
  if (over) {
    // Returning short makes curl stop reading and drop the connection.
    t->cutHere = true;
    t->reply->bodyCut = true;
    return 0;
  }
  return size * count;
}

void setupGlobal() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A peer that hangs up while we write must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

std::once_flag globalOnce;

// Loopback never goes through a proxy, whatever the environment says; other
// exceptions the user set stay in force.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

}  // namespace

void initClientLibrary() { std::call_once(globalOnce, setupGlobal); }

Error Client::send(const ClientRequest& req, ClientReply& reply) const {
  initClientLibrary();
  reply = ClientReply();

  // curl guesses a scheme for "host/path" and takes other schemes; the agent
  // wants neither, so the URL is checked here the same way on every platform.
  UrlParts parts;
  if (Error e = splitUrl(req.url, parts)) return e;

  Easy easy(curl_easy_init());
  if (!easy) return Error::failure("can't start an HTTP request");
  CURL* h = easy.get();
  char errorText[CURL_ERROR_SIZE] = {};
  Transfer t{&req, &reply, {}};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (timeout_.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(timeout_.count()));
  std::string noProxy = noProxyList();
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  if (!extraCA_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, extraCA_.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
  }

  if (req.basicAuth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, req.basicAuth->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.basicAuth->second.c_str());
  }

  List headers;
  bool ok = true;
  for (const auto& [name, value] : req.headers.all()) {
    // "Name:" alone would delete curl's own field; "Name;" sends it empty.
    ok = ok && appendTo(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" (servers that ignore it cost a second per
  // request) and no form type nobody asked for.
  ok = ok && appendTo(headers, "Expect:");
  if (!req.headers.has("Content-Type")) ok = ok && appendTo(headers, "Content-Type:");
  if (!ok) return Error::failure("out of memory");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(h);
  if (!t.inBody) t.publishFields();
  if (rc == CURLE_WRITE_ERROR && t.cutHere) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (t.sinkRefused) return Error::failure("transfer aborted by the receiver");
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return Error::failure("timed out after " + std::to_string(timeout_.count()) + " ms");
    std::string text = errorText[0] ? errorText : curl_easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
    return Error::failure(text);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  reply.status = int(code);
  return Error();
}

}  // namespace encoder::http
