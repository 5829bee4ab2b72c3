/*
 * Exercises the request-head parser and the body decoder. parseRequestHead takes the buffered
 * bytes and a head-size limit and returns an outcome (complete, incomplete, or reject with a
 * status), the bytes consumed up to and including the blank line, and the head with its framing,
 * length, keep-alive and expect-continue decisions. findHeadEnd and skipEmptyLines find where a
 * head ends and where the next one begins. A BodyDecoder is built from the head's framing and
 * length and is fed the bytes after the head. It keeps at most a limit of body and counts the rest
 * as dropped.
 */
#include "src/common/http/http_request_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

namespace norvo::http {
namespace {

using Outcome = HeadParse::Outcome;

TEST(RequestHeadTest, AcceptsWellFormedHeads) {
  HeadParse p = parseRequestHead(
      "\r\nPOST /x?y HTTP/1.1\r\nHost: t\r\nX-A:  padded \t\r\nContent-Length: 5\r\n\r\nhello",
      1024);
  ASSERT_EQ(p.outcome, Outcome::kComplete);
  // The consumed count includes the leading "\r\n" and stops right after the blank line, so the 5
  // body bytes "hello" stay unconsumed for the body decoder.
  EXPECT_EQ(p.consumed, std::string("\r\nPOST /x?y HTTP/1.1\r\nHost: t\r\nX-A:  padded \t\r\n"
                                    "Content-Length: 5\r\n\r\n")
                            .size());
  EXPECT_EQ(p.head.method, "POST");
  EXPECT_EQ(p.head.target, "/x?y");
  EXPECT_EQ(p.head.minorVersion, 1);
  // Headers keep their order and spelling, and the value "  padded \t" is trimmed of spaces and
  // the tab on both sides.
  EXPECT_EQ(p.head.headers,
            (Headers{{"Host", "t"}, {"X-A", "padded"}, {"Content-Length", "5"}}));
  EXPECT_EQ(p.head.framing, BodyFraming::kLength);
  EXPECT_EQ(p.head.contentLength, 5u);
  EXPECT_TRUE(p.head.keepAlive);
}

TEST(RequestHeadTest, DecidesFramingKeepAliveAndExpect) {
  struct Case {
    const char* name;
    std::string head;
    BodyFraming framing;
    bool keepAlive;
    bool expectContinue;
  } cases[] = {
      {"no body", "GET / HTTP/1.1\r\n\r\n", BodyFraming::kNone, true, false},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", BodyFraming::kChunked,
       true, false},
      {"close", "GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", BodyFraming::kNone,
       false, false},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", BodyFraming::kNone, false, false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", BodyFraming::kNone,
       true, false},
      {"later 1.x as 1.1", "GET / HTTP/1.7\r\n\r\n", BodyFraming::kNone, true, false},
      {"expect", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
       BodyFraming::kLength, true, true},
      {"expect ignored on 1.0", "POST / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n",
       BodyFraming::kNone, false, false},
  };
  // Transfer-Encoding matches "Chunked" whatever its case, and "close" anywhere in a Connection
  // list ends keep-alive. A 1.x minor version above 1 is treated as 1.1. Expect counts only on
  // 1.1, so the 1.0 case shows no expect and, lacking a length, no body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadParse p = parseRequestHead(c.head, 1024);
    ASSERT_EQ(p.outcome, Outcome::kComplete);
    EXPECT_EQ(p.head.framing, c.framing);
    EXPECT_EQ(p.head.keepAlive, c.keepAlive);
    EXPECT_EQ(p.head.expectContinue, c.expectContinue);
  }
}

TEST(RequestHeadTest, RefusesWhatServersMightReadDifferently) {
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"obs-fold", "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n", 400},
      {"obs-fold with a tab", "GET / HTTP/1.1\r\nX-A: one\r\n\ttwo\r\n\r\n", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", 400},
      {"length list", "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\n", 400},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n", 400},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"gzip coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"empty field beside chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: \r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : t\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"control in value", std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28), 400},
      {"bare line feed", "GET / HTTP/1.1\nHost: t\r\n\r\n", 400},
      {"bare line feeds only", "GET / HTTP/1.1\n\n", 400},
      {"two blanks in the request line", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"bad version", "GET / HTTQ/1.1\r\n\r\n", 400},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505},
      {"too long", "GET / HTTP/1.1\r\nX-A: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"too long and unfinished", "GET / HTTP/1.1\r\nX-A: " + std::string(2000, 'a'), 431},
  };
  // Each case must be rejected, not left incomplete: 400 for bad syntax or for framing that could
  // be read two ways, 505 for versions outside 1.x, and 431 once the head passes 1024 bytes, even
  // before its end arrives. The control-in-value string is built with an explicit length of 28 so
  // that its NUL byte is kept rather than ending the literal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadParse p = parseRequestHead(c.head, 1024);
    ASSERT_EQ(p.outcome, Outcome::kReject);
    EXPECT_EQ(p.status, c.status);
  }
  // Under the limit and missing only the blank line, the same kind of head is incomplete rather
  // than rejected.
  EXPECT_EQ(parseRequestHead("GET / HTTP/1.1\r\nHost: t\r\n", 1024).outcome, Outcome::kIncomplete);
}

