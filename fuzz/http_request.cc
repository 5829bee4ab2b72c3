// The server's reading of requests from raw bytes: the input is what a client sends on one
// connection, read as the server does, head by head and body by body (pipelined requests).
//
// Each head's outcome (complete, incomplete, or refused with its status) and every field read
// from it agree with a slow reference written here from the documented rules, under the server's
// default head limit and under a small one; the refusals that stop request smuggling (a length
// beside a transfer coding, two lengths, a coding other than a lone "chunked", obs-fold, a bare
// CR or LF) are also checked on their own. Bytes arriving one at a time, as the connection scans
// them, give the same head as all at once. No parse consumes more than it was given or more head
// than the limit allows. Bodies decode alike whether fed whole, a byte at a time or in uneven
// pieces, agree with a reference decoder working on the whole buffer, and keep to their limit.
// Input that holds no complete head is also decoded as a chunked body, so the chunk decoder
// gets fuzzed without a head in front of it.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "src/common/http/http_request_parser.h"

namespace {

using norvo::http::BodyDecoder;
using norvo::http::BodyFraming;
using norvo::http::HeadParse;
using norvo::http::Headers;
using Outcome = HeadParse::Outcome;

constexpr std::size_t kServerHeadLimit = 64 * 1024;  // the server's default
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailerBytes = 64 * 1024;
constexpr std::size_t npos = std::string_view::npos;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool tokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

bool fieldValueChars(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The non-empty trimmed elements of a comma-separated list.
std::vector<std::string_view> listItems(std::string_view value) {
  std::vector<std::string_view> items;
  for (std::string_view item : split(value, ',')) {
    if (!trim(item).empty()) items.push_back(trim(item));
  }
  return items;
}

// --- the reference head parser --------------------------------------------------------------

struct RefHead {
  Outcome outcome = Outcome::kIncomplete;
  int status = 0;
  std::size_t consumed = 0;
  std::string method, target;
  int minor = 1;
  Headers headers;
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t length = 0;
  bool keepAlive = true;
  bool expectContinue = false;
};

RefHead refused(int status) {
  RefHead r;
  r.outcome = Outcome::kReject;
  r.status = status;
  return r;
}

RefHead refParseHead(std::string_view in, std::size_t limit) {
  std::size_t skipped = 0;
  while (true) {
    if (in.substr(skipped, 1) == "\n") {
      skipped += 1;
    } else if (in.substr(skipped, 2) == "\r\n") {
      skipped += 2;
    } else {
      break;
    }
  }
  std::string_view rest = in.substr(skipped);
  // The head ends at the first line feed followed by an empty line (LF or CRLF).
  std::size_t end = npos;
  for (std::size_t i = 0; i < rest.size() && end == npos; ++i) {
    if (rest[i] != '\n') continue;
    if (rest.substr(i + 1, 1) == "\n") end = i + 2;
    else if (rest.substr(i + 1, 2) == "\r\n") end = i + 3;
  }
  if (end == npos) return rest.size() > limit ? refused(431) : RefHead{};
  if (end > limit) return refused(431);

  // Lines end in CRLF; the last one is the empty line that ends the head.
  // The request line is judged whole (400, then 505) before any header line.
  std::vector<std::string_view> lines = split(rest.substr(0, end - 1), '\n');
  if (!lines[0].ends_with('\r')) return refused(400);
  lines[0].remove_suffix(1);
  std::vector<std::string_view> words = split(lines.front(), ' ');
  if (words.size() != 3 || !isToken(words[0]) || words[1].empty()) return refused(400);
  for (char ch : words[1]) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return refused(400);
  }
  const std::string_view v = words[2];
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.size() != 8 || !v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' || !digit(v[7])) {
    return refused(400);
  }
  if (v[5] != '1') return refused(505);

