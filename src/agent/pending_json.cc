#include "src/agent/pending_json.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "src/common/json/json_compact.h"
#include "src/common/json/json_compact_write.h"
#include "src/common/json/json_writer.h"

namespace norvo::agent {

namespace {

// Bytes of bodies released between two calls to give their pages back (see below).
constexpr std::size_t kTrimEvery = std::size_t{16} << 20;

// Answers at least this large are built on two threads where there are two cores: the build
// is a few milliseconds per ten megabytes, against tens of microseconds to start a thread.
constexpr std::size_t kTwoThreadsFrom = std::size_t{8} << 20;

// The answer's buffer is fresh memory, and taking its pages one fault at a time costs about a
// sixth of the build. Each writer asks for the pages ahead of it a batch at a time instead:
// small enough that the answer's pages do not all come in before the bodies go.
constexpr std::size_t kPrefaultBatch = std::size_t{2} << 20;

// Brings in the pages of one writer's region, writable, ahead of the writer, where the system
// can; elsewhere (or on an older kernel) they come in one fault at a time as they are written.
class Prefaulter {
 public:
  Prefaulter(char* buffer, std::size_t end) : buffer_(buffer), end_(end) {}

  // Makes sure the pages up to at + ahead are in.
  void reach(std::size_t at, std::size_t ahead) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (!works_ || at + ahead <= done_) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(buffer_);
    // Whole pages only, from the first page not yet asked for, a batch at a time.
    std::uintptr_t from = (base + done_ + page - 1) & ~(page - 1);
    if (done_ == 0) from = (base + at + page - 1) & ~(page - 1);
    const std::size_t want = std::min(end_, std::max(at + ahead, done_ + kPrefaultBatch));
    const std::uintptr_t to = (base + want) & ~(page - 1);
    done_ = want;
    if (to <= from) return;
    if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0) {
      works_ = false;
    }
#else
    (void)at;
    (void)ahead;
#endif
  }

 private:
  char* const buffer_;
  const std::size_t end_;
  std::size_t done_ = 0;  // offset up to which pages were asked for
  bool works_ = true;
};

// A run of consecutive bodies that one thread writes, into a region of the answer of its own.
struct Share {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t regionBegin = 0;  // where the share's first element (and its comma) goes
  std::size_t regionEnd = 0;
  // What the thread made of it: regionBegin + written is where its elements end in place; the
  // bodies from spilledFrom on did not fit and are in spill (commas included), built aside.
  std::size_t written = 0;
  std::size_t spilledFrom = 0;
  std::string spill;
};

// Compaction only shrinks a body but for its six-byte escapes, so a share's region is the sum
// of its bodies' sizes and their commas: bodies that grow borrow the room the others leave.
std::size_t regionSize(const std::vector<std::string>& bodies, std::size_t begin,
                       std::size_t end) {
  std::size_t size = 0;
  for (std::size_t i = begin; i < end; ++i) size += bodies[i].size() + 1;
  return size;
}

void appendElementSlowly(std::string& out, const std::string& body) {
  if (Result<std::string> compact = compactJson(body)) {
    out += *compact;
  } else {
    appendJsonString(out, body);
  }
}

// Writes body i at buffer[at, end) with its comma: the compacted body, or the string of its bytes
// when it is not JSON. The size written, or nullopt when it did not fit.
std::optional<std::size_t> writeElement(const std::string& body, bool comma, char* buffer,
                                        std::size_t at, std::size_t end) {
  const std::size_t first = at + (comma ? 1 : 0);
  if (first > end) return std::nullopt;
  if (comma) buffer[at] = ',';
  const CompactedInto compacted = compactJsonInto(body, buffer + first, end - first);
  switch (compacted.outcome) {
    case CompactedInto::Outcome::kWritten:
      return first - at + compacted.size;
    case CompactedInto::Outcome::kNoRoom:
      return std::nullopt;
    case CompactedInto::Outcome::kNotJson:
      break;
  }
  // Bodies that are not JSON are rare and their escaping needs UTF-8 decoding: built aside.
  if (jsonStringSize(body) > end - first) return std::nullopt;
  std::string element;
  appendJsonString(element, body);
  std::memcpy(buffer + first, element.data(), element.size());
  return first - at + element.size();
}

