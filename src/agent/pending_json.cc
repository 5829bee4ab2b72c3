#include "src/agent/pending_json.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "src/common/json/json_compact.h"
#include "src/common/json/json_compact_write.h"
#include "src/common/json/json_writer.h"

namespace norvo::agent {

namespace {

// Lists at least this large are compacted on two threads where there are two cores: a few
// milliseconds per ten megabytes, against tens of microseconds to start a thread.
constexpr std::size_t kTwoThreadsFrom = std::size_t{8} << 20;

// Room past a body's size in the scratch it is compacted into: the compactor writes whole blocks
// while this much room is left, and a body with a few six-byte escapes still fits.
constexpr std::size_t kSlack = 512;

// A scratch buffer at most this large is kept from body to body; a larger body is compacted
// into a string of its own that takes the body's place.
constexpr std::size_t kKeptScratch = std::size_t{1} << 20;

// Where one thread compacts its bodies: small enough to stay in the processor's cache, so that
// copying a compacted body back over its own storage costs next to nothing. The compactor reads
// and writes whole blocks ahead of where it is, so it cannot write over the text it reads.
class Scratch {
 public:
  char* room(std::size_t size) {
    if (size > size_) {
      buffer_.reset(new char[size]);  // left uninitialised: every byte used is written first
      size_ = size;
    }
    return buffer_.get();
  }

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;
};

// The piece the slow way, in a string of its own: a body that is not JSON (its escaping needs
// UTF-8 decoding), or one that grew past its scratch.
std::string slowPiece(const std::string& body, char separator) {
  std::string piece(1, separator);
  if (Result<std::string> compact = compactJson(body)) {
    piece += *compact;
  } else {
    appendJsonString(piece, body);
  }
  return piece;
}

// Turns body into its piece: the separator and the compacted body, over the body's own storage
// when the piece fits in it.
void makePiece(std::string& body, char separator, Scratch& scratch) {
  const std::size_t room = body.size() + kSlack;
  if (room > kKeptScratch) {
    std::string piece;
    piece.resize_and_overwrite(room + 1, [&](char* out, std::size_t) {
      out[0] = separator;
      const CompactedInto compacted = compactJsonInto(body, out + 1, room);
      return compacted.outcome == CompactedInto::Outcome::kWritten ? compacted.size + 1 : 0;
    });
    body = piece.empty() ? slowPiece(body, separator) : std::move(piece);
    return;
  }
  char* out = scratch.room(room + 1);
  out[0] = separator;
  const CompactedInto compacted = compactJsonInto(body, out + 1, room);
  if (compacted.outcome != CompactedInto::Outcome::kWritten) {
    body = slowPiece(body, separator);
    return;
  }
  // Within the body's capacity the assignment reuses its storage; past it (a body of escapes
  // only) the body gets new storage.
  body.assign(out, compacted.size + 1);
}

void makePieces(std::vector<std::string>& bodies, std::size_t begin, std::size_t end) {
  Scratch scratch;
  for (std::size_t i = begin; i < end; ++i) makePiece(bodies[i], i == 0 ? '[' : ',', scratch);
}

}  // namespace

std::vector<std::string> pendingJsonPieces(std::vector<std::string> bodies) {
  if (bodies.empty()) return {"[]\n"};
  std::size_t stored = 0;
  for (const std::string& body : bodies) stored += body.size();
  // Split by bytes, so both threads get about the same work.
  std::size_t split = bodies.size();
  if (stored >= kTwoThreadsFrom && std::thread::hardware_concurrency() > 1) {
    split = 0;
    for (std::size_t half = 0; split < bodies.size() && half < stored / 2;) {
      half += bodies[split++].size();
    }
  }
  std::thread helper;
  std::exception_ptr helperError;
  if (split < bodies.size()) {
    try {
      helper = std::thread([&] {
        try {
          makePieces(bodies, split, bodies.size());
        } catch (...) {
          helperError = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: this one does both.
    }
  }
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{helper};
  makePieces(bodies, 0, split);
  if (helper.joinable()) {
    helper.join();
    if (helperError) std::rethrow_exception(helperError);
  } else {
    makePieces(bodies, split, bodies.size());
  }
  bodies.emplace_back("]\n");
  return bodies;
}

std::string pendingJson(std::vector<std::string> bodies) {
  std::vector<std::string> pieces = pendingJsonPieces(std::move(bodies));
  std::size_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const std::string& piece : pieces) out += piece;
  return out;
}

}  // namespace norvo::agent
