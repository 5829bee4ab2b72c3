// Finding the executable that runs for a program name, as a shell would, on PATH.
//
// Thread-safety: reads the environment and the file system only; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo {

// The full path of the executable that runs for name. Names containing "/" are taken as given.
// A program found through an empty or relative PATH entry is refused ('exec: "tool": cannot run
// executable found relative to current directory'), so nothing is picked up from the working
// directory by accident.
Result<std::string> lookPath(std::string_view name);

}  // namespace norvo
