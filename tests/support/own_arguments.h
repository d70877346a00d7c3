// The arguments a test program was started with, after its own path, as
// UTF-8. For the stand-ins that the agent starts in place of its tools.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

std::vector<std::string> ownArguments(int argc, char** argv);

}  // namespace testing_support
