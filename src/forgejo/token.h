// Finding the Forgejo API token for a host: FORGEJO_TOKEN, else the tea CLI's configuration.
#pragma once

#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo::forgejo {

// FORGEJO_TOKEN when set and not empty; else the token of tea's first login for host; else
// "no token found; set FORGEJO_TOKEN or configure tea". Never an empty token without an error.
Result<std::string> resolveToken(std::string_view host);

// The token of the first tea login whose URL names host ("" when none). Never fails: a missing
// HOME, missing or invalid files and unparsable URLs count as nothing found there.
std::string tokenFromTeaConfig(std::string_view host);

}  // namespace norvo::forgejo