  RefHead r;
  r.outcome = Outcome::kComplete;
  r.consumed = skipped + end;
  r.method = words[0];
  r.target = words[1];
  r.minor = v[7] == '0' ? 0 : 1;
  int lengths = 0;
  std::vector<std::string_view> codings;
  int codingFields = 0;
  bool close = false, keepAlive = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].ends_with('\r')) return refused(400);
    lines[i].remove_suffix(1);
  }
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return refused(400);
    const std::size_t colon = line.find(':');
    if (colon == npos) return refused(400);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (!isToken(name) || !fieldValueChars(value)) return refused(400);
    if (sameIgnoringCase(name, "content-length")) {
      ++lengths;
      if (value.empty() || value.size() > 19) return refused(400);
      for (char c : value) {
        if (!digit(c)) return refused(400);
        r.length = r.length * 10 + static_cast<std::uint64_t>(c - '0');
      }
    } else if (sameIgnoringCase(name, "transfer-encoding")) {
      ++codingFields;
      for (std::string_view c : listItems(value)) codings.push_back(c);
    } else if (sameIgnoringCase(name, "connection")) {
      for (std::string_view o : listItems(value)) {
        close = close || sameIgnoringCase(o, "close");
        keepAlive = keepAlive || sameIgnoringCase(o, "keep-alive");
      }
    } else if (sameIgnoringCase(name, "expect")) {
      for (std::string_view e : listItems(value)) {
        r.expectContinue = r.expectContinue || sameIgnoringCase(e, "100-continue");
      }
    }
    r.headers.emplace_back(std::string(name), std::string(value));
  }
  if (lines.back() != "") return refused(400);  // cannot happen: the head ends in an empty line
  if (lengths > 1) return refused(400);
  if (codingFields > 0) {
    if (lengths > 0 || r.minor == 0 || codings.size() != 1 || codingFields != 1 ||
        !sameIgnoringCase(codings[0], "chunked")) {
      return refused(400);
    }
    r.framing = BodyFraming::kChunked;
  } else if (lengths == 1) {
    r.framing = BodyFraming::kLength;
  } else {
    r.length = 0;
  }
  r.keepAlive = r.minor == 1 ? !close : keepAlive && !close;
  r.expectContinue = r.expectContinue && r.minor == 1;
  return r;
}

void checkAgainstReference(std::string_view in, std::size_t limit, const HeadParse& p) {
  const RefHead r = refParseHead(in, limit);
  FUZZ_CHECK(p.outcome == r.outcome);
  if (p.outcome == Outcome::kReject) FUZZ_CHECK(p.status == r.status);
  if (p.outcome != Outcome::kComplete) return;
  FUZZ_CHECK(p.consumed == r.consumed);
  FUZZ_CHECK(p.head.method == r.method && p.head.target == r.target);
  FUZZ_CHECK(p.head.minorVersion == r.minor);
  FUZZ_CHECK(p.head.headers == r.headers);
  FUZZ_CHECK(p.head.framing == r.framing);
  if (p.head.framing == BodyFraming::kLength) FUZZ_CHECK(p.head.contentLength == r.length);
  FUZZ_CHECK(p.head.keepAlive == r.keepAlive);
  FUZZ_CHECK(p.head.expectContinue == r.expectContinue);
}

// What a complete head must never be, said directly rather than through the reference.
void checkNoSmuggling(std::string_view in, std::size_t limit, const HeadParse& p) {
  if (p.outcome != Outcome::kComplete) return;
  FUZZ_CHECK(p.consumed <= in.size());
  const std::string_view text = in.substr(0, p.consumed);
  FUZZ_CHECK(text.ends_with("\r\n\r\n"));
  std::size_t start = norvo::http::skipEmptyLines(text);
  FUZZ_CHECK(p.consumed - start <= limit);
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '\n') FUZZ_CHECK(text[i - 1] == '\r');                      // no bare LF
    if (text[i] == '\r') FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == '\n');  // no bare CR
    if (text[i] == '\n' && i + 1 < text.size()) {
      FUZZ_CHECK(text[i + 1] != ' ' && text[i + 1] != '\t');  // no obs-fold
    }
  }
  int lengths = 0, codingFields = 0;
  for (const auto& [name, value] : p.head.headers) {
    FUZZ_CHECK(isToken(name) && fieldValueChars(value));
    if (sameIgnoringCase(name, "content-length")) ++lengths;
    if (sameIgnoringCase(name, "transfer-encoding")) {
      ++codingFields;
      const std::vector<std::string_view> codings = listItems(value);
      FUZZ_CHECK(codings.size() == 1 && sameIgnoringCase(codings[0], "chunked"));
    }
  }
  FUZZ_CHECK(lengths <= 1);
  FUZZ_CHECK(codingFields <= 1);
  FUZZ_CHECK(!(lengths == 1 && codingFields == 1));
  if (codingFields == 1) {
    FUZZ_CHECK(p.head.framing == BodyFraming::kChunked && p.head.minorVersion == 1);
  }
  if (lengths == 1) FUZZ_CHECK(p.head.framing == BodyFraming::kLength);
  if (lengths == 0 && codingFields == 0) FUZZ_CHECK(p.head.framing == BodyFraming::kNone);
}

