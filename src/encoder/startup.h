// Start at sign-in and the browser: registering the agent once per
// application folder, showing and switching the registration for the control
// page, and opening the page. Callable from any thread; ensureStartup takes mu.
#pragma once

#include <string>

#include "base/error.h"
#include "encoder/config.h"

namespace encoder {

// On the first start in an application folder (no "startup-set" marker in
// it), registers start at sign-in and writes the marker, whatever the
// registration's outcome: a user who later switches it off stays off. Later
// starts leave the registration as it is, except that one switched on for
// another copy of the agent is pointed at the running one (Windows). Holds
// mu throughout, so call it before the workers start and without mu.
void ensureStartup() EXCLUDES(mu);

// Whether the agent starts at sign-in, asked afresh every time. Reads the
// system's record, which on a packaged Linux install means running systemctl:
// call it without holding mu.
bool startupEnabled() EXCLUDES(mu);

// Registers the running executable for start at sign-in in background mode,
// replacing an older entry (on), or removes the registration (off, which
// always succeeds). Takes no lock.
Error setStartup(bool on);

// Opens the URL in the default browser without waiting; failures are silent.
void openBrowser(const std::string& url);

}  // namespace encoder
