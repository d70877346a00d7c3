// Dispatch of requests to handlers by method and exact path, with the
// redirect, 404 and 405 answers for requests that match no entry.
// Built once before serving; afterwards only read, from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace encoder::http {

class Router {
 public:
  // pattern: "[METHOD ]PATH", e.g. "GET /api/state", "POST /api/pair" or
  // "/np". PATH matches exactly (no prefixes, letter case counts); a trailing
  // "{$}" is accepted and changes nothing. A GET entry also answers HEAD; an
  // entry without a method answers every method. When two entries have the
  // same method and path, the first one added wins.
  void add(std::string_view pattern, Handler handler);

  void operator()(const Request& req, Response& res) const;

  // A copy of this table as one handler.
  Handler handler() const;

 private:
  struct Entry {
    std::string method;  // "" for every method
    std::string path;
    Handler handler;
  };

  const Entry* find(std::string_view method, std::string_view path) const;

  std::vector<Entry> entries_;
};

}  // namespace encoder::http
