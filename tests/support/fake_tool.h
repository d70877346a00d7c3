// Tests' handle on fake-tool, the program that stands in for ffmpeg and rtl_fm:
// copies of it under the tools' names, the plan it follows and the argument
// lists it recorded. Use from one thread; the plan variable and PATH are
// process-wide, so keep one FakeTool that sets them alive at a time.
//
// A started fake reads its plan from the file that FAKE_TOOL_PLAN names (the
// started program inherits it from the test), else from "<its own path>.plan",
// and runs it line by line; at the end of the plan it exits 0. Blank lines and
// lines starting with # are skipped. Relative FILEs are taken from the plan's
// folder. An unknown or malformed line exits 97, a missing plan 98.
//
//   record [FILE]       append the arguments (argv[1..]) as one JSON array of
//                       strings on a line of FILE (default: args.jsonl)
//   pid FILE            append the fake's process id as a line of FILE
//   stdout TEXT         write TEXT and a line feed; TEXT may hold \n \r \t \\ .
//   stderr TEXT           (planText() escapes any text for these)
//   stdout-raw TEXT     the same without the line feed
//   stderr-raw TEXT
//   stdout-file FILE    copy FILE's bytes to standard output
//   stderr-file FILE    ... to standard error; listing-file is the same (ffmpeg
//   listing-file FILE     prints its device listing on standard error)
//   fd3-raw TEXT        write TEXT to descriptor 3 (the encoded stream's pipe;
//   fd3-file FILE         on Windows the C runtime's descriptor 3); exit 96
//                         when there is no descriptor 3 or nobody reads it
//   read-stdin          read standard input to its end, write the byte count
//                       and a line feed to standard output
//   pcm LEVEL SECONDS [realtime]
//                       16-bit little-endian mono PCM at 8000 samples/s on
//                       standard output. LEVEL: silence (all 0), full (all
//                       -32768) or a number: a 500 Hz sine whose RMS is that
//                       many dBFS (what the level meter reads; peaks clip
//                       above -3). SECONDS may be fractional. realtime paces it
//                       at 8000 samples/s, else as fast as the reader takes it.
//                       If the reader has gone, the rest is skipped quietly.
//   sleep MS
//   wait                block until killed
//   exit CODE
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace testing_support {

class FakeTool {
 public:
  FakeTool();
  // Clears FAKE_TOOL_PLAN if writePlan() set it, restores PATH if
  // prependToPath() changed it, and removes every copy and the folder.
  ~FakeTool();
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;

  // The built fake-tool program, in the folder of the running test program.
  static std::filesystem::path program();
  // The same as a windowed program, as the agent is on Windows (no console of
  // its own when it is started unhidden); elsewhere program().
  static std::filesystem::path windowedProgram();

  // A fresh folder of this object's own, holding the plan, the record and the
  // copies made by installAs().
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Copies the fake into dir() as `name` plus the platform's executable
  // suffix ("ffmpeg" becomes ffmpeg.exe on Windows); returns the copy's path.
  std::filesystem::path installAs(std::string_view name);
  // Copies the fake to exactly `target`, creating missing folders, e.g. beside
  // another executable. The copy (not the folders) goes away with this object.
  std::filesystem::path installAt(const std::filesystem::path& target);
  // Puts dir() at the front of PATH, so that bare names find its copies.
  void prependToPath();

  // Writes dir()/plan and points FAKE_TOOL_PLAN at it: every fake started
  // from now on follows it, whichever name it runs under.
  void writePlan(std::string_view plan);
  // Writes the plan that one copy follows while FAKE_TOOL_PLAN is unset.
  static void writePlanFor(const std::filesystem::path& copy, std::string_view plan);
  // Forgets a plan set with writePlan(), so copies fall back to their own.
  void clearPlanVariable();

  // Where a bare `record` line of a plan in dir() appends.
  std::filesystem::path recordFile() const { return dir() / "args.jsonl"; }
  // Every argument list recorded in recordFile() (or `file`), in order; empty
  // when nothing was recorded.
  std::vector<std::vector<std::string>> recordedArgs() const { return readRecord(recordFile()); }
  static std::vector<std::vector<std::string>> readRecord(const std::filesystem::path& file);

 private:
  TempDir dir_;
  std::vector<std::filesystem::path> copies_;
  bool planSet_ = false;
  bool pathChanged_ = false;
  std::string oldPath_;
};

// Escapes text for a stdout/stderr plan line: backslashes, line feeds,
// carriage returns and tabs.
std::string planText(std::string_view text);

}  // namespace testing_support
