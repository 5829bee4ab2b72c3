/*
 * Measures the compacted form in one walk over 64-byte blocks while the shared grammar checks
 * them, returning nullopt as soon as a block is refused or the text ends unfinished; the size is
 * the text's length, less white space outside strings, plus what escapes add.
 */
#include "src/common/json/json_compact_size.h"

#include <cstdint>

#include "src/common/json/json_block.h"
#include "src/common/json/json_compact_grammar.h"

namespace norvo {

std::optional<std::size_t> compactedJsonSize(std::string_view text) {
  JsonBlockReader reader(text.data(), text.size());
  JsonStringTracker strings;
  JsonCompactGrammar grammar(text);
  std::size_t dropped = 0;  // white space between tokens
  std::size_t grown = 0;    // what six-byte escapes add
  while (const char* block = reader.next()) {
    const std::size_t base = reader.offset();
    const std::uint64_t valid = reader.validMask();
    const JsonBlockBytes b = classifyJsonBlock(block);
    const JsonStringTracker::Strings s = strings.next(b.quote, b.backslash);
    if (!grammar.block(base, valid, b, s)) return std::nullopt;
    dropped += countJsonBlockBits(b.space & JsonCompactGrammar::outside(s, valid));
    if (const std::uint64_t html = b.html & s.inside & valid; html != 0) {
      // Each of these one-byte characters becomes a six-byte escape, so five bytes are added for
      // each.
      grown += 5 * countJsonBlockBits(html);
    }
    for (std::uint64_t e = b.e2 & s.inside & valid; e != 0; e &= e - 1) {
      // A separator's three bytes become six, so three are added.
      if (grammar.isSeparator(base + static_cast<std::size_t>(__builtin_ctzll(e)))) grown += 3;
    }
  }
  // Blocks alone cannot refuse a text that stops mid-value or inside a string.
  if (!grammar.complete(strings)) return std::nullopt;
  // For example, ` {"a":"<"} ` is 11 bytes: 2 spaces dropped and one "<" grown by 5 give 14.
  return text.size() - dropped + grown;
}

}  // namespace norvo
