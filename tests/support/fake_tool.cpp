/*
 * Copies the fake-tool program to where a test needs it, writes the plans the copies follow and
 * reads back the argument lists they record. installAs() goes through installAt(), which notes
 * each path in copies_ for the destructor to remove. writePlan() and prependToPath() change
 * process-wide variables and set a flag, so that the destructor undoes only what this object
 * changed. A failed copy or plan write aborts the whole test program.
 */
#include "support/fake_tool.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/os.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

std::string envUtf8(const char* name) {
#ifdef _WIN32
  // The narrow environment is in the ANSI code page; PATH need not fit it.
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* v = _wgetenv(wide.c_str());
  return v ? encoder::pathToUtf8(fs::path(v)) : std::string();
#else
  const char* v = std::getenv(name);
  // An unset variable reads the same as an empty one.
  return v ? v : std::string();
#endif
}

#ifdef _WIN32
constexpr char kPathSeparator = ';';
#else
constexpr char kPathSeparator = ':';
#endif

// A test cannot go on without its tool or its plan.
[[noreturn]] void fatal(const std::string& why) {
  std::fprintf(stderr, "FakeTool: %s\n", why.c_str());
  std::abort();
}

}  // namespace

FakeTool::FakeTool() = default;

FakeTool::~FakeTool() {
  if (planSet_) clearPlanVariable();
  if (pathChanged_) encoder::platform::setEnv("PATH", oldPath_);
  std::error_code ec;
  for (const auto& copy : copies_) {
    // The error code is ignored: most copies have no plan beside them, and a file that cannot be
    // removed must not disturb the teardown.
    fs::remove(copy, ec);
    fs::path plan = copy;
    plan += ".plan";
    fs::remove(plan, ec);
  }
}

fs::path FakeTool::program() {
  fs::path p = encoder::platform::executablePath().parent_path() / "fake-tool";
  p += encoder::platform::executableSuffix();
  return p;
}

fs::path FakeTool::windowedProgram() {
#ifdef _WIN32
  fs::path p = encoder::platform::executablePath().parent_path() / "fake-tool-windowed";
  p += encoder::platform::executableSuffix();
  return p;
#else
  return program();
#endif
}

fs::path FakeTool::installAs(std::string_view name) {
  fs::path target = dir() / encoder::pathFromUtf8(name);
  target += encoder::platform::executableSuffix();
  return installAt(target);
}

fs::path FakeTool::installAt(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  fs::copy_file(program(), target, fs::copy_options::overwrite_existing, ec);
  if (ec) fatal("copy " + encoder::pathToUtf8(program()) + ": " + ec.message());
  copies_.push_back(target);
  return target;
}

void FakeTool::prependToPath() {
  // Only the first call saves PATH. A second one starts from the same saved value, so dir() is not
  // added twice and the destructor still restores the original.
  if (!pathChanged_) oldPath_ = envUtf8("PATH");
  pathChanged_ = true;
  std::string path = encoder::pathToUtf8(dir());
  // An empty PATH gets no separator, since on POSIX an empty entry means the current directory.
  if (!oldPath_.empty()) path += kPathSeparator + oldPath_;
  encoder::platform::setEnv("PATH", path);
}

void FakeTool::writePlan(std::string_view plan) {
  fs::path file = dir() / "plan";
  if (auto e = encoder::platform::writeFile(file, plan, 0644)) fatal(e.text());
  encoder::platform::setEnv("FAKE_TOOL_PLAN", encoder::pathToUtf8(file));
  planSet_ = true;
}

void FakeTool::writePlanFor(const fs::path& copy, std::string_view plan) {
  fs::path file = copy;
  file += ".plan";
  if (auto e = encoder::platform::writeFile(file, plan, 0644)) fatal(e.text());
}

void FakeTool::clearPlanVariable() {
  // planPath() in the fake treats an empty value as unset.
  encoder::platform::setEnv("FAKE_TOOL_PLAN", "");
  planSet_ = false;
}

std::vector<std::vector<std::string>> FakeTool::readRecord(const fs::path& file) {
  std::vector<std::vector<std::string>> lists;
  for (const auto& line : splitLines(slurp(file))) {
    // A malformed line gives a discarded value, not an exception, and so becomes an empty list
    // that keeps later entries at their index.
    auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    std::vector<std::string> args;
    if (parsed.is_array())
      for (const auto& a : parsed)
        if (a.is_string()) args.push_back(a.get<std::string>());
    lists.push_back(std::move(args));
  }
  return lists;
}

std::string planText(std::string_view text) {
  std::string out;
  // unescape() in the fake reverses this. Without the doubled backslash, C:\new would come back
  // with a line feed in it.
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace testing_support
