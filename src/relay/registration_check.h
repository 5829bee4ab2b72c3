// What the relay takes in a registration record, and the one spelling a target URL is stored and
// matched under.
//
// A record reaches the relay's log lines, its database and its status page, so its parts are
// bounded and a repository is only what Forgejo accepts as owner/name. A target URL is normalised
// so that spellings a server cannot tell apart (the scheme's or host's letter case, the scheme's
// default port written out) are one target, not several that each get every event.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo::relay {

inline constexpr std::size_t kMaxRepoBytes = 255;
inline constexpr std::size_t kMaxBranchBytes = 255;
inline constexpr std::size_t kMaxTargetUrlBytes = 2048;

// owner/name, both parts of ASCII letters, digits, "-", "_" and "." (neither "." nor ".."), at
// most kMaxRepoBytes in all. Errors: "repo must be in owner/name form",
// "repo must be at most 255 bytes".
Status checkRepo(std::string_view repo);

// Empty, or at most kMaxBranchBytes without control characters (which no git ref name holds).
Status checkBranch(std::string_view branch);

// The stored and matched form of a target URL: scheme and host in lower case, an IPv6 literal in
// its shortest form, the scheme's default port left out; user information, path and query as
// given. Fails with "url must be at most 2048 bytes", "url must be an absolute http or https URL"
// or "url must not have a fragment" (a fragment is never sent, so it would only make a second
// target of the same URL).
Result<std::string> normalizeTargetUrl(std::string_view url);

// Whether a Content-Type value names mediaType: the part before any parameters, without the
// blanks around it, compared without regard to ASCII letter case.
bool hasMediaType(std::string_view contentType, std::string_view mediaType);

}  // namespace norvo::relay
