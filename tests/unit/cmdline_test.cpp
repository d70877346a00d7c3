#include "base/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// windows.h first.
#include <shellapi.h>

#include "platform/win_text.h"
#endif

namespace encoder {
namespace {

using Argv = std::vector<std::string>;

struct Case {
  Argv argv;
  std::string line;
};

// Expected lines written out by hand from the Windows parsing rules: 2n
// backslashes and a quote are n backslashes and a quote that opens or closes;
// 2n+1 backslashes and a quote are n backslashes and a literal quote;
// backslashes before anything else are literal.
const Case kCases[] = {
    {{}, ""},
    {{"ffmpeg.exe"}, "ffmpeg.exe"},
    {{"prog", "-i", "x"}, "prog -i x"},
    {{"prog", ""}, "prog \"\""},
    {{"prog", "", ""}, "prog \"\" \"\""},
    {{"prog", "hello world"}, "prog \"hello world\""},
    {{"prog", "tab\there"}, "prog \"tab\there\""},
    {{"prog", "line\nfeed"}, "prog \"line\nfeed\""},
    {{"prog", "vertical\vtab"}, "prog \"vertical\vtab\""},
    {{"prog", "a\"b"}, R"(prog "a\"b")"},
    {{"prog", "\""}, R"(prog "\"")"},
    {{"prog", "\"\""}, R"(prog "\"\"")"},
    // Backslashes not followed by a quote stay as they are, quoted or not.
    {{"prog", R"(C:\dir\file)"}, R"(prog C:\dir\file)"},
    {{"prog", R"(\\server\share)"}, R"(prog \\server\share)"},
    {{"prog", R"(trailing\)"}, R"(prog trailing\)"},
    {{"prog", R"(a\\b c)"}, R"(prog "a\\b c")"},
    // Before the closing quote, and before a quote inside, they double.
    {{"prog", R"(C:\Program Files\)"}, R"(prog "C:\Program Files\\")"},
    {{"prog", R"(two \\)"}, R"(prog "two \\\\")"},
    {{"prog", R"(\")"}, R"(prog "\\\"")"},
    {{"prog", R"(a\\"b)"}, R"(prog "a\\\\\"b")"},
    {{"prog", R"(say "hi" \)"}, R"(prog "say \"hi\" \\")"},
    // Other characters that cmd.exe would treat specially mean nothing here.
    {{"prog", "a&b|c<d>e^f%PATH%"}, "prog a&b|c<d>e^f%PATH%"},
    {{"prog", "\u00e9", "Mikrofon (Realtek\u00ae Audio)"},
     "prog \u00e9 \"Mikrofon (Realtek\u00ae Audio)\""},
    {{R"(C:\Program Files\Lumivane\ffmpeg.exe)", "-hide_banner"},
     R"("C:\Program Files\Lumivane\ffmpeg.exe" -hide_banner)"},
    {{"reg", "add", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)", "/v",
      "Lumivane Encoder", "/t", "REG_SZ", "/d", R"("C:\Lumivane Encoder\enc.exe" --background)",
      "/f"},
     R"(reg add HKCU\Software\Microsoft\Windows\CurrentVersion\Run /v "Lumivane Encoder" /t REG_SZ /d "\"C:\Lumivane Encoder\enc.exe\" --background" /f)"},
};

TEST(QuoteCommandLine, FollowsTheWindowsParsingRules) {
  for (const auto& c : kCases) {
    EXPECT_EQ(quoteCommandLine(c.argv), c.line) << (c.argv.empty() ? "(empty)" : c.argv.back());
  }
}

#ifdef _WIN32
Argv parseBack(const std::string& line) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(platform::widen(line).c_str(), &n);
  Argv out;
  for (int i = 0; wide && i < n; ++i) out.push_back(platform::narrow(wide[i]));
  if (wide) LocalFree(wide);
  return out;
}

TEST(QuoteCommandLine, CommandLineToArgvWSplitsEveryLineBack) {
  for (const auto& c : kCases) {
    if (c.argv.empty()) continue;  // an empty line parses as the program's own name
    EXPECT_EQ(parseBack(c.line), c.argv) << c.line;
  }
}

// Every argument of up to five characters from the ones that matter, as the
// second word: the first is parsed by simpler rules that no program path needs.
TEST(QuoteCommandLine, RoundTripsEveryShortArgument) {
  const std::string alphabet = "a \\\"\t";
  std::vector<std::string> args{""};
  for (std::size_t begin = 0, len = 0; len < 5; ++len) {
    std::size_t end = args.size();
    for (std::size_t i = begin; i < end; ++i)
      for (char ch : alphabet) args.push_back(args[i] + ch);
    begin = end;
  }
  int failures = 0;
  for (const auto& arg : args) {
    Argv argv{"prog", arg, "next"};
    if (parseBack(quoteCommandLine(argv)) != argv && ++failures <= 10)
      ADD_FAILURE() << "[" << arg << "] as " << quoteCommandLine(argv);
  }
  EXPECT_EQ(failures, 0);
}
#endif

}  // namespace
}  // namespace encoder
