// Reading HTTP/1.x requests from raw bytes: the request head and the body framing.
//
// These are pure functions and small state machines with no sockets or clocks, so that every
// rule about what the server accepts sits in one place, is tested byte for byte and can be fed
// arbitrary input by a fuzzer. Each costs time linear in the bytes it is given.
//
// What is refused, and why: a header line folded onto the next (obs-fold) and bare line feeds,
// because intermediaries disagree on them; Content-Length together with Transfer-Encoding, two
// Content-Length fields, and any coding but "chunked", because each lets a front server and this
// one disagree on where a request ends (request smuggling). A refused request is answered with
// the status given and the connection is closed.
//
// Thread-safety: the functions are thread-safe; a BodyDecoder belongs to one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "src/common/http/http_types.h"

namespace norvo::http {

enum class BodyFraming { kNone, kLength, kChunked };

struct RequestHead {
  std::string method;
  std::string target;
  int minorVersion = 1;  // HTTP/1.0 or HTTP/1.1 (a later 1.x is served as 1.1)
  Headers headers;       // in arrival order, names as sent, values without surrounding blanks
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t contentLength = 0;  // with kLength
  bool keepAlive = true;            // the client allows another request on this connection
  bool expectContinue = false;      // "Expect: 100-continue" on HTTP/1.1
};

struct HeadParse {
  enum class Outcome {
    kIncomplete,  // no end of head yet, and still within the size limit: read more
    kComplete,    // head holds the request; consumed bytes (empty lines before it included)
    kReject,      // answer status with message as a plain-text error reply, then close
  };
  Outcome outcome = Outcome::kIncomplete;
  RequestHead head;
  std::size_t consumed = 0;
  int status = 0;
  std::string message;
};

// Parses the request head at the start of bytes (what the connection has received so far). A
// head longer than maxHeadBytes is rejected with 431, whether or not its end has arrived.
HeadParse parseRequestHead(std::string_view bytes, std::size_t maxHeadBytes);

// Where the head that starts at bytes ends: the offset just past its empty line, or npos. Scans
// from `from` (which must not be past the end), so a caller that keeps the offset where its last
// scan stopped looks at each byte a bounded number of times.
std::size_t findHeadEnd(std::string_view bytes, std::size_t from = 0);

// The number of bytes at the start of bytes that are whole empty lines (CRLF or LF), which
// may come before a request and are skipped.
std::size_t skipEmptyLines(std::string_view bytes);

// Decodes a request body (by Content-Length or chunked) from bytes fed as they arrive. The body
// keeps at most `keep` bytes; the rest is counted as dropped.
class BodyDecoder {
 public:
  enum class State { kNeedMore, kDone, kMalformed };

  // buffer: a string whose room the body reuses (its contents are dropped), so a connection that
  // keeps one between requests allocates nothing for bodies that fit.
  BodyDecoder(BodyFraming framing, std::uint64_t contentLength,
              std::size_t keep = std::numeric_limits<std::size_t>::max(), std::string buffer = {});

  // Consumes a prefix of bytes; the rest (a pipelined next request) is left to the caller.
  // Returns the number of bytes consumed; state() tells what follows.
  std::size_t feed(std::string_view bytes);
  // How many bytes of a Content-Length body may be written straight into body() (its end, then
  // received(n)): what is still to come, within `keep`. 0 for a chunked body, and once bytes
  // would be dropped; feed() then takes them.
  std::size_t directRoom() const;
  // Counts n bytes the caller appended to body() itself, at most directRoom().
  void received(std::size_t n);
  State state() const { return state_; }
  std::string& body() { return body_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  enum class Step { kSizeLine, kData, kDataEnd, kTrailer };
  void append(std::string_view data);
  std::size_t feedChunked(std::string_view bytes);

  State state_ = State::kNeedMore;
  BodyFraming framing_;
  std::size_t keep_;
  std::string body_;
  std::uint64_t dropped_ = 0;
  std::uint64_t left_ = 0;  // bytes still to come: of the whole body, or of the current chunk
  Step step_ = Step::kSizeLine;
  std::string line_;  // the chunk-size or trailer line read so far
  std::size_t trailerBytes_ = 0;
};

}  // namespace norvo::http