// The head as the connection reads it when the bytes arrive one at a time: empty lines dropped
// while no request has started, the end looked for from just before the newly arrived bytes,
// and the head parsed once its end is there or the limit is passed. Returns the parse and the
// number of empty-line bytes dropped before it, or nullopt when the bytes run out first.
struct Incremental {
  HeadParse parse;
  std::size_t dropped = 0;
};
std::optional<Incremental> readHeadByteByByte(std::string_view in, std::size_t limit) {
  std::string buffer;
  std::size_t scanFrom = 0, dropped = 0;
  for (char c : in) {
    buffer.push_back(c);
    if (scanFrom == 0) {
      const std::size_t empty = norvo::http::skipEmptyLines(buffer);
      buffer.erase(0, empty);
      dropped += empty;
      if (buffer.empty()) continue;
    }
    const std::size_t end = norvo::http::findHeadEnd(buffer, scanFrom);
    if (end == npos && buffer.size() <= limit) {
      scanFrom = buffer.size() >= 2 ? buffer.size() - 2 : 0;
      continue;
    }
    std::string_view head = std::string_view(buffer).substr(0, end == npos ? buffer.size() : end);
    return Incremental{norvo::http::parseRequestHead(head, limit), dropped};
  }
  return std::nullopt;
}

void checkIncremental(std::string_view in, std::size_t limit, const HeadParse& whole) {
  std::optional<Incremental> inc = readHeadByteByByte(in, limit);
  if (!inc) {
    FUZZ_CHECK(whole.outcome == Outcome::kIncomplete);
    return;
  }
  const HeadParse& p = inc->parse;
  FUZZ_CHECK(p.outcome == whole.outcome);
  if (p.outcome == Outcome::kReject) FUZZ_CHECK(p.status == whole.status);
  if (p.outcome != Outcome::kComplete) return;
  FUZZ_CHECK(inc->dropped + p.consumed == whole.consumed);
  FUZZ_CHECK(p.head.method == whole.head.method && p.head.target == whole.head.target);
  FUZZ_CHECK(p.head.headers == whole.head.headers);
}

// --- bodies -------------------------------------------------------------------------------------

struct BodyResult {
  BodyDecoder::State state = BodyDecoder::State::kNeedMore;
  std::string body;
  std::uint64_t dropped = 0;
  std::size_t consumed = 0;
};

// Feeds in to a decoder in pieces whose sizes come from next(); stops once the decoder stops.
template <typename Next>
BodyResult decode(BodyFraming framing, std::uint64_t length, std::size_t keep,
                  std::string_view in, Next next) {
  BodyDecoder d(framing, length, keep);
  BodyResult r;
  std::size_t at = 0;
  while (at < in.size() && d.state() == BodyDecoder::State::kNeedMore) {
    const std::size_t piece = std::min(next(), in.size() - at);
    const std::size_t used = d.feed(in.substr(at, piece));
    FUZZ_CHECK(used <= piece);
    // A decoder that needs more takes everything it is given.
    if (d.state() == BodyDecoder::State::kNeedMore) FUZZ_CHECK(used == piece);
    at += used;
    if (used < piece) break;
  }
  FUZZ_CHECK(d.body().size() <= keep);
  FUZZ_CHECK(d.state() == BodyDecoder::State::kNeedMore || d.feed(in.substr(at)) == 0);
  r.state = d.state();
  r.body = d.body();
  r.dropped = d.dropped();
  r.consumed = at;
  return r;
}

// The chunked body at the start of in, decoded from the whole buffer at once.
BodyResult refChunked(std::string_view in) {
  using State = BodyDecoder::State;
  BodyResult r;
  std::size_t at = 0;
  auto done = [&](State s) {
    r.state = s;
    r.consumed = s == State::kNeedMore ? in.size() : at;
    return r;
  };
  while (true) {
    // chunk-size [BWS ; extensions] CRLF, the line at most kMaxChunkLine bytes with its CRLF
    const std::size_t lf = in.find('\n', at);
    if (lf == npos) return done(in.size() - at > kMaxChunkLine ? State::kMalformed : State::kNeedMore);
    std::string_view line = in.substr(at, lf + 1 - at);
    if (line.size() > kMaxChunkLine || !line.ends_with("\r\n")) return done(State::kMalformed);
    line.remove_suffix(2);
    std::size_t digits = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits == 0) return done(State::kMalformed);
    const std::string_view hex = line.substr(0, digits);
    const std::size_t lead = std::min(hex.find_first_not_of('0'), hex.size());
    if (digits - lead > 16) return done(State::kMalformed);  // beyond 64 bits
    const std::uint64_t size = std::stoull(std::string(hex.substr(lead).empty() ? "0" : hex.substr(lead)),
                                           nullptr, 16);
    const std::string_view ext = trim(line.substr(digits));
    if (!ext.empty() && (ext[0] != ';' || !fieldValueChars(ext))) return done(State::kMalformed);
    at = lf + 1;
    if (size == 0) break;
    if (in.size() - at < size) {
      r.body.append(in.substr(at));
      return done(State::kNeedMore);
    }
    r.body.append(in.substr(at, size));
    at += size;
    const std::string_view crlf = in.substr(at, 2);
    if (crlf != std::string_view("\r\n").substr(0, crlf.size())) return done(State::kMalformed);
    if (crlf.size() < 2) return done(State::kNeedMore);
    at += 2;
  }
  // Trailer lines, each ending in CRLF, at most kMaxTrailerBytes in all, up to an empty line.
  const std::size_t trailerStart = at;
  while (true) {
    const std::size_t lf = in.find('\n', at);
    const std::size_t stop = lf == npos ? in.size() : lf + 1;
    if (stop - trailerStart > kMaxTrailerBytes) return done(State::kMalformed);
    if (lf == npos) return done(State::kNeedMore);
    const std::string_view line = in.substr(at, stop - at);
    if (!line.ends_with("\r\n")) return done(State::kMalformed);
    at = stop;
    if (line == "\r\n") return done(State::kDone);
  }
}

