#include "src/relay/webhook_simd.h"

#if defined(NORVO_HAVE_SIMDJSON)

#include "src/common/text.h"
#include "src/relay/webhook_scan.h"

namespace norvo::relay {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool asciiOnly(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The last member of object named name in any ASCII letter case, absent when it is null. nullopt
// when a key holds a non-ASCII byte, which the reader may fold otherwise.
std::optional<PayloadDocument::Member> member(simdjson::dom::object object,
                                              std::string_view name) {
  PayloadDocument::Member found;
  for (simdjson::dom::key_value_pair field : object) {
    if (!asciiOnly(field.key)) return std::nullopt;
    if (equalsIgnoreCase(field.key, name)) found = {.present = true, .value = field.value};
  }
  if (found.present && found.value.type() == element_type::NULL_VALUE) found.present = false;
  return found;
}

}  // namespace

std::optional<PayloadDocument> PayloadDocument::parse(std::string_view text) {
  if (text.size() > kMaxSimdPayloadBytes) return std::nullopt;
  thread_local simdjson::dom::parser parser(kMaxSimdPayloadBytes);
  thread_local bool ready = parser.allocate(kMaxSimdPayloadBytes, kMaxScanDepth) ==
                            simdjson::SUCCESS;
  if (!ready) return std::nullopt;
  // Copied into the parser's padded buffer: a request body has no room reserved after it.
  element root;
  if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS ||
      root.type() != element_type::OBJECT) {
    return std::nullopt;
  }
  return PayloadDocument(root);
}

std::optional<PayloadDocument::Member> PayloadDocument::at(std::string_view path) const {
  element current = root_;
  for (;;) {
    const std::size_t dot = path.find('.');
    simdjson::dom::object object;
    if (current.get(object) != simdjson::SUCCESS) return std::nullopt;  // another kind on the way
    std::optional<Member> next = member(object, path.substr(0, dot));
    if (!next || dot == std::string_view::npos) return next;
    if (!next->present) return Member{};  // an absent or null object on the way reads as empty
    current = next->value;
    path.remove_prefix(dot + 1);
  }
}

Result<std::string> PayloadDocument::text(std::string_view path) const {
  const std::optional<Member> value = at(path);
  if (!value) return fail("");
  if (!value->present) return std::string();
  std::string_view text;
  if (value->value.get(text) != simdjson::SUCCESS) return fail("");
  return std::string(text);
}

Result<std::int64_t> PayloadDocument::number(std::string_view path) const {
  const std::optional<Member> value = at(path);
  if (!value) return fail("");
  if (!value->present) return 0;
  // Only a number simdjson keeps as a signed integer: one written with a fraction or an exponent
  // is a double, and so (for simdjson) is -0; the reader has the word on those.
  if (value->value.type() != element_type::INT64) return fail("");
  std::int64_t integer = 0;
  if (value->value.get(integer) != simdjson::SUCCESS) return fail("");
  return integer;
}

Result<std::optional<bool>> PayloadDocument::flag(std::string_view object,
                                                  std::string_view name) const {
  const std::optional<Member> value = at(std::string(object) + "." + std::string(name));
  if (!value) return fail("");
  if (!value->present) return std::optional<bool>();
  bool flag = false;
  if (value->value.get(flag) != simdjson::SUCCESS) return fail("");
  return std::optional<bool>(flag);
}

}  // namespace norvo::relay

#endif
