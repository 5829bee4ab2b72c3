#include "src/common/json/json_compact_write.h"

#include <cstdint>
#include <cstring>

#include "src/common/json/html_safe.h"
#include "src/common/json/json_block.h"

namespace norvo {

namespace {

// An output buffer that refuses to be overrun.
class BoundedOutput {
 public:
  BoundedOutput(char* out, std::size_t size) : pos_(out), end_(out + size) {}

  // Copies a run of a block. Runs are short, and a call to memcpy costs more than they do: where
  // there is room, whole 32-byte pieces are copied and the position moves by n (the bytes
  // beyond are overwritten by what follows, or are never part of the result). The block's slack
  // makes the source readable that far.
  bool run(const char* bytes, std::size_t n) {
    const auto room = static_cast<std::size_t>(end_ - pos_);
    if (room >= n + kJsonBlockSlack) {
      for (std::size_t k = 0; k < n; k += kJsonBlockSlack) {
        std::memcpy(pos_ + k, bytes + k, kJsonBlockSlack);
      }
    } else if (n <= room) {
      std::memcpy(pos_, bytes, n);
    } else {
      return false;
    }
    pos_ += n;
    return true;
  }
  bool put(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(end_ - pos_)) return false;
    std::memcpy(pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
    return true;
  }
  bool full() const { return pos_ == end_; }

 private:
  char* pos_;
  char* const end_;
};

}  // namespace

// Per block, the bytes to leave out (white space outside strings, and the padding past the
// text) and the bytes to escape (<, >, &, U+2028, U+2029 inside strings) are masks; everything
// between them is copied as a run.
bool writeCompactedJson(std::string_view text, char* out, std::size_t size) {
  BoundedOutput output(out, size);
  JsonBlockReader reader(text.data(), text.size());
  JsonStringTracker strings;
  std::size_t carried = 0;  // bytes of a separator escaped in the previous block
  while (const char* block = reader.next()) {
    const JsonBlockBytes b = classifyJsonBlock(block);
    const JsonStringTracker::Strings s = strings.next(b.quote, b.backslash);
    const std::uint64_t valid = reader.validMask();
    const std::uint64_t drop = (b.space & ~s.inside) | ~valid;
    std::size_t pos = carried;
    carried = 0;
    std::uint64_t events = (drop | ((b.html | b.e2) & s.inside)) & (~std::uint64_t{0} << pos);
    while (events != 0) {
      const auto i = static_cast<std::size_t>(__builtin_ctzll(events));
      if (!output.run(block + pos, i - pos)) return false;
      pos = i;
      if ((drop >> i) & 1) {
        const std::uint64_t kept = ~drop & (~std::uint64_t{0} << i);
        if (kept == 0) {
          pos = kJsonBlockSize;
          break;
        }
        pos = static_cast<std::size_t>(__builtin_ctzll(kept));
        events &= ~std::uint64_t{0} << pos;
        continue;
      }
      events &= events - 1;
      const auto lead = static_cast<unsigned char>(block[i]);
      if (lead != kSeparatorLeadByte) {
        if (!output.put(htmlSafeEscape(lead))) return false;
        pos = i + 1;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; any other 0xE2 is copied with the run.
      const std::size_t at = reader.offset() + i;
      if (text.size() - at >= 3 && text[at + 1] == '\x80' &&
          (text[at + 2] == '\xa8' || text[at + 2] == '\xa9')) {
        if (!output.put(htmlSafeEscape(text[at + 2] == '\xa8' ? U'\u2028' : U'\u2029'))) {
          return false;
        }
        pos = i + 3;
        if (pos > kJsonBlockSize) {
          carried = pos - kJsonBlockSize;
          pos = kJsonBlockSize;
        }
      }
    }
    if (!output.run(block + pos, kJsonBlockSize - pos)) return false;
  }
  return output.full();
}

}  // namespace norvo