// Writes the share's elements and their commas into its region, one after the other, releasing
// each body as soon as it is written. From the first element that does not fit on, the elements
// go to the share's spill instead.
void writeShare(std::vector<std::string>& bodies, Share& share, char* buffer) {
  std::size_t released = 0;
  std::size_t at = share.regionBegin;
  share.spilledFrom = share.end;
  Prefaulter prefaulter(buffer, share.regionEnd);
  for (std::size_t i = share.begin; i < share.end; ++i) {
    if (share.spilledFrom == share.end) {
      prefaulter.reach(at, bodies[i].size() + 1);
      if (std::optional<std::size_t> size =
              writeElement(bodies[i], i > 0, buffer, at, share.regionEnd)) {
        at += *size;
      } else {
        share.spilledFrom = i;
      }
    }
    if (share.spilledFrom <= i) {
      if (i > 0) share.spill.push_back(',');
      appendElementSlowly(share.spill, bodies[i]);
    }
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
  share.written = at - share.regionBegin;
}

// Runs work on each share: the second on a helper thread when there is one, else both here.
template <typename Work>
void runShares(Share (&shares)[2], bool twoThreads, const Work& work) {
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
  // Split by bytes, so both threads get about the same work; one thread takes them all.
  Share shares[2];
  shares[0].end = bodies.size();
  shares[1].begin = shares[1].end = bodies.size();
  if (twoThreads) {
    shares[0].end = 0;
    for (std::size_t half = 0; shares[0].end < bodies.size() && half < stored / 2;) {
      half += bodies[shares[0].end++].size();
    }
    shares[1].begin = shares[0].end;
  }
  shares[0].regionBegin = 1;  // after "["
  shares[0].regionEnd = shares[0].regionBegin + regionSize(bodies, shares[0].begin, shares[0].end);
  shares[1].regionBegin = shares[0].regionEnd;
  shares[1].regionEnd = shares[1].regionBegin + regionSize(bodies, shares[1].begin, shares[1].end);
  const std::size_t capacity = shares[1].regionEnd + 2;  // "]\n"

  // Each element is checked and written in one pass, where it lands when every element before
  // it is in place: no counting pass first. What the first share's elements leave of its region
  // is closed up afterwards by moving the second share's down.
  std::string out;
  std::string rebuilt;
  // Only `capacity` bytes are ours to write: GCC 12's library passes its capacity as the size.
  out.resize_and_overwrite(capacity, [&](char* buffer, std::size_t) {
    buffer[0] = '[';
    runShares(shares, twoThreads, [&](Share& share) { writeShare(bodies, share, buffer); });
    const Share& first = shares[0];
    const Share& second = shares[1];
    const std::size_t secondAt = first.regionBegin + first.written + first.spill.size();
    const std::size_t total = secondAt + second.written + second.spill.size() + 2;
    if (total <= capacity) {
      // The second share first: a spill of the first may lie over where it was written.
      std::memmove(buffer + secondAt, buffer + second.regionBegin, second.written);
      std::memcpy(buffer + first.regionBegin + first.written, first.spill.data(),
                  first.spill.size());
      std::memcpy(buffer + secondAt + second.written, second.spill.data(), second.spill.size());
      buffer[total - 2] = ']';
      buffer[total - 1] = '\n';
      return total;
    }
    // Elements grew past all the room the others left (bodies made mostly of characters that
    // escape to six bytes): the answer is put together aside.
    rebuilt.reserve(total);
    rebuilt.append(buffer, first.regionBegin + first.written);
    rebuilt += first.spill;
    rebuilt.append(buffer + second.regionBegin, second.written);
    rebuilt += second.spill;
    rebuilt += "]\n";
    return std::size_t{0};
  });
  if (!rebuilt.empty()) return rebuilt;
  return out;
}

}  // namespace norvo::agent
