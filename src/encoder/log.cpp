#include "encoder/log.h"

#include <fstream>
#include <mutex>

#include "base/mutex.h"
#include "base/time.h"
#include "base/unicode.h"

namespace encoder {

namespace {

// The logger's own lock serialises lines; it guards no program state.
Mutex logMu;

// Guarded by logMu as a whole (see logState).
struct LogState {
  std::filesystem::path path;
  LogOptions options;
  std::unique_ptr<platform::AppendFile> file;
  std::uint64_t size = 0;  // bytes in the file, as far as this process knows
  bool cutLine = false;    // the last write ended inside a line
  bool reopen = false;     // moving the full log aside left no file open
  std::uint64_t lost = 0;  // lines the system refused since the last one written
};
// Never destroyed: detached workers may log while the process exits (a
// test program returning from main), after static destructors have run.
LogState& logState GUARDED_BY(logMu) = *new LogState;

std::unique_ptr<platform::AppendFile> openFile(const LogState& s, std::uint64_t truncateAbove) {
  if (s.options.open) return s.options.open(s.path, truncateAbove);
  return platform::AppendFile::open(s.path, 0644, truncateAbove);
}

std::uint64_t sizeOf(const std::filesystem::path& path) {
  auto info = platform::fileInfo(path);
  return info ? info->size : 0;
}

// Moves the full log to "<name>.1" and starts a new one. When the move fails
// (another program holds the file on Windows) the log goes on growing, and
// the next line tries again: a log that keeps the lines beats a tidy one.
void rotate(LogState& s) {
  std::filesystem::path older = s.path;
  older += ".1";
  s.file.reset();
  bool moved = platform::renameReplace(s.path, older).ok();
  s.file = openFile(s, UINT64_MAX);
  s.reopen = !s.file;
  s.size = moved ? 0 : sizeOf(s.path);
}

void writeLine(LogState& s, const std::string& line) {
  if (s.reopen) {
    s.file = openFile(s, UINT64_MAX);
    s.reopen = !s.file;
    s.size = sizeOf(s.path);
  }
  // Checked before the line rather than after it: a log kept at start because
  // it was within the limit still receives the start line.
  if (s.file && s.size > s.options.rotateAbove) rotate(s);
  if (!s.file) return;
  std::string text;
  if (s.cutLine) text += '\n';
  if (s.lost > 0) {
    text += line.substr(0, 20);  // the stamp and its space
    text += std::to_string(s.lost) + (s.lost == 1 ? " line" : " lines") +
            " could not be written to the log\n";
  }
  text += line;
  std::size_t written = s.file->write(text);
  s.size += written;
  if (written == text.size()) {
    s.cutLine = false;
    s.lost = 0;
  } else {
    // A line cut short leaves the file mid-line: the next one starts with a
    // line feed rather than being glued onto it.
    s.cutLine = s.cutLine || written > 0;
    ++s.lost;
  }
}

}  // namespace

namespace {

// Characters that some reader of the log takes for the end of a line (C1's
// NEL, the Unicode line and paragraph separators; the C1 block as a whole,
// since terminals act on CSI and its kin) or that turn the rest of a line
// around on screen, so that a title could pass for another entry.
bool escapedCodePoint(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escapeLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hexByte = [](std::string& out, unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const unicode::Decoded d = unicode::decodeOne(text, i);
      if (!d.valid) {
        // A stray byte may be read as C1 (0x85 is NEL in Latin-1).
        for (std::size_t k = 0; k < d.length; ++k)
          hexByte(out, static_cast<unsigned char>(text[i + k]));
      } else if (escapedCodePoint(d.code)) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(d.code >> shift) & 0xF];
      } else {
        out += text.substr(i, d.length);
      }
      i += d.length;
      continue;
    }
    ++i;
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      hexByte(out, c);
    }
  }
  return out;
}

void openLog(const std::filesystem::path& path, LogOptions options) {
  LogState fresh;
  fresh.path = path;
  fresh.options = std::move(options);
  fresh.file = openFile(fresh, kLogTrimBytes);
  if (fresh.file) fresh.size = sizeOf(path);
  MutexLock hold(logMu);
  logState = std::move(fresh);
}

void closeLog() {
  MutexLock hold(logMu);
  logState = LogState{};
}

void logLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line = logStamp(std::chrono::system_clock::now());
  line += ' ';
  line += escapeLogText(text);
  line += '\n';
  MutexLock hold(logMu);
  writeLine(logState, line);
}

std::vector<std::string> logTail(std::size_t lines, std::size_t maxBytes) {
  std::filesystem::path path;
  {
    MutexLock hold(logMu);
    if (!logState.file) return {};
    path = logState.path;
  }
  // Read without the logger's lock: a line written meanwhile is either in
  // the tail or not, and no writer waits for a reader.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  const auto bound = static_cast<std::streamoff>(maxBytes);
  // One byte before the bound as well: it tells whether the first byte kept
  // starts a line or sits inside one.
  const std::streamoff start = size > bound ? size - bound - 1 : 0;
  std::string text(static_cast<std::size_t>(size - start), '\0');
  in.seekg(start);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));

  std::size_t begin = 0;
  if (start > 0) {
    std::size_t feed = text.find('\n');
    begin = feed == std::string::npos ? text.size() : feed + 1;
  }
  std::vector<std::string> out;
  while (begin < text.size()) {
    std::size_t feed = text.find('\n', begin);
    if (feed == std::string::npos) break;  // a line still being written
    out.emplace_back(text, begin, feed - begin);
    begin = feed + 1;
  }
  if (out.size() > lines) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(lines));
  return out;
}

}  // namespace encoder
