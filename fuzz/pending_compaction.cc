// What GET /pending makes of a stored notification body: the body compacted when it is one JSON
// value, else a JSON string of its bytes (the listener's fallback).
//
// The whole answer, for the body stored alone and between two others, is one JSON array and a
// line feed, whose elements read back as the compacted body or the fallback string, in order.
//
// Compaction gives valid JSON of the same value (read by our reader, and by nlohmann's when the
// body is valid UTF-8) with nothing between its tokens, and never the raw characters <, >, &,
// U+2028, U+2029. It refuses exactly what the reader refuses in its one-value mode; the fallback
// string reads back as the body with invalid bytes replaced.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "src/agent/pending_json.h"
#include "src/common/json/json_compact.h"
#include "src/common/json/json_compact_size.h"
#include "src/common/json/json_compact_write.h"
#include "src/common/json/json_scanner.h"
#include "src/common/json/json_reader.h"
#include "src/common/json/json_writer.h"
#include "src/common/text.h"

namespace {

// The tokens of a text laid end to end.
struct Concatenation : norvo::JsonTokenSink {
  std::string text;
  void token(norvo::JsonToken, std::string_view raw) override { text.append(raw); }
};

// The answer for the list {"", body, "[1]"}: an array of the fallback "", the body's value and
// [1]; the body alone gives the array of its value.
void checkAnswer(std::string_view body, const norvo::Json& value) {
  const std::string alone = norvo::agent::pendingJson({std::string(body)});
  const std::string among = norvo::agent::pendingJson({"", std::string(body), "[1]"});
  for (const std::string* answer : {&alone, &among}) {
    FUZZ_CHECK(answer->ends_with("]\n"));
    auto array = norvo::parseJson(std::string_view(*answer).substr(0, answer->size() - 1),
                                  norvo::JsonMode::kExactlyOne);
    // The array adds a level, which our reader may refuse for a body at its depth limit.
    if (!array && array.error().text() == "exceeded max depth") return;
    FUZZ_CHECK(array && array->is_array());
    const bool single = answer == &alone;
    FUZZ_CHECK(array->size() == (single ? 1u : 3u));
    FUZZ_CHECK((*array)[single ? 0 : 1] == value);
    if (!single) FUZZ_CHECK((*array)[0] == "" && (*array)[2] == norvo::Json::array({1}));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  norvo::Result<std::string> compact = norvo::compactJson(body);
  norvo::Result<norvo::Json> read = norvo::parseJson(body, norvo::JsonMode::kExactlyOne);
  FUZZ_CHECK(compact.has_value() == read.has_value());
  // The measuring pass decides alone which bodies the answer compacts, so it must agree exactly.
  const std::optional<std::size_t> measured = norvo::compactedJsonSize(body);
  FUZZ_CHECK(measured.has_value() == compact.has_value());
  if (compact) FUZZ_CHECK(*measured == compact->size());
  // The single pass that checks as it writes, in each block form, agrees with both, and fits
  // in exactly the compacted size.
  for (auto form : {norvo::JsonBlockForm::kBaseline, norvo::JsonBlockForm::kAvx2,
                    norvo::JsonBlockForm::kAvx512}) {
    if (form > norvo::jsonBlockWidestForm()) break;
    std::string out(compact ? compact->size() : 6 * size + 2, '\0');
    const norvo::CompactedInto got =
        norvo::json_compact_detail::compactJsonIntoAs(form, body, out.data(), out.size());
    FUZZ_CHECK((got.outcome == norvo::CompactedInto::Outcome::kWritten) == compact.has_value());
    if (compact) FUZZ_CHECK(std::string_view(out).substr(0, got.size) == *compact);
  }
  checkAnswer(body, read ? *read : norvo::Json(norvo::toValidUtf8(body)));
  if (!compact) {
    std::string element;
    norvo::appendJsonString(element, body);
    FUZZ_CHECK(norvo::jsonStringSize(body) == element.size());
    auto back = norvo::parseJson(element, norvo::JsonMode::kExactlyOne);
    FUZZ_CHECK(back && back->is_string() && back->get<std::string>() == norvo::toValidUtf8(body));
    return 0;
  }

  const std::string& out = *compact;
  Concatenation tokens;
  auto end = norvo::scanJsonValue(out, tokens);
  FUZZ_CHECK(end && *end == out.size() && tokens.text == out);
  FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(out.find("\xe2\x80\xa8") == std::string::npos);
  FUZZ_CHECK(out.find("\xe2\x80\xa9") == std::string::npos);

  auto again = norvo::parseJson(out, norvo::JsonMode::kExactlyOne);
  FUZZ_CHECK(again && *again == *read);
  if (norvo::toValidUtf8(body) == body) {
    const nlohmann::json theirs = nlohmann::json::parse(body, nullptr, false);
    // nlohmann refuses numbers too large for a double; the rest it must read alike.
    if (!theirs.is_discarded()) FUZZ_CHECK(nlohmann::json::parse(out, nullptr, false) == theirs);
  }
  return 0;
}
