/*
 * Looks up and edits HTTP header fields, decodes form text and names status codes. Headers are a
 * list of pairs matched without regard to ASCII case, so a name may occur more than once; form
 * values are grouped by key, in the order they were added. A request's form is built on each call
 * by running its body and then its query through the same parser into one Form, and that order
 * decides which value a plain lookup returns.
 */
#include "base/http.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/url.h"

namespace encoder::http {

namespace {

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(std::string_view contentType) {
  // Without a ";" find gives npos, which substr takes as the whole value. "Text/HTML ;
  // charset=utf-8" becomes "text/html".
  return ascii::toLower(ascii::trimBlanks(contentType.substr(0, contentType.find(';'))));
}

}  // namespace

// The first match wins. A missing field and an empty one both give ""; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (ascii::equalsIgnoreCase(n, name)) return v;
  }
  return "";
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return ascii::equalsIgnoreCase(f.first, name); });
}

// Leaves exactly one field of this name, at the end of the list. The removal has to come first,
// while `name` still holds its text.
void Headers::set(std::string name, std::string value) {
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

// Keeps earlier fields of the same name, and get() goes on returning the earliest.
void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return ascii::equalsIgnoreCase(f.first, name); }),
      fields_.end());
}

std::string Form::get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? "" : it->second.front();
}

// Unlike get(), this tells an absent key (nullptr) from an empty value. The pointer leads into the
// form, so it must not outlive it.
const std::vector<std::string>* Form::values(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Form::add(std::string key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
}

// Adds to what the form already holds, so several texts can be merged by calling it in turn.
void parseFormInto(Form& form, std::string_view text) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // Moves past the pair before any check can skip it; otherwise a rejected pair would be read
    // again forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // ";" once separated pairs too; a pair holding one is ambiguous between
    // the two readings, so it is dropped rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splits at the first "=" only: "a=b=c" is key "a" with value "b=c", and a bare "a" gets an
    // empty value.
    std::size_t eq = pair.find('=');
    auto key = url::unescape(pair.substr(0, eq), true);
    // Text that cannot be unescaped costs only its own pair; the ones after it are still read.
    if (!key) continue;
    auto value = url::unescape(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) continue;
    form.add(std::move(*key), std::move(*value));
  }
}

Form Request::form() const {
  Form f;
  // A truncated body is left out whole, since its last value could be cut short; the query still
  // counts.
  if ((method == "POST" || method == "PUT" || method == "PATCH") && !bodyTruncated &&
      mediaType(headers.get("Content-Type")) == "application/x-www-form-urlencoded") {
    parseFormInto(f, body);
  }
  // Read after the body, so body values come first: body "a=1" with query "a=2" makes get("a")
  // return "1", while values("a") holds both.
  parseFormInto(f, rawQuery);
  return f;
}

std::string statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    // A code not listed, such as 299, gives an empty phrase, which the caller has to allow for.
    default:
      return "";
  }
}

}  // namespace encoder::http
