#include "src/common/json/json_compact.h"

#include <cstddef>
#include <optional>

#include "src/common/json/json_compact_size.h"
#include "src/common/json/json_compact_write.h"
#include "src/common/json/json_scanner.h"

namespace norvo {

namespace {

// Sees the tokens and keeps none: for finding the error in a text the counting pass refused.
class DiscardingSink : public JsonTokenSink {
 public:
  void token(JsonToken, std::string_view) override {}
};

}  // namespace

Result<std::string> compactJson(std::string_view text) {
  const std::optional<std::size_t> size = compactedJsonSize(text);
  if (!size) {
    // The counting pass only says no; the scanner says why.
    DiscardingSink sink;
    auto end = scanJsonValue(text, sink);
    if (!end) return std::unexpected(end.error());
    if (auto st = checkJsonTrailer(text, *end); !st) return std::unexpected(st.error());
    return fail("compacting JSON: the text was refused but no error was found");
  }
  std::string out;
  bool written = false;
  // The second argument is not used: GCC 12's library passes the capacity there, not the size.
  out.resize_and_overwrite(*size, [&](char* buffer, std::size_t) {
    written = writeCompactedJson(text, buffer, *size);
    return *size;
  });
  if (!written) return fail("compacting JSON: the text does not match its measured size");
  return out;
}

}  // namespace norvo
