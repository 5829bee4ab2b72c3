// JSON compaction that keeps every token as written.
//
// compactJson checks that text is exactly one JSON value (white space around it allowed) and
// returns it with the white space between tokens removed: numbers, string escapes, key order and
// duplicate keys stay as written. Inside strings "<", ">", "&", U+2028 and U+2029 are written as
// \u003c \u003e \u0026 \u2028 \u2029 so the result is safe to embed in any answer.
//
// It is the two passes of json_compact_size.h and json_compact_write.h, for one text; callers
// that place many results in one buffer call compactJsonInto (json_compact_write.h), which
// checks and writes in one pass. A text that is refused gets the scanner's error
// (json_scanner.h).
//
// Pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo {

Result<std::string> compactJson(std::string_view text);

}  // namespace norvo
