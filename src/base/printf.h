// printf-style formatting of user-facing texts: the messages keep their
// familiar "stream stopped: %s" form. Verbs: %s (text), %d (integer), %v (any
// value in its usual text form; an Error as its text), %.Nf (fixed decimals)
// and %%. A verb without a value prints "%!v(MISSING)". Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace encoder {

// One formatting argument: its text form and, for numbers, the value itself
// so that %.1f can round it.
struct FormatArg {
  std::string text;
  bool isNumber = false;
  double number = 0;
};

inline FormatArg toFormatArg(std::string_view v) { return {std::string(v)}; }
inline FormatArg toFormatArg(const std::string& v) { return {v}; }
inline FormatArg toFormatArg(const char* v) { return {v ? std::string(v) : std::string()}; }
inline FormatArg toFormatArg(const Error& e) { return {e.text()}; }
inline FormatArg toFormatArg(bool v) { return {v ? "true" : "false"}; }
FormatArg toFormatArg(double v);
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FormatArg toFormatArg(T v) {
  return {std::to_string(v), true, static_cast<double>(v)};
}

std::string formatArgs(std::string_view format, const std::vector<FormatArg>& args);

template <class... Args>
std::string formatText(std::string_view format, const Args&... args) {
  return formatArgs(format, std::vector<FormatArg>{toFormatArg(args)...});
}

// The shortest decimal text that reads back as the same double (-90, -23.4).
std::string shortestNumber(double v);

}  // namespace encoder