TEST(RequestHeadTest, FindsTheEndOfTheHeadFromWhereItLastLooked) {
  std::string head = "GET / HTTP/1.1\r\nHost: t\r\n\r\nrest";
  // The head is 27 bytes: a 16-byte request line, a 9-byte Host line, then "\r\n". The terminator
  // "\r\n\r\n" therefore begins at 23 and ends at 27, and every resume point from 0 through 21
  // must still find it.
  for (std::size_t from = 0; from + 4 <= 25; ++from) {
    EXPECT_EQ(findHeadEnd(head, from), 27u) << "from " << from;
  }
  // Three of the four terminator bytes are not enough to end the head.
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\nHost: t\r\n\r"), std::string::npos);
  // "\r\n", "\n" and "\r\n" make 2 + 1 + 2 = 5 bytes skipped, leaving the index of "GET"; a bare
  // line feed counts as an empty line here.
  EXPECT_EQ(skipEmptyLines("\r\n\n\r\nGET"), 5u);
}

// Feeds a body in every possible split and checks each gives the same result.
void expectBody(BodyFraming framing, std::uint64_t length, const std::string& wire,
                BodyDecoder::State state, const std::string& body, std::size_t consumed) {
  // Each split feeds the prefix first, then, if more is needed, everything from the last consumed
  // byte. Bytes the first call left unconsumed are offered again, as a caller keeping leftovers
  // would do. Body and consumed count are compared only when the result is not malformed.
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    BodyDecoder d(framing, length);
    std::size_t used = d.feed(std::string_view(wire).substr(0, split));
    if (d.state() == BodyDecoder::State::kNeedMore) used += d.feed(std::string_view(wire).substr(used));
    EXPECT_EQ(d.state(), state);
    if (state != BodyDecoder::State::kMalformed) {
      EXPECT_EQ(d.body(), body);
      EXPECT_EQ(used, consumed);
    }
  }
}

TEST(BodyDecoderTest, DecodesLengthAndChunkedBodiesHoweverTheyArrive) {
  using S = BodyDecoder::State;
  // A length of 5 over "helloGET" takes 5 bytes and leaves "GET" for the next request.
  expectBody(BodyFraming::kLength, 5, "helloGET", S::kDone, "hello", 5);
  // With only 3 of the 5 bytes, the decoder waits, and the body holds what came.
  expectBody(BodyFraming::kLength, 5, "hel", S::kNeedMore, "hel", 3);
  // 32 = "5\r\n" 3 + "hello\r\n" 7 + "6;ext=1\r\n" 9 + " world\r\n" 8 + "0\r\n" 3 + "\r\n" 2. The
  // chunk extension is skipped and "NEXT" is left over.
  expectBody(BodyFraming::kChunked, 0, "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\nNEXT",
             S::kDone, "hello world", 32);
  // Hex A is 10, and 34 = 3 + 12 + 3 + 14 for the trailer line + 2; the trailer stays out of the
  // body.
  expectBody(BodyFraming::kChunked, 0, "A\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n", S::kDone,
             "0123456789", 34);
  // The 6 consumed bytes are the 3-byte size line plus the 3 data bytes that arrived.
  expectBody(BodyFraming::kChunked, 0, "5\r\nhel", S::kNeedMore, "hel", 6);
  const char* malformed[] = {
      "zz\r\nab",                      // no size
      "-1\r\n",                        // signed
      "0x5\r\nhello\r\n0\r\n\r\n",     // no prefix
      "5 5\r\nhello\r\n0\r\n\r\n",     // junk after the size
      "2\r\nabcd\r\n0\r\n\r\n",        // data longer than its size
      "5\nhello\r\n0\r\n\r\n",         // bare line feed
      "11111111111111111\r\n",         // more than 64 bits
  };
  for (const char* wire : malformed) {
    SCOPED_TRACE(wire);
    // An empty body and 0 consumed are passed only to fill the arguments; expectBody does not
    // check them for malformed input.
    expectBody(BodyFraming::kChunked, 0, wire, S::kMalformed, "", 0);
  }
}

