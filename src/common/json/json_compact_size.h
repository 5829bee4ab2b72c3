// The counting pass of JSON compaction: whether a text is exactly one JSON value (white space
// around it allowed), accepting exactly what scanJsonValue and checkJsonTrailer accept, and if
// so the size of its compacted form.
//
// The compacted form keeps every token as written (numbers, string escapes, key order and
// duplicate keys alike) and drops the white space between tokens; inside strings "<", ">", "&",
// U+2028 and U+2029 become the six-byte escapes \u003c \u003e \u0026 \u2028 \u2029, so the
// result is safe to embed in any answer. Invalid UTF-8 inside strings is kept as it is.
//
// Pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace norvo {

// The exact size of the compacted form of text, or nullopt when text is not one JSON value.
// Says nothing of why: scanJsonValue does, for the texts this refuses.
std::optional<std::size_t> compactedJsonSize(std::string_view text);

}  // namespace norvo
