/*
 * Parses HTTP/1.x request heads and decodes request bodies piece by piece. parseRequestHead looks
 * for the blank line that ends a head in whatever bytes have arrived, then either waits for more,
 * rejects with a status, or returns the parsed head and how many bytes it used, including framing
 * and keep-alive. A BodyDecoder then takes the bytes after the head, either through feed or
 * through directRoom and received when the caller reads straight into its buffer. It keeps at most
 * keep bytes of body and counts the rest as dropped. Chunked bodies go through a step machine that
 * can stop mid-line and resume on the next feed, holding the partial line in line_.
 */
#include "src/common/http/http_request_parser.h"

#include <algorithm>
#include <utility>

#include "src/common/text.h"

namespace norvo::http {

namespace {

// Caps for one chunk-size line, for all trailer bytes together, and for how much of an announced
// Content-Length is reserved up front.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailerBytes = 64 * 1024;
constexpr std::uint64_t kBodyReserveCap = 64 * 1024;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f on each comma-separated element of list, trimmed; empty elements are skipped.
template <typename F>
void forEachListItem(std::string_view list, F f) {
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = trimBlanks(list.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

// Counts the leading bytes that form empty lines, each a lone LF or a CRLF; "\r\n\nGET" gives 3,
// while a trailing lone "\r" stops the count.
std::size_t skipEmptyLines(std::string_view bytes) {
  std::size_t at = 0;
  while (true) {
    if (at < bytes.size() && bytes[at] == '\n') {
      at += 1;
    } else if (at + 1 < bytes.size() && bytes[at] == '\r' && bytes[at + 1] == '\n') {
      at += 2;
    } else {
      return at;
    }
  }
}

namespace {

HeadParse reject(int status, std::string message) {
  HeadParse parse;
  parse.outcome = HeadParse::Outcome::kReject;
  parse.status = status;
  parse.message = std::move(message);
  return parse;
}

HeadParse badRequest() { return reject(400, "400 Bad Request"); }

// At most 19 digits, so the value stays below 10^19 and fits in 64 bits without overflow; an empty
// value or any non-digit fails.
bool parseDecimal(std::string_view digits, std::uint64_t& value) {
  if (digits.empty() || digits.size() > 19) return false;
  value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

// Returns the index just past the blank line, either LF LF or LF CR LF; in "A\r\n\r\n" the LF at 2
// is followed by CR LF, giving 5. Passing from lets a caller resume a scan without rereading.
std::size_t findHeadEnd(std::string_view bytes, std::size_t from) {
  for (std::size_t at = bytes.find('\n', from); at != std::string_view::npos;
       at = bytes.find('\n', at + 1)) {
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
    if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

HeadParse parseRequestHead(std::string_view bytes, std::size_t maxHeadBytes) {
  // Empty lines before a request are skipped, as clients may send one after a body.
  std::size_t skipped = skipEmptyLines(bytes);
  std::string_view rest = bytes.substr(skipped);
  std::size_t end = findHeadEnd(rest);
  if (end == std::string_view::npos) {
    // Without an end, the bytes are refused only once they exceed the limit; otherwise the
    // default-constructed HeadParse is returned.
    if (rest.size() > maxHeadBytes) return reject(431, "431 Request Header Fields Too Large");
    return HeadParse{};
  }
  if (end > maxHeadBytes) return reject(431, "431 Request Header Fields Too Large");

  HeadParse parse;
  parse.outcome = HeadParse::Outcome::kComplete;
  parse.consumed = skipped + end;
  RequestHead& head = parse.head;

  // Every line ends with CRLF; a bare line feed anywhere is refused.
  std::string_view text = rest.substr(0, end);
  auto nextLine = [&text](std::string_view& line) {
    std::size_t lf = text.find('\n');
    if (lf == 0 || text[lf - 1] != '\r') return false;
    line = text.substr(0, lf - 1);
    text.remove_prefix(lf + 1);
    return true;
  };

  std::string_view line;
  if (!nextLine(line)) return badRequest();
  std::size_t sp1 = line.find(' ');
  // The second space is searched only when a first one exists. Everything after the second space
  // is the version, so a third space lands in the version and fails the eight-character check.
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return badRequest();
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return badRequest();
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return badRequest();
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return badRequest();
  }
  // A major version other than 1 gets 505, and any minor digit other than 0 counts as 1, so
  // "HTTP/1.7" is treated as 1.1.
  if (version[5] != '1') return reject(505, "505 HTTP Version Not Supported");
  head.minorVersion = version[7] == '0' ? 0 : 1;
  head.method = std::string(method);
  head.target = std::string(target);

  int lengthFields = 0;
  bool chunkedOnly = false;
  int transferFields = 0;
  int transferCodings = 0;
  bool connectionClose = false;
  bool connectionKeepAlive = false;
  head.headers.reserve(8);  // one allocation for a usual head rather than one per doubling
  while (nextLine(line)) {
    if (line.empty()) break;  // the empty line that ends the head
    // A line that starts with a blank continues the previous one (obs-fold): refused.
    if (line.front() == ' ' || line.front() == '\t') return badRequest();
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return badRequest();
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!isToken(name) || !isFieldValue(value)) return badRequest();

    if (equalsIgnoreCase(name, "Content-Length")) {
      // A second Content-Length field is refused even when its value matches the first.
      if (++lengthFields > 1 || !parseDecimal(value, head.contentLength)) return badRequest();
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      ++transferFields;
      forEachListItem(value, [&](std::string_view coding) {
        ++transferCodings;
        // Holds only while "chunked" is the first and so far only coding; the coding and field
        // counts are checked after the loop.
        chunkedOnly = transferCodings == 1 && equalsIgnoreCase(coding, "chunked");
      });
    } else if (equalsIgnoreCase(name, "Connection")) {
      forEachListItem(value, [&](std::string_view option) {
        if (equalsIgnoreCase(option, "close")) connectionClose = true;
        if (equalsIgnoreCase(option, "keep-alive")) connectionKeepAlive = true;
      });
    } else if (equalsIgnoreCase(name, "Expect")) {
      forEachListItem(value, [&](std::string_view expectation) {
        if (equalsIgnoreCase(expectation, "100-continue")) head.expectContinue = true;
      });
    }
    // Every field is kept in arrival order, framing and connection fields included.
    head.headers.emplace_back(std::string(name), std::string(value));
  }
  if (!text.empty()) return badRequest();  // a line feed without its carriage return

  if (transferFields > 0) {
    // Only a lone "chunked" in one field on HTTP/1.1, and never beside a length: anything else
    // (an empty field beside a "chunked" one included) lets two servers in a row disagree on
    // where the body ends.
    if (lengthFields > 0 || head.minorVersion == 0 || !chunkedOnly || transferCodings != 1 ||
        transferFields != 1) {
      return badRequest();
    }
    head.framing = BodyFraming::kChunked;
  } else if (lengthFields > 0) {
    head.framing = BodyFraming::kLength;
  }
  // HTTP/1.1 keeps the connection open unless "close" is given; HTTP/1.0 keeps it open only with
  // "keep-alive" and no "close".
  head.keepAlive = head.minorVersion == 1 ? !connectionClose : (connectionKeepAlive && !connectionClose);
  head.expectContinue = head.expectContinue && head.minorVersion == 1;
  return parse;
}

// --- the body -----------------------------------------------------------------------------------

BodyDecoder::BodyDecoder(BodyFraming framing, std::uint64_t contentLength, std::size_t keep,
                         std::string buffer)
    : framing_(framing), keep_(keep), body_(std::move(buffer)) {
  // The passed buffer is reused for its capacity, so its old contents are cleared first.
  body_.clear();
  if (framing == BodyFraming::kLength) {
    left_ = contentLength;
    if (left_ == 0) state_ = State::kDone;
    // An announced length is trusted only this far: beyond it the body grows as bytes arrive,
    // so a client that announces much and sends little costs little.
    body_.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>({contentLength, keep, kBodyReserveCap})));
  } else if (framing == BodyFraming::kNone) {
    state_ = State::kDone;
  }
}

void BodyDecoder::append(std::string_view data) {
  // Bytes beyond keep_ are not stored but are added to dropped_, so the framing is still consumed
  // correctly.
  std::size_t room = keep_ - std::min(keep_, body_.size());
  std::size_t take = std::min(room, data.size());
  body_.append(data.data(), take);
  dropped_ += data.size() - take;
}

// Nonzero only for an unfinished Content-Length body with room left; with keep 10, 4 stored and
// 100 left, it gives 6.
std::size_t BodyDecoder::directRoom() const {
  if (state_ != State::kNeedMore || framing_ != BodyFraming::kLength) return 0;
  std::size_t room = keep_ - std::min(keep_, body_.size());
  return static_cast<std::size_t>(std::min<std::uint64_t>(left_, room));
}

// n must be at most directRoom(), since left_ is unsigned and would wrap.
void BodyDecoder::received(std::size_t n) {
  left_ -= n;
  if (left_ == 0) state_ = State::kDone;
}

// Returns how many bytes belonged to this body; any bytes after that start the next request. Gives
// 0 once the body is done or malformed.
std::size_t BodyDecoder::feed(std::string_view bytes) {
  if (state_ != State::kNeedMore) return 0;
  if (framing_ == BodyFraming::kChunked) return feedChunked(bytes);
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
  append(bytes.substr(0, take));
  left_ -= take;
  if (left_ == 0) state_ = State::kDone;
  return take;
}

std::size_t BodyDecoder::feedChunked(std::string_view bytes) {
  std::size_t used = 0;
  auto malformed = [this, &used] {
    state_ = State::kMalformed;
    return used;
  };
  // Moves bytes into line_ up to and including a line feed; true once the line is whole.
  auto takeLine = [&](std::size_t cap) -> int {
    std::size_t lf = bytes.find('\n', used);
    std::size_t stop = lf == std::string_view::npos ? bytes.size() : lf + 1;
    line_.append(bytes.data() + used, stop - used);
    used = stop;
    if (line_.size() > cap) return -1;
    return lf == std::string_view::npos ? 0 : 1;
  };

  while (used < bytes.size() && state_ == State::kNeedMore) {
    switch (step_) {
      case Step::kSizeLine: {
        int got = takeLine(kMaxChunkLine);
        if (got < 0) return malformed();
        if (got == 0) return used;
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return malformed();
        std::string_view text(line_.data(), line_.size() - 2);
        std::uint64_t size = 0;
        std::size_t digits = 0;
        for (; digits < text.size(); ++digits) {
          char c = asciiLower(text[digits]);
          int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
          if (v < 0) break;
          // A nonzero top nibble means the next multiply by 16 would overflow. Sixteen f digits
          // still pass, but a seventeenth non-zero-led digit is refused; leading zeros never raise
          // size.
          if (size >> 60) return malformed();  // more than 64 bits
          size = size * 16 + static_cast<std::uint64_t>(v);
        }
        if (digits == 0) return malformed();
        // Only chunk extensions may follow the size; they are ignored.
        std::string_view after = trimBlanks(text.substr(digits));
        // Only chunk extensions starting with ';' may follow the size digits.
        if (!after.empty() && (after.front() != ';' || !isFieldValue(after))) return malformed();
        line_.clear();
        // A size of 0 is the last chunk, so trailer lines follow.
        if (size == 0) {
          step_ = Step::kTrailer;
        } else {
          left_ = size;
          step_ = Step::kData;
        }
        break;
      }
      case Step::kData: {
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - used));
        append(bytes.substr(used, take));
        used += take;
        left_ -= take;
        if (left_ == 0) step_ = Step::kDataEnd;
        break;
      }
      case Step::kDataEnd: {
        // The CRLF after a chunk's data is taken one byte at a time, so it can be split across two
        // feeds.
        line_.push_back(bytes[used++]);
        if (line_.size() == 2) {
          if (line_ != "\r\n") return malformed();
          line_.clear();
          step_ = Step::kSizeLine;
        } else if (line_[0] != '\r') {
          return malformed();
        }
        break;
      }
      case Step::kTrailer: {
        std::size_t before = used;
        int got = takeLine(kMaxTrailerBytes);
        trailerBytes_ += used - before;
        // Besides the per-line cap, the trailer lines together may not exceed kMaxTrailerBytes.
        if (got < 0 || trailerBytes_ > kMaxTrailerBytes) return malformed();
        if (got == 0) return used;
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return malformed();
        // Trailer lines are checked and then thrown away; only a line of just CRLF ends the body.
        bool last = line_.size() == 2;  // the empty line ends the body
        line_.clear();
        if (last) state_ = State::kDone;
        break;
      }
    }
  }
  return used;
}

}  // namespace norvo::http
