// The copying pass of JSON compaction: writes the compacted form of a text that
// compactedJsonSize accepted (see json_compact_size.h for what that form is).
//
// Pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace norvo {

// Writes the compacted form of text into out[0, size) and returns true when it filled exactly
// that. It trusts the counting pass for the grammar but not for the size: it never writes past
// size, and returns false, its output incomplete, when the text does not fit (a text it was not
// measured for).
bool writeCompactedJson(std::string_view text, char* out, std::size_t size);

}  // namespace norvo
