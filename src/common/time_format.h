// Points in time as norvo writes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

using WallTime = std::chrono::system_clock::time_point;

// Now, in milliseconds since the Unix epoch: how stored records keep their times.
std::int64_t wallClockMs();

// The zero time: "no time set". Written as "0001-01-01T00:00:00Z".
inline constexpr WallTime kZeroTime = WallTime::min();

// RFC 3339 in the local time zone ("Z" when its offset is zero), with as many fractional-second
// digits as needed (none for a zero fraction, at most nine).
std::string formatRfc3339(WallTime t);

// Reads what formatRfc3339 writes (any offset, "Z" or "z", 0 to 9 fractional digits), and
// "0001-01-01T00:00:00Z" as the zero time. nullopt for anything else.
std::optional<WallTime> parseRfc3339(std::string_view text);

// "YYYY/MM/DD HH:MM:SS" in local time, the prefix of the dispatcher's log lines.
std::string formatLogStamp(WallTime t);

}  // namespace norvo
