// Checks of registration records before they are stored.
#pragma once

#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo::relay {

// The one spelling of a target URL that matching and queueing use: scheme and host in lower
// case, the scheme's default port dropped. A URL with a fragment is refused.
Result<std::string> normalizeTargetUrl(std::string_view url);

}  // namespace norvo::relay
