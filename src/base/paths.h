// Conversions between the program's UTF-8 text and filesystem paths. Inside
// the program every path travels as UTF-8; only these two functions cross to
// the platform's native form (UTF-16 on Windows). Pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace encoder {

inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string pathToUtf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace encoder
