#include "src/agent/pending_json.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "src/common/json/json_compact.h"
#include "src/common/json/json_compact_size.h"
#include "src/common/json/json_compact_write.h"
#include "src/common/json/json_writer.h"

namespace norvo::agent {

namespace {

// Bytes of bodies released between two calls to give their pages back (see below).
constexpr std::size_t kTrimEvery = std::size_t{16} << 20;

// Answers at least this large are built on two threads where there are two cores: the build
// is a few milliseconds per ten megabytes, against tens of microseconds to start a thread.
constexpr std::size_t kTwoThreadsFrom = std::size_t{8} << 20;

struct Measured {
  std::size_t size = 0;    // of the element in the answer
  bool json = false;       // compacted, rather than a JSON string of the bytes
  std::size_t offset = 0;  // of the element in the answer
  bool written = false;    // in place, its body released
};

// A run of consecutive bodies that one thread measures and writes.
struct Share {
  std::size_t begin;
  std::size_t end;
};

void measure(const std::string& body, Measured& m) {
  if (std::optional<std::size_t> size = compactedJsonSize(body)) {
    m.size = *size;
    m.json = true;
  } else {
    m.size = jsonStringSize(body);
    m.json = false;
  }
}

// Writes one element into buffer[0, size); false when it does not fill exactly that.
bool writeElement(const std::string& body, const Measured& m, char* buffer, std::size_t size) {
  if (m.json) return writeCompactedJson(body, buffer, size);
  // Bodies that are not JSON are rare and their escaping needs UTF-8 decoding: built aside.
  std::string element;
  element.reserve(m.size);
  appendJsonString(element, body);
  if (element.size() != size) return false;
  std::memcpy(buffer, element.data(), size);
  return true;
}

void appendElementSlowly(std::string& out, const std::string& body) {
  if (Result<std::string> compact = compactJson(body)) {
    out += *compact;
  } else {
    appendJsonString(out, body);
  }
}

// Writes the share's elements and their commas at their offsets in buffer[0, size), releasing
// each body as soon as it is written. An element that does not fill its place exactly is left
// with its body for the caller to write the slow way.
void writeShare(std::vector<std::string>& bodies, std::vector<Measured>& measured, Share share,
                char* buffer, std::size_t size) {
  std::size_t released = 0;
  for (std::size_t i = share.begin; i < share.end; ++i) {
    Measured& m = measured[i];
    if (m.offset > size || m.size > size - m.offset) continue;
    if (i > 0) buffer[m.offset - 1] = ',';
    if (!writeElement(bodies[i], m, buffer + m.offset, m.size)) continue;
    m.written = true;
    // Each body goes as soon as it is written, so the bodies and the answer are not both held
    // whole. The allocator keeps small freed blocks for reuse; trimming now and then hands
    // their pages back to the system, which keeps the peak near the size of the bodies.
    released += bodies[i].size();
    std::string().swap(bodies[i]);
#if defined(__GLIBC__)
    if (released >= kTrimEvery) {
      ::malloc_trim(0);
      released = 0;
    }
#endif
  }
}

// Runs work on each share: the second on a helper thread when there is one, else both here.
template <typename Work>
void runShares(const Share (&shares)[2], bool twoThreads, const Work& work) {
  std::thread helper;
  std::exception_ptr helperError;
  if (twoThreads && shares[1].begin != shares[1].end) {
    try {
      helper = std::thread([&] {
        try {
          work(shares[1]);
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
  work(shares[0]);
  if (!helper.joinable()) {
    work(shares[1]);
    return;
  }
  helper.join();
  if (helperError) std::rethrow_exception(helperError);
}

}  // namespace

std::string pendingJson(std::vector<std::string> bodies) {
  std::size_t stored = 0;
  for (const std::string& body : bodies) stored += body.size();
  const bool twoThreads = stored >= kTwoThreadsFrom && std::thread::hardware_concurrency() > 1;
  // Split by bytes, so both threads get about the same work.
  Share shares[2] = {{0, 0}, {0, bodies.size()}};
  for (std::size_t half = 0; shares[0].end < bodies.size() && half < stored / 2;) {
    half += bodies[shares[0].end++].size();
  }
  shares[1].begin = shares[0].end;

  // One counting pass sizes the whole answer, so it is written in place with no growth and no
  // second copy; a body that is not JSON is measured as the string it becomes.
  std::vector<Measured> measured(bodies.size());
  runShares(shares, twoThreads, [&](Share share) {
    for (std::size_t i = share.begin; i < share.end; ++i) measure(bodies[i], measured[i]);
  });
  std::size_t total = 1;  // "["
  for (std::size_t i = 0; i < measured.size(); ++i) {
    if (i > 0) ++total;  // the comma
    measured[i].offset = total;
    total += measured[i].size;
  }
  total += 2;  // "]\n"

  std::string out;
  std::string rebuilt;
  // Only `total` bytes are ours to write: GCC 12's library passes the capacity as the size.
  out.resize_and_overwrite(total, [&](char* buffer, std::size_t) {
    buffer[0] = '[';
    runShares(shares, twoThreads,
              [&](Share share) { writeShare(bodies, measured, share, buffer, total); });
    buffer[total - 2] = ']';
    buffer[total - 1] = '\n';
    bool complete = true;
    for (const Measured& m : measured) complete = complete && m.written;
    if (complete) return total;
    // A body that did not fit what it was measured for: the answer is copied with that body
    // written the slow way (as a string of its bytes if it still fails), so nothing is lost.
    rebuilt.push_back('[');
    for (std::size_t i = 0; i < measured.size(); ++i) {
      if (i > 0) rebuilt.push_back(',');
      if (measured[i].written) {
        rebuilt.append(buffer + measured[i].offset, measured[i].size);
      } else {
        appendElementSlowly(rebuilt, bodies[i]);
      }
    }
    rebuilt.push_back(']');
    rebuilt.push_back('\n');
    return std::size_t{0};
  });
  if (!rebuilt.empty()) return rebuilt;
  return out;
}

}  // namespace norvo::agent
