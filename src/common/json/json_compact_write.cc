#include "src/common/json/json_compact_write.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "src/common/json/html_safe.h"
#include "src/common/json/json_block.h"
#include "src/common/json/json_compact_grammar.h"

namespace norvo {

namespace {

// An output buffer that refuses to be overrun.
class BoundedOutput {
 public:
  BoundedOutput(char* out, std::size_t size) : begin_(out), pos_(out), end_(out + size) {}

  std::size_t room() const { return static_cast<std::size_t>(end_ - pos_); }

  // Copies a run of at most a block, as a whole block's width (a call to memcpy for each of the
  // short runs of a pretty-printed text costs more than they do); the position moves by n and
  // the bytes beyond are overwritten by what follows, or are never part of the result. The
  // block's slack makes the source readable that far; the caller has checked that
  // kJsonBlockSize bytes of room are left at every run (see wideRoom()).
  void wideRun(const char* bytes, std::size_t n) {
    std::memcpy(pos_, bytes, kJsonBlockSize);
    pos_ += n;
  }
  // Room for the runs of one block written with wideRun: their total, at most a block, and the
  // width of the last; and six more bytes for each of the block's `escapes` bytes to escape.
  bool wideRoom(std::size_t escapes = 0) const {
    return room() >= 2 * kJsonBlockSize + 6 * escapes;
  }