TEST(BodyDecoderTest, KeepsAtMostTheLimitAndCountsTheRest) {
  // With a keep limit of 4, the 6 data bytes "abc" and "def" give "abcd" kept and 2 dropped.
  // Decoding still reaches the end of the chunks, so the following bytes stay in step.
  BodyDecoder d(BodyFraming::kChunked, 0, 4);
  d.feed("3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n");
  EXPECT_EQ(d.state(), BodyDecoder::State::kDone);
  EXPECT_EQ(d.body(), "abcd");
  EXPECT_EQ(d.dropped(), 2u);
}

// Bytes a connection writes into the body itself count as fed ones: the room offered stops at
// the announced end and at the limit (past it, feed() counts what is dropped), and a reused
// buffer brings its room but none of its bytes.
TEST(BodyDecoderTest, DirectRoomStopsAtTheEndAndTheLimit) {
  struct Case {
    BodyFraming framing;
    std::uint64_t length;
    std::size_t keep;
    std::size_t room;
  } cases[] = {
      {BodyFraming::kLength, 10, 100, 10},
      {BodyFraming::kLength, 10, 4, 4},
      {BodyFraming::kLength, 0, 100, 0},
      {BodyFraming::kChunked, 0, 100, 0},
      {BodyFraming::kNone, 0, 100, 0},
  };
  // Room is the smaller of the bytes still announced and the keep limit left: 10 and 100 give 10,
  // and 10 and 4 give 4. A zero length, chunked framing or no framing offers none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    EXPECT_EQ(BodyDecoder(c.framing, c.length, c.keep).directRoom(), c.room);
  }

  std::string old(5000, 'o');
  const std::size_t oldRoom = old.capacity();
  // A moved-in 5000-byte buffer comes back empty but keeps its capacity for reuse.
  BodyDecoder d(BodyFraming::kLength, 6, 4, std::move(old));
  EXPECT_EQ(d.body(), "");
  EXPECT_GE(d.body().capacity(), oldRoom);
  d.body() += "abc";
  d.received(3);
  // After 3 bytes are written directly and reported with received(3), room is min(6 - 3, 4 - 3) =
  // 1.
  EXPECT_EQ(d.directRoom(), 1u);
  d.body() += "d";
  d.received(1);
  EXPECT_EQ(d.directRoom(), 0u);  // the limit: the rest goes through feed(), dropped
  EXPECT_EQ(d.state(), BodyDecoder::State::kNeedMore);
  // The 2 bytes still announced are consumed and dropped, and "XX" is left unconsumed.
  EXPECT_EQ(d.feed("efXX"), 2u);
  EXPECT_EQ(d.state(), BodyDecoder::State::kDone);
  EXPECT_EQ(d.body(), "abcd");
  EXPECT_EQ(d.dropped(), 2u);
}

// Memory follows what arrived, not what was announced: a small reserve up front, then growth
// as bytes come.
TEST(BodyDecoderTest, ReservesFromTheAnnouncedLengthOnlyUpTo64KiB) {
  constexpr std::size_t kCap = 64 * 1024;
  struct Case {
    std::uint64_t announced;
    std::size_t keep;
    std::size_t atMost;
  } cases[] = {
      {100, std::numeric_limits<std::size_t>::max(), kCap},
      {std::uint64_t{1} << 40, std::numeric_limits<std::size_t>::max(), kCap},
      {10 * 1024 * 1024, 1000, kCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    BodyDecoder d(BodyFraming::kLength, c.announced, c.keep);
    EXPECT_LE(d.body().capacity(), c.atMost);
    // The reserve is at least the smallest of the announced length, the keep limit and 64 KiB:
    // 100, 65536 and 1000 for the three cases. It is never above 64 KiB, even after 10 more bytes.
    EXPECT_GE(d.body().capacity(), std::min<std::uint64_t>({c.announced, c.keep, kCap}));
    d.feed(std::string(10, 'x'));
    EXPECT_LE(d.body().capacity(), c.atMost);
  }
  // Past the reserve the body grows with what arrives, not towards the announcement.
  BodyDecoder d(BodyFraming::kLength, std::uint64_t{1} << 40);
  std::string chunk(kCap, 'y');
  for (int i = 0; i < 3; ++i) d.feed(chunk);
  EXPECT_EQ(d.body().size(), 3 * kCap);
  // Three 64 KiB feeds give 192 KiB of body, and capacity stays within 512 KiB although 1 TiB was
  // announced.
  EXPECT_LE(d.body().capacity(), 8 * kCap);
}

}  // namespace
}  // namespace norvo::http
