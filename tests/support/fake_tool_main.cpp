// fake-tool: the stand-in for ffmpeg and rtl_fm in tests. The agent fixes the
// arguments, so what the fake does comes from a plan file: the one named by
// FAKE_TOOL_PLAN, else "<own executable path>.plan". The plan language is
// described in fake_tool.h, beside the helpers that write plans.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "platform/files.h"
#include "support/own_arguments.h"

namespace {

namespace fs = std::filesystem;
using encoder::pathFromUtf8;

// An empty variable counts as unset, so a test can drop the shared plan by blanking it. The
// fallback adds to the full file name: ffmpeg.exe looks for ffmpeg.exe.plan.
fs::path planPath() {
#ifdef _WIN32
  if (const wchar_t* v = _wgetenv(L"FAKE_TOOL_PLAN"); v && *v) return fs::path(v);
#else
  if (const char* v = std::getenv("FAKE_TOOL_PLAN"); v && *v) return fs::path(v);
#endif
  fs::path own = encoder::platform::executablePath();
  own += ".plan";
  return own;
}

// Raw writes, so that PCM passes the Windows C runtime's text mode untouched.
bool writeAll(int stream, std::string_view data) {
  // One call may take only part of the data, so the loop drops what was written and goes on with
  // the rest. False means the stream is missing or its reader is gone.
  while (!data.empty()) {
#ifdef _WIN32
    DWORD n = 0;
    // Descriptor 3 is the C runtime's, inherited through its start-up block.
    HANDLE h = stream == 3   ? reinterpret_cast<HANDLE>(_get_osfhandle(3))
               : stream == 1 ? GetStdHandle(STD_OUTPUT_HANDLE)
                             : GetStdHandle(STD_ERROR_HANDLE);
    if (h == INVALID_HANDLE_VALUE) return false;
    // A write of no bytes counts as failure, or the loop could spin forever.
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) || n == 0)
      return false;
#else
    ssize_t n = ::write(stream, data.data(), data.size());
    // A signal arrived before any byte was written, so the same data is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
#endif
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t countStdin() {
  std::size_t total = 0;
  char buf[4096];
  for (;;) {
#ifdef _WIN32
    DWORD n = 0;
    // When the writer closes a pipe, ReadFile reports failure rather than zero bytes, so both
    // count as the end of input.
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) || n == 0)
      return total;
#else
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
#endif
    total += static_cast<std::size_t>(n);
  }
}

long ownPid() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and stays as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // An unknown escape keeps both characters, so \d stays \d.
        out += '\\';
        out += text[i];
    }
  }
  return out;
}

[[noreturn]] void badPlan(std::string_view why) {
  writeAll(2, "fake-tool: " + std::string(why) + "\n");
  // _Exit skips destructors and stdio flushing; nothing is lost, because writeAll() does not
  // buffer.
  std::_Exit(97);
}

void append(const fs::path& file, const std::string& line) {
  auto f = encoder::platform::AppendFile::open(file, 0644, UINT64_MAX);
  if (!f) badPlan("cannot append to " + encoder::pathToUtf8(file));
  f->write(line + "\n");
}

// A sine at 500 Hz, a whole number of periods in every 100 ms block, whose
// RMS is `db` dBFS: what the meter reads back.
std::int16_t sample(std::string_view level, double db, std::int64_t i) {
  if (level == "silence") return 0;
  if (level == "full") return -32768;
  constexpr double kPi = 3.14159265358979323846;
  // A sine's RMS is its peak divided by the square root of 2, so the peak is scaled up by that
  // factor. At -20 dB it is about 4634; at 0 dB it would be about 46341, which the limits below
  // cut off.
  double peak = 32768.0 * std::sqrt(2.0) * std::pow(10.0, db / 20.0);
  // 8000 samples/s over 500 Hz gives 16 samples a period. i % 16 makes every period identical
  // however long the sound runs; i = 4 is the crest.
  double v = std::round(peak * std::sin(2 * kPi * static_cast<double>(i % 16) / 16.0));
  // Limit before the cast: converting an out-of-range double to an integer is undefined.
  if (v > 32767) v = 32767;
  if (v < -32768) v = -32768;
  return static_cast<std::int16_t>(v);
}

