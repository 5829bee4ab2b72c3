#include "src/common/json/json_block.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvo {
namespace {

TEST(JsonBlockTest, VectorClassesMatchTheTableOnEveryByte) {
  std::mt19937 random(7);
  std::string block(kJsonBlockSize, '\0');
  // Every byte value at every position of the four vector lanes, then random blocks.
  for (int round = 0; round < 256 + 2000; ++round) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<char>(round < 256 ? (round + i) % 256 : random() % 256);
    }
    SCOPED_TRACE(round);
    const JsonBlockBytes want = classifyJsonBlockPortable(block.data());
    std::vector<JsonBlockBytes> forms = {classifyJsonBlock(block.data())};
#if NORVO_JSON_WIDE_FORMS
    if (jsonBlockWidestForm() >= JsonBlockForm::kAvx2) {
      forms.push_back(classifyJsonBlockAvx2(block.data()));
    }
    if (jsonBlockWidestForm() >= JsonBlockForm::kAvx512) {
      forms.push_back(classifyJsonBlockAvx512(block.data()));
    }
#endif
    for (const JsonBlockBytes& got : forms) {
      EXPECT_EQ(got.quote, want.quote);
      EXPECT_EQ(got.backslash, want.backslash);
      EXPECT_EQ(got.space, want.space);
      EXPECT_EQ(got.structural, want.structural);
      EXPECT_EQ(got.html, want.html);
      EXPECT_EQ(got.e2, want.e2);
      EXPECT_EQ(got.control, want.control);
    }
  }
  std::string named("\"\\ \t\n\r{}[]:,<>&\xe2\x01\x1f\x20\x7f\x80\xff");
  named.resize(kJsonBlockSize, 'a');
  const JsonBlockBytes b = classifyJsonBlockPortable(named.data());
  EXPECT_EQ(b.quote, 0x1u);
  EXPECT_EQ(b.backslash, 0x2u);
  EXPECT_EQ(b.space, 0x4003cu);  // the four, and 0x20 at 18
  EXPECT_EQ(b.structural, 0xfc0u);
  EXPECT_EQ(b.html, 0x7000u);
  EXPECT_EQ(b.e2, 0x8000u);
  EXPECT_EQ(b.control, 0x30038u);  // \t \n \r, 0x01, 0x1f
}

TEST(JsonBlockTest, ReaderPadsTheLastBlocksWithSpaces) {
  for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 95u, 96u, 97u, 200u}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    JsonBlockReader reader(text.data(), text.size());
    std::string seen;
    while (const char* block = reader.next()) {
      EXPECT_EQ(reader.offset(), seen.size());
      const std::string whole(block, kJsonBlockSize + kJsonBlockSlack);
      const std::size_t n = reader.valid();
      EXPECT_EQ(reader.validMask(), n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1);
      // Past the text, only padding.
      if (reader.offset() + kJsonBlockSize + kJsonBlockSlack > size) {
        EXPECT_EQ(whole.substr(size - reader.offset()),
                  std::string(whole.size() - (size - reader.offset()), ' '));
      }
      seen += whole.substr(0, n);
    }
    EXPECT_EQ(seen, text);
  }
}

// The string masks against a walk byte by byte, on texts of quotes, backslashes and letters
// long enough to cross several blocks.
TEST(JsonBlockTest, TrackerFollowsStringsAcrossBlocks) {
  std::mt19937 random(11);
  const char alphabet[] = {'"', '\\', 'a', 'b', '\\', '"'};
  for (int round = 0; round < 3000; ++round) {
    std::string text(3 * kJsonBlockSize, ' ');
    for (char& c : text) c = alphabet[random() % sizeof alphabet];
    SCOPED_TRACE(text);
    // The reference: a backslash that is not itself escaped takes the next byte with it.
    std::vector<bool> escaped(text.size()), quote(text.size()), inside(text.size());
    bool in = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && !escaped[i] && i + 1 < text.size()) {
        escaped[i + 1] = true;
      }
      if (text[i] == '"' && !escaped[i]) {
        quote[i] = true;
        in = !in;
        inside[i] = in;
      } else {
        inside[i] = in;
      }
    }
    JsonStringTracker tracker;
    for (std::size_t block = 0; block < 3; ++block) {
      const std::size_t base = block * kJsonBlockSize;
      const JsonBlockBytes b = classifyJsonBlock(text.data() + base);
      const JsonStringTracker::Strings s = tracker.next(b.quote, b.backslash);
      for (std::size_t i = 0; i < kJsonBlockSize; ++i) {
        ASSERT_EQ((s.escaped >> i) & 1, escaped[base + i]) << base + i;
        ASSERT_EQ((s.quotes >> i) & 1, quote[base + i]) << base + i;
        ASSERT_EQ((s.inside >> i) & 1, inside[base + i]) << base + i;
      }
    }
    EXPECT_EQ(tracker.inString(), in);
    EXPECT_EQ(tracker.escapePending(), text.back() == '\\' && !escaped[text.size() - 1]);
  }
}

TEST(JsonBlockTest, CountsBits) {
  for (std::uint64_t x : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0},
                          std::uint64_t{0x8000000000000001}, std::uint64_t{0x0123456789abcdef}}) {
    EXPECT_EQ(countJsonBlockBits(x), static_cast<std::size_t>(__builtin_popcountll(x))) << x;
  }
}

}  // namespace
}  // namespace norvo
