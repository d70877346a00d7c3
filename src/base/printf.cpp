/*
 * Expands a format string in one left-to-right pass, each verb taking the next argument. Arguments
 * arrive already turned into text, and that text is pasted for every verb except an f form on a
 * number, which is rendered again from the stored value. Arguments left over are ignored.
 */
#include "base/printf.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/ascii.h"

namespace encoder {

std::string shortestNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double a = std::fabs(v);
  // Fixed notation covers zero and magnitudes from 1e-6 up to, not including, 1e21: 1e20 prints
  // all 21 digits, 1e21 prints as "1e+21".
  auto fmt = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed
                                                 : std::chars_format::scientific;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

FormatArg toFormatArg(double v) { return {shortestNumber(v), true, v}; }

std::string formatArgs(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    int precision = -1;
    if (verb == '.') {
      // Only a closing 'f' moves i past the digits. Otherwise the dot itself is the verb, so
      // "%.3d" prints the argument and then "3d".
      std::size_t j = i + 1;
      int p = 0;
      while (j < format.size() && ascii::isDigit(format[j])) p = p * 10 + (format[j++] - '0');
      if (j < format.size() && format[j] == 'f') {
        precision = p;
        i = j;
        verb = 'f';
      }
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    if (verb == 'f' && arg.isNumber) {
      char buf[512];
      std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, arg.number);
      out += buf;
    } else {
      out += arg.text;
    }
  }
  return out;
}

}  // namespace encoder
