// Slot identity from a path (a pure function of the text).
//
// On success the name is one element of the path that reads "norvo-slot-" and a positive number
// (after optional white space other than a line feed, and an optional sign), and the port is that
// number plus 19998. For paths without ".." elements it is the innermost such element, and a
// failure means there is none; the error then names the path as given.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "src/agent/slot_identity.h"
#include "src/common/text.h"

namespace {

constexpr std::string_view kPrefix = "norvo-slot-";
constexpr std::int64_t kMaxSlot = std::numeric_limits<std::int64_t>::max() - 19998;

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The slot number an element names, if any.
std::optional<std::int64_t> slotNumber(std::string_view element) {
  if (!element.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = element.substr(kPrefix.size());
  for (;;) {
    const norvo::DecodedRune r = norvo::decodeRune(rest);
    if (!r.valid || r.rune == '\n' || !norvo::isUnicodeSpace(r.rune)) break;
    rest.remove_prefix(r.size);
  }
  if (rest.starts_with('+')) rest.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || n <= 0 || n > kMaxSlot) return std::nullopt;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto info = norvo::agent::slotInfoFromPath(path);
  const std::vector<std::string_view> parts = elements(path);
  bool dotdot = false;
  std::optional<std::string_view> innermost;
  for (std::string_view part : parts) {
    dotdot = dotdot || part == "..";
    if (slotNumber(part)) innermost = part;
  }
  if (!info) {
    FUZZ_CHECK(info.error().text() == "not inside a norvo-slot-N worktree (current path: " +
                                          std::string(path) + ")");
    FUZZ_CHECK(dotdot || !innermost);
    return 0;
  }
  bool isElement = false;
  for (std::string_view part : parts) isElement = isElement || part == info->name;
  FUZZ_CHECK(isElement);
  const std::optional<std::int64_t> n = slotNumber(info->name);
  FUZZ_CHECK(n && info->port == *n + 19998);
  if (!dotdot) FUZZ_CHECK(innermost && *innermost == info->name);
  return 0;
}
