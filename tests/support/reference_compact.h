// Compaction done the plain way, token by token through the scanner and byte by byte inside
// strings: what the block-wise passes and the /pending writer must agree with on every text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/json/json_scanner.h"

namespace norvo::test {

// The compact form of text with the five HTML-unsafe characters escaped, or nullopt when text
// is not one JSON value.
inline std::optional<std::string> referenceCompact(std::string_view text) {
  struct Sink : JsonTokenSink {
    std::string out;
    void token(JsonToken kind, std::string_view raw) override {
      if (kind != JsonToken::kKey && kind != JsonToken::kString) {
        out.append(raw);
        return;
      }
      for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '<') {
          out += "\\u003c";
        } else if (c == '>') {
          out += "\\u003e";
        } else if (c == '&') {
          out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                   (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(c);
        }
      }
    }
  } sink;
  auto end = scanJsonValue(text, sink);
  if (!end || !checkJsonTrailer(text, *end)) return std::nullopt;
  return sink.out;
}

}  // namespace norvo::test
