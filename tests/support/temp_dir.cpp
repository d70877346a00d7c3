/*
 * Gives a test a folder of its own, points the configuration variables at a folder, and reads back
 * and splits the text files that tests check.
 */
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "base/paths.h"
#include "platform/files.h"

namespace testing_support {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto name = "lumivane-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
    path_ = base / name;
    std::error_code ec;
    // False for a folder that is already there, so another name is drawn and a folder this object
    // did not create is not removed later.
    if (std::filesystem::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::operator/(std::string_view name) const {
  return path_ / encoder::pathFromUtf8(name);
}

void useConfigDir(const std::filesystem::path& dir) {
  encoder::platform::setEnv("XDG_CONFIG_HOME", encoder::pathToUtf8(dir));
  encoder::platform::setEnv("APPDATA", encoder::pathToUtf8(dir));
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A '0' in the shape stands for any digit and the rest must match exactly; ranges are not checked,
// so month 99 passes.
bool isLogStamp(std::string_view s) {
  constexpr std::string_view shape = "0000/00/00 00:00:00 ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == '0' ? !digit : s[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace testing_support
