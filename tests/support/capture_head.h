// What every capture child's command line starts with, as the tests expect
// it: written out here once, against the code's own list.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The options before the input's format: quiet, no console input, one
// filter thread, no probing.
std::vector<std::string> expectedCommonHead();

// The whole head for `device` on this platform: DirectShow opens the input
// by its friendly name; the sound server takes a text that no listing
// describes as a source name.
std::vector<std::string> expectedCaptureHead(const std::string& device);

}  // namespace testing_support
