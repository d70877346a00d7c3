// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away. For tests only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Points the agent's configuration folder at `dir` for this process: the
// application folder becomes dir/"Lumivane Encoder".
void useConfigDir(const std::filesystem::path& dir);

// Reads a whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// The lines of a text, without their line feeds; a final line feed ends the
// last line rather than starting an empty one.
std::vector<std::string> splitLines(std::string_view text);

// True for "2025/01/31 07:05:09 ": the log's time stamp and its space.
bool isLogStamp(std::string_view s);

}  // namespace testing_support
