// The flag parsers: integer and boolean literals against slow references written here, and the
// dispatcher's --slot values through the command-line parser and parseSlotFlags.
#include <charconv>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "src/cli/command.h"
#include "src/cli/flag_parser.h"
#include "src/common/quote.h"
#include "src/dispatcher/dispatcher.h"

namespace {

using norvo::cli::LiteralError;

// Integer literals the way the shell reads them: an optional sign, then 0b/0o/0x or a leading 0
// (octal) or decimal, with underscores allowed only between digits or after a prefix. Digits are
// read left to right and the first fault met decides: a non-digit is a syntax error, going past
// 64 bits a range error; the underscore rule is checked last.
std::expected<std::int64_t, LiteralError> referenceInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(LiteralError::kSyntax);
  const std::string_view unsignedText = s;
  unsigned base = 10;
  bool prefixed = false;
  auto is = [&](std::size_t i, char c) { return s.size() > i && (s[i] | 0x20) == c; };
  if (s[0] == '0' && s.size() >= 3 && (is(1, 'b') || is(1, 'o') || is(1, 'x'))) {
    base = is(1, 'b') ? 2 : is(1, 'o') ? 8 : 16;
    prefixed = true;
    s.remove_prefix(2);
  } else if (s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  unsigned __int128 n = 0;
  bool underscore = false;
  for (char c : s) {
    if (c == '_') {
      underscore = true;
      continue;
    }
    const char l = static_cast<char>(c | 0x20);
    unsigned d = 99;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    if (l >= 'a' && l <= 'z') d = static_cast<unsigned>(l - 'a' + 10);
    if (d >= base) return std::unexpected(LiteralError::kSyntax);
    n = n * base + d;
    if (n > UINT64_MAX) return std::unexpected(LiteralError::kRange);
  }
  if (underscore) {
    // Every underscore sits between two digits, or right after the prefix and before a digit.
    const std::string_view body = prefixed ? unsignedText.substr(2) : unsignedText;
    auto digit = [&](char c) {
      const char l = static_cast<char>(c | 0x20);
      return (c >= '0' && c <= '9') || (base == 16 && l >= 'a' && l <= 'f');
    };
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '_') continue;
      const bool before = i > 0 ? digit(body[i - 1]) : prefixed;
      const bool after = i + 1 < body.size() && digit(body[i + 1]);
      if (!before || !after) return std::unexpected(LiteralError::kSyntax);
    }
  }
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (negative ? n > limit : n >= limit) return std::unexpected(LiteralError::kRange);
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(n))
                  : static_cast<std::int64_t>(n);
}

void checkLiterals(std::string_view s) {
  const auto got = norvo::cli::parseIntLiteral(s);
  const auto want = referenceInt(s);
  FUZZ_CHECK(got == want);
  // Plain decimal numbers: the standard library's reading as a second opinion.
  const std::string_view digits = s.starts_with('-') || s.starts_with('+') ? s.substr(1) : s;
  if (!digits.empty() && digits[0] >= '1' && digits[0] <= '9' &&
      digits.find_first_not_of("0123456789") == std::string_view::npos && !s.starts_with('+')) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    FUZZ_CHECK(ec == std::errc() ? got == v : !got && got.error() == LiteralError::kRange);
  }

  const auto on = norvo::cli::parseBoolLiteral(s);
  bool yes = false, no = false;
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) yes = yes || s == t;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) no = no || s == f;
  FUZZ_CHECK(on.has_value() == (yes || no));
  if (on) FUZZ_CHECK(*on == yes);
}

// The input split at NUL bytes is a command line for a command with a repeatable --slot.
void checkSlotFlags(std::string_view input) {
  std::vector<std::string> words;
  for (std::size_t start = 0;;) {
    const std::size_t nul = input.find('\0', start);
    words.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  norvo::cli::Command command;
  command.use = "run";
  command.flags = {{.name = "slot", .type = norvo::cli::FlagType::kStringList},
                   {.name = "port", .type = norvo::cli::FlagType::kInt, .defaultValue = "18081"},
                   {.name = "verbose", .type = norvo::cli::FlagType::kBool}};
  std::ostringstream out, err;
  auto line = norvo::cli::Parser::parse(command, words, command, out, err);
  if (!line) return;
  const std::vector<std::string>& values = line->invocation.list("slot");
  auto slots = norvo::dispatcher::parseSlotFlags(values);
  std::size_t bad = 0;
  while (bad < values.size()) {
    const std::size_t eq = values[bad].find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == values[bad].size()) break;
    ++bad;
  }
  FUZZ_CHECK(slots.has_value() == (bad == values.size()));
  if (!slots) {
    FUZZ_CHECK(slots.error().text() ==
               "invalid --slot " + norvo::quote(values[bad]) + ": expected name=URL");
    return;
  }
  FUZZ_CHECK(slots->size() == values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const norvo::dispatcher::SlotConfig& slot = (*slots)[i];
    FUZZ_CHECK(!slot.Name.empty() && !slot.URL.empty());
    FUZZ_CHECK(slot.Name.find('=') == std::string::npos);
    FUZZ_CHECK(slot.Name + "=" + slot.URL == values[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkLiterals(input);
  checkSlotFlags(input);
  return 0;
}
