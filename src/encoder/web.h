// The local interface's route table.
#pragma once

#include "base/http.h"

namespace encoder {

// Builds the route table once; the result is only read afterwards.
http::Handler routes();

}  // namespace encoder
