#include "base/cmdline.h"

#include <string_view>

namespace encoder {

namespace {

bool needsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

void appendQuoted(std::string& out, std::string_view arg) {
  if (!needsQuotes(arg)) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // A run of backslashes is literal unless a quote follows it; then each one
    // needs its own escape, and the quote one more.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote must not be escaped by a trailing run.
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string quoteCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    appendQuoted(out, argv[i]);
  }
  return out;
}

}  // namespace encoder