void pcm(std::string_view spec) {
  std::vector<std::string> words;
  for (std::size_t pos = 0; pos < spec.size();) {
    auto end = spec.find(' ', pos);
    if (end == std::string_view::npos) end = spec.size();
    // Runs of spaces leave no empty words.
    if (end > pos) words.emplace_back(spec.substr(pos, end - pos));
    pos = end + 1;
  }
  if (words.size() < 2 || words.size() > 3 || (words.size() == 3 && words[2] != "realtime"))
    badPlan("pcm LEVEL SECONDS [realtime]");
  const std::string& level = words[0];
  char* end = nullptr;
  double db = std::strtod(level.c_str(), &end);
  // The whole word must be a number, so "-20dB" is refused. For silence and full, db is not used.
  if (level != "silence" && level != "full" && (end == level.c_str() || *end)) badPlan("pcm level");
  double seconds = std::strtod(words[1].c_str(), &end);
  if (end == words[1].c_str() || *end || seconds < 0) badPlan("pcm seconds");
  bool realtime = words.size() == 3;

  constexpr std::int64_t kRate = 8000, kBlock = 800;  // 100 ms
  // For example, 0.25 s is 2000 samples, sent as blocks of 800, 800 and 400.
  auto total = static_cast<std::int64_t>(std::llround(seconds * kRate));
  auto start = std::chrono::steady_clock::now();
  std::string block;
  for (std::int64_t done = 0; done < total;) {
    // 8 samples last 1 ms, so the block starting at sample 800 is due at 100 ms. Each deadline
    // counts from the fixed start, so that delays do not add up.
    if (realtime) std::this_thread::sleep_until(start + std::chrono::milliseconds(done / 8));
    block.clear();
    for (std::int64_t i = done; i < total && i < done + kBlock; ++i) {
      // Going through unsigned makes the shift give the plain high byte, and the order is
      // little-endian on any host: -32768 is 0x8000, sent as 00 80.
      auto v = static_cast<std::uint16_t>(sample(level, db, i));
      block += static_cast<char>(v & 0xff);
      block += static_cast<char>(v >> 8);
    }
    // A reader that went away ends the sound, not the plan.
    if (!writeAll(1, block)) return;
    done += kBlock;
  }
  // The last block lasts its 100 ms too.
  if (realtime) std::this_thread::sleep_until(start + std::chrono::milliseconds(total / 8));
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // Writing to a closed pipe then fails with an error instead of killing the process, which lets
  // pcm() stop quietly and the fd3 commands exit 96.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string> args = testing_support::ownArguments(argc, argv);
  fs::path plan = planPath();
  // The plan is read whole before the first command runs, so rewriting the file later does not
  // affect a fake already started.
  auto text = encoder::platform::readFile(plan);
  if (!text) {
    writeAll(2, "fake-tool: no plan at " + encoder::pathToUtf8(plan) + "\n");
    return 98;
  }
  // Relative names depend on the plan's folder, not the working directory, which the program that
  // starts the fake chooses.
  auto resolve = [&](std::string_view name) {
    fs::path p = pathFromUtf8(name);
    return p.is_absolute() ? p : plan.parent_path() / p;
  };

  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // The last line needs no line feed: with none found, substr() takes all that is left.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Plans with Windows line endings work too. Text that must end in a carriage return has to
    // write it as \r.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Only the first space separates, so further spaces, leading or trailing, belong to the
    // argument.
    auto space = line.find(' ');
    std::string_view cmd = line.substr(0, space);
    std::string_view arg = space == std::string_view::npos ? "" : line.substr(space + 1);

    if (cmd == "record") {
      encoder::json::Writer w;
      w.beginArray();
      for (const auto& a : args) w.string(a);
      w.endArray();
      // For a plan in a FakeTool's dir(), the default name is the file that recordFile() returns.
      append(resolve(arg.empty() ? "args.jsonl" : arg), w.str());
    } else if (cmd == "pid") {
      append(resolve(arg), std::to_string(ownPid()));
    } else if (cmd == "stdout" || cmd == "stderr") {
      // The result is ignored, so a reader that has gone does not stop the plan.
      writeAll(cmd == "stdout" ? 1 : 2, unescape(arg) + "\n");
    } else if (cmd == "stdout-raw" || cmd == "stderr-raw") {
      writeAll(cmd == "stdout-raw" ? 1 : 2, unescape(arg));
    } else if (cmd == "stdout-file" || cmd == "stderr-file" || cmd == "listing-file") {
      auto data = encoder::platform::readFile(resolve(arg));
      if (!data) badPlan("cannot read " + std::string(arg));
      writeAll(cmd == "stdout-file" ? 1 : 2, *data);
    } else if (cmd == "fd3-raw") {
      // Unlike standard output, a failed write here ends the fake at once and the rest of the plan
      // is not run.
      if (!writeAll(3, unescape(arg))) return 96;
    } else if (cmd == "fd3-file") {
      auto data = encoder::platform::readFile(resolve(arg));
      if (!data) badPlan("cannot read " + std::string(arg));
      if (!writeAll(3, *data)) return 96;
    } else if (cmd == "read-stdin") {
      // This blocks until the other side closes standard input, so later lines wait for that too.
      writeAll(1, std::to_string(countStdin()) + "\n");
    } else if (cmd == "pcm") {
      pcm(arg);
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(std::string(arg).c_str())));
    } else if (cmd == "wait") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (cmd == "exit") {
      // Ends the fake here, whatever lines follow.
      std::_Exit(std::atoi(std::string(arg).c_str()));
    } else {
      badPlan("unknown plan line: " + std::string(line));
    }
  }
  return 0;
}