std::uint64_t hashOf(std::string_view in) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : in) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// Decodes the body at the start of in every way and checks they agree; returns the bytes it
// took when it completed, else nullopt.
std::optional<std::size_t> checkBody(BodyFraming framing, std::uint64_t length, std::string_view in) {
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  const BodyResult whole = decode(framing, length, kAll, in, [] { return kAll; });
  const BodyResult bytewise = decode(framing, length, kAll, in, [] { return std::size_t{1}; });
  std::uint64_t state = hashOf(in) | 1;
  const BodyResult uneven = decode(framing, length, kAll, in, [&state] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return static_cast<std::size_t>(state % 23 + 1);
  });
  for (const BodyResult* other : {&bytewise, &uneven}) {
    FUZZ_CHECK(other->state == whole.state);
    FUZZ_CHECK(other->body == whole.body);
    if (whole.state == BodyDecoder::State::kDone) FUZZ_CHECK(other->consumed == whole.consumed);
  }
  FUZZ_CHECK(whole.dropped == 0);
  FUZZ_CHECK(whole.consumed <= in.size());

  if (framing == BodyFraming::kChunked) {
    const BodyResult ref = refChunked(in);
    FUZZ_CHECK(whole.state == ref.state);
    FUZZ_CHECK(whole.body == ref.body || whole.state == BodyDecoder::State::kMalformed);
    if (ref.state == BodyDecoder::State::kDone) FUZZ_CHECK(whole.consumed == ref.consumed);
  } else {
    const std::uint64_t expect = framing == BodyFraming::kLength ? length : 0;
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(expect, in.size()));
    FUZZ_CHECK(whole.body == in.substr(0, got) && whole.consumed == got);
    FUZZ_CHECK((whole.state == BodyDecoder::State::kDone) == (got == expect));
  }

  // A body kept to a few bytes keeps its start and counts the rest as dropped.
  const std::size_t keep = in.size() % 7;
  const BodyResult kept = decode(framing, length, keep, in, [] { return std::size_t{3}; });
  FUZZ_CHECK(kept.state == whole.state);
  if (kept.state != BodyDecoder::State::kMalformed) {
    FUZZ_CHECK(kept.body == whole.body.substr(0, std::min(keep, whole.body.size())));
    FUZZ_CHECK(kept.body.size() + kept.dropped == whole.body.size());
  }
  if (whole.state != BodyDecoder::State::kDone) return std::nullopt;
  return whole.consumed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  bool sawHead = false;
  // Request after request, as the server reads a connection.
  std::string_view rest = input;
  while (!rest.empty()) {
    for (std::size_t limit : {kServerHeadLimit, input.size() / 2}) {
      const HeadParse p = norvo::http::parseRequestHead(rest, limit);
      checkAgainstReference(rest, limit, p);
      checkNoSmuggling(rest, limit, p);
      checkIncremental(rest, limit, p);
    }
    const HeadParse p = norvo::http::parseRequestHead(rest, kServerHeadLimit);
    if (p.outcome != Outcome::kComplete) break;
    sawHead = true;
    std::optional<std::size_t> body =
        checkBody(p.head.framing, p.head.contentLength, rest.substr(p.consumed));
    if (!body) break;
    rest.remove_prefix(p.consumed + *body);
  }
  if (!sawHead) checkBody(BodyFraming::kChunked, 0, input);
  return 0;
}