  // A six-byte escape, where wideRoom said there is room for it.
  void putEscape(std::string_view escape) {
    std::memcpy(pos_, escape.data(), 6);
    pos_ += 6;
  }
  bool put(std::string_view bytes) {
    if (bytes.size() > room()) return false;
    std::memcpy(pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
    return true;
  }
  // Where the next byte goes, for a block written whole; advance then says how many of its
  // bytes count. The same room rule as for wideRun holds.
  char* cursor() const { return pos_; }
  void advance(std::size_t n) { pos_ += n; }
  bool full() const { return pos_ == end_; }
  std::size_t written() const { return static_cast<std::size_t>(pos_ - begin_); }

 private:
  char* const begin_;
  char* pos_;
  char* const end_;
};

// The kept bytes of a block, or of the part of one between two escapes, as runs between the
// bytes left out. Always inlined: it runs once per block, in more than one pass.
[[gnu::always_inline]] inline void writeRuns(const char* block, std::uint64_t keep,
                                             BoundedOutput& output) {
  std::uint64_t starts = keep & ~(keep << 1);  // the first byte of each run
  std::uint64_t ends = keep & ~(keep >> 1);    // the last byte of each run
  while (starts != 0) {
    const auto first = static_cast<std::size_t>(__builtin_ctzll(starts));
    const auto last = static_cast<std::size_t>(__builtin_ctzll(ends));
    output.wideRun(block + first, last - first + 1);
    starts &= starts - 1;
    ends &= ends - 1;
  }
}

// A block the slow way, byte runs checked one by one: blocks with escapes, and the last few
// blocks of the output. Returns the bytes of a separator escaped here that belong to the next
// block, or nullopt when the output is full.
std::optional<std::size_t> writeEscapedBlock(std::string_view text, std::size_t offset,
                                             const char* block, std::uint64_t drop,
                                             std::uint64_t escape, std::size_t pos,
                                             BoundedOutput& output) {
  auto run = [&](std::size_t from, std::size_t to) {
    return output.put(std::string_view(block + from, to - from));
  };
  std::uint64_t events = (drop | escape) & (~std::uint64_t{0} << pos);
  while (events != 0) {
    const auto i = static_cast<std::size_t>(__builtin_ctzll(events));
    if (!run(pos, i)) return std::nullopt;
    pos = i;
    if ((drop >> i) & 1) {
      const std::uint64_t kept = ~drop & (~std::uint64_t{0} << i);
      if (kept == 0) return 0;
      pos = static_cast<std::size_t>(__builtin_ctzll(kept));
      events &= ~std::uint64_t{0} << pos;
      continue;
    }
    events &= events - 1;
    const auto lead = static_cast<unsigned char>(block[i]);
    if (lead != kSeparatorLeadByte) {
      if (!output.put(htmlSafeEscape(lead))) return std::nullopt;
      pos = i + 1;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; any other 0xE2 is copied with the run.
    const std::size_t at = offset + i;
    if (text.size() - at >= 3 && text[at + 1] == '\x80' &&
        (text[at + 2] == '\xa8' || text[at + 2] == '\xa9')) {
      if (!output.put(htmlSafeEscape(text[at + 2] == '\xa8' ? U'\u2028' : U'\u2029'))) {
        return std::nullopt;
      }
      pos = i + 3;
      if (pos > kJsonBlockSize) return pos - kJsonBlockSize;
    }
  }
  if (!run(pos, kJsonBlockSize)) return std::nullopt;
  return 0;
}

// How a block is read and its kept bytes written, in each form of json_block.h.
struct BaselineForm {
  static JsonBlockBytes classify(const char* block) { return classifyJsonBlock(block); }
  static void writeKept(const char* block, std::uint64_t keep, BoundedOutput& output) {
    writeRuns(block, keep, output);
  }
};

#if NORVO_JSON_WIDE_FORMS
struct Avx2Form {
  NORVO_JSON_AVX2_TARGET static JsonBlockBytes classify(const char* block) {
    return classifyJsonBlockAvx2(block);
  }
  NORVO_JSON_AVX2_TARGET static void writeKept(const char* block, std::uint64_t keep,
                                               BoundedOutput& output) {
    writeRuns(block, keep, output);
  }
};

struct Avx512Form {
  NORVO_JSON_AVX512_TARGET static JsonBlockBytes classify(const char* block) {
    return classifyJsonBlockAvx512(block);
  }
  // The kept bytes pressed together and stored whole in one step, instead of run by run.
  NORVO_JSON_AVX512_TARGET static void writeKept(const char* block, std::uint64_t keep,
                                                 BoundedOutput& output) {
    _mm512_storeu_si512(output.cursor(),
                        _mm512_maskz_compress_epi8(keep, _mm512_loadu_si512(block)));
    output.advance(static_cast<std::size_t>(_mm_popcnt_u64(keep)));
  }
};
#endif

// The bits from `from` up to but not including `to`, both at most a block.
inline std::uint64_t bitsBetween(std::size_t from, std::size_t to) {
  const std::uint64_t below =
      to >= kJsonBlockSize ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
  return below & (~std::uint64_t{0} << from);
}

// A block with bytes to escape, where the output has room for the block and six bytes per
// escape (wideRoom): the kept bytes between the escapes go in the form's wide steps, and only
// the escapes one by one. The block's first `from` bytes were written with the previous block
// (the end of a separator). Returns the bytes of a separator escaped here that belong to the
// next block.
template <typename Form>
[[gnu::always_inline]] inline std::size_t writeEscapesWide(std::string_view text,
                                                           std::size_t offset, const char* block,
                                                           std::uint64_t keep,
                                                           std::uint64_t escape, std::size_t from,
                                                           BoundedOutput& output) {
  for (std::uint64_t e = escape & (~std::uint64_t{0} << from); e != 0; e &= e - 1) {
    const auto i = static_cast<std::size_t>(__builtin_ctzll(e));
    if (i < from) continue;  // inside a separator just escaped
    const auto lead = static_cast<unsigned char>(block[i]);
    std::string_view escaped;
    std::size_t width = 1;
    if (lead != kSeparatorLeadByte) {
      escaped = htmlSafeEscape(lead);
    } else {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; any other 0xE2 is kept with the run.
      const std::size_t at = offset + i;
      if (text.size() - at < 3 || text[at + 1] != '\x80' ||
          (text[at + 2] != '\xa8' && text[at + 2] != '\xa9')) {
        continue;
      }
      escaped = htmlSafeEscape(text[at + 2] == '\xa8' ? U'\u2028' : U'\u2029');
      width = 3;
    }
    if (const std::uint64_t run = keep & bitsBetween(from, i); run != 0) {
      Form::writeKept(block, run, output);
    }
    output.putEscape(escaped);
    from = i + width;
  }
  if (from >= kJsonBlockSize) return from - kJsonBlockSize;
  if (const std::uint64_t run = keep & bitsBetween(from, kJsonBlockSize); run != 0) {
    Form::writeKept(block, run, output);
  }
  return 0;
}

// Per block, the bytes to leave out (white space outside strings, and the padding past the
// text) and the bytes to escape (<, >, &, U+2028, U+2029 inside strings) are masks; everything
// between them is copied as runs. With kCheck the grammar is checked in the same walk, so a text
// is read once whether or not it turns out to be JSON. Returns false when the output is full,
// or (with kCheck) when the text is not one JSON value, as *json then says.
//
// Always inlined into the function of each form below, so that the form's wide instructions,
// which may only be inlined into a function compiled for them, are inlined there.
template <bool kCheck, typename Form>
[[gnu::always_inline]] inline bool compactBlocks(std::string_view text, BoundedOutput& output,
                                                 bool* json) {
  JsonBlockReader reader(text.data(), text.size());
  JsonStringTracker strings;
  [[maybe_unused]] JsonCompactGrammar grammar(text);
  std::size_t carried = 0;  // bytes of a separator escaped in the previous block
  while (const char* block = reader.next()) {
    // Each body is an allocation of its own, a few pages long, so the processor's own prefetch
    // starts late on each; asking sixteen blocks ahead saves about a tenth (never faults).
    __builtin_prefetch(block + 16 * kJsonBlockSize);
    const JsonBlockBytes b = Form::classify(block);
    const JsonStringTracker::Strings s = strings.next(b.quote, b.backslash);
    if constexpr (kCheck) {
      if (!grammar.block(reader.offset(), reader.validMask(), b, s)) {
        *json = false;
        return false;
      }
    }
    const std::uint64_t drop = (b.space & ~s.inside) | ~reader.validMask();
    const std::uint64_t escape = (b.html | b.e2) & s.inside;
    if (escape == 0 && carried == 0 && output.wideRoom()) {
      Form::writeKept(block, ~drop, output);
      continue;
    }
    if (output.wideRoom(countJsonBlockBits(escape))) {
      carried = writeEscapesWide<Form>(text, reader.offset(), block, ~drop, escape, carried,
                                       output);
      continue;
    }
    const std::optional<std::size_t> next =
        writeEscapedBlock(text, reader.offset(), block, drop, escape, carried, output);
    if (!next) return false;
    carried = *next;
  }
  if constexpr (kCheck) {
    if (!grammar.complete(strings)) {
      *json = false;
      return false;
    }
  }
  return true;
}

bool checkAndWriteBaseline(std::string_view text, BoundedOutput& output, bool* json) {
  return compactBlocks<true, BaselineForm>(text, output, json);
}

#if NORVO_JSON_WIDE_FORMS
NORVO_JSON_AVX2_TARGET bool checkAndWriteAvx2(std::string_view text, BoundedOutput& output,
                                              bool* json) {
  return compactBlocks<true, Avx2Form>(text, output, json);
}

NORVO_JSON_AVX512_TARGET bool checkAndWriteAvx512(std::string_view text, BoundedOutput& output,
                                                  bool* json) {
  return compactBlocks<true, Avx512Form>(text, output, json);
}
#endif

}  // namespace

bool writeCompactedJson(std::string_view text, char* out, std::size_t size) {
  BoundedOutput output(out, size);
  return compactBlocks<false, BaselineForm>(text, output, nullptr) && output.full();
}

CompactedInto compactJsonInto(std::string_view text, char* out, std::size_t room) {
  return json_compact_detail::compactJsonIntoAs(jsonBlockWidestForm(), text, out, room);
}

namespace json_compact_detail {

CompactedInto compactJsonIntoAs(JsonBlockForm form, std::string_view text, char* out,
                                std::size_t room) {
  BoundedOutput output(out, room);
  bool json = true;
  bool done = false;
  switch (form) {
#if NORVO_JSON_WIDE_FORMS
    case JsonBlockForm::kAvx512:
      done = checkAndWriteAvx512(text, output, &json);
      break;
    case JsonBlockForm::kAvx2:
      done = checkAndWriteAvx2(text, output, &json);
      break;
#endif
    default:
      done = checkAndWriteBaseline(text, output, &json);
      break;
  }
  if (done) return {CompactedInto::Outcome::kWritten, output.written()};
  return {json ? CompactedInto::Outcome::kNoRoom : CompactedInto::Outcome::kNotJson, 0};
}

}  // namespace json_compact_detail

}  // namespace norvo
