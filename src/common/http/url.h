// URL pieces: escaping for queries and path segments, and the host name of a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvo {

// Query component escaping: ASCII letters, digits and "-", "_", ".", "~" stay, a space becomes
// "+", every other byte "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);

// One path segment: ASCII letters, digits and "-", "_", ".", "~" stay; every other byte becomes
// "%XX". The segments "." and ".." are escaped too ("%2E", "%2E%2E") so that they cannot move a
// request to another path.
std::string pathSegmentEscape(std::string_view s);

// The host name of a URL: the host of its authority without a trailing ":port" (a port that is
// empty or all digits) and without the brackets of an IPv6 literal. A URL without "//" has an
// empty host name. nullopt when the URL does not parse.
std::optional<std::string> urlHostName(std::string_view url);

}  // namespace norvo
