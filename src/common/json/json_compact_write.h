// The copying pass of JSON compaction: writes the compacted form of a text (see
// json_compact_size.h for what that form is), either trusting that compactedJsonSize accepted
// it, or checking the grammar as it goes.
//
// Pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "src/common/json/json_block.h"

namespace norvo {

// Writes the compacted form of text into out[0, size) and returns true when it filled exactly
// that. It trusts the counting pass for the grammar but not for the size: it never writes past
// size, and returns false, its output incomplete, when the text does not fit (a text it was not
// measured for).
bool writeCompactedJson(std::string_view text, char* out, std::size_t size);

// What compactJsonInto made of a text.
struct CompactedInto {
  enum class Outcome {
    kWritten,  // the compacted form, size bytes
    kNotJson,  // text is not one JSON value
    kNoRoom,   // the compacted form is longer than the room (text may or may not be JSON)
  };
  Outcome outcome;
  std::size_t size = 0;
};

// One pass that checks and writes: the compacted form of text into out[0, room) when text is one
// JSON value (exactly what compactedJsonSize accepts) and that form fits. Compaction only
// shrinks a text but for its six-byte escapes, so room of the text's size is nearly always
// enough and no counting pass is needed first. Never writes past room; what out holds after
// kNotJson or kNoRoom is of no use.
// Uses the widest block form this processor has (json_block.h), picked once.
CompactedInto compactJsonInto(std::string_view text, char* out, std::size_t room);

namespace json_compact_detail {
// compactJsonInto in the given block form, for comparing the forms. The processor must have it
// (a form no wider than jsonBlockWidestForm()).
CompactedInto compactJsonIntoAs(JsonBlockForm form, std::string_view text, char* out,
                                std::size_t room);
}  // namespace json_compact_detail

}  // namespace norvo
