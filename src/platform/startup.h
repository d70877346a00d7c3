// Start at sign-in and the default browser, in the form each system offers:
// the current user's Run key (the registry API) and ShellExecuteW on Windows;
// elsewhere the package's systemd user unit (through systemctl) when the
// program runs from the package, else an XDG autostart entry, and xdg-open.
// Any thread; the entry is the system's, so overlapping changes land in no
// fixed order.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace encoder::platform {

// What the system is told to run at sign-in for `exe` in background mode:
// on Windows the Run value's data ("\"<exe>\" --background"), elsewhere the
// whole autostart desktop entry.
std::string signInEntry(const std::filesystem::path& exe);

// Whether the entry exists and names the agent. A registry read on Windows,
// a file read for the autostart entry; for the package's unit a systemctl
// run (bounded, as every tool run is), so call it without holding mu.
bool signInEntryPresent();

// Whether the entry exists but starts a program other than `exe`: another
// copy of the agent, in a folder it was moved from or installed to before.
// Windows compares the Run value's data; elsewhere the entry is never taken
// for another copy's.
bool signInEntryForOther(const std::filesystem::path& exe);

// Creates or replaces the entry for `exe`. Windows: the registry's refusal;
// elsewhere a failure to write the autostart file.
Error addSignInEntry(const std::filesystem::path& exe);

// Removes the entry; a missing entry or any failure is ignored.
void removeSignInEntry();

// Hands the URL to the system's default browser and returns at once. A
// failure to start the helper is ignored.
void launchBrowser(const std::string& url);

}  // namespace encoder::platform
