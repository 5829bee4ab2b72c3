#include "src/agent/pending_json.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <optional>

#include "src/common/json/json_compact.h"
#include "src/common/json/json_compact_size.h"
#include "src/common/json/json_compact_write.h"
#include "src/common/json/json_writer.h"

namespace norvo::agent {

namespace {

// Bytes of bodies released between two calls to give their pages back (see below).
constexpr std::size_t kTrimEvery = std::size_t{16} << 20;

struct Measured {
  std::size_t size;  // of the element in the answer
  bool json;         // compacted, rather than a JSON string of the bytes
};

// Asks for huge pages under the answer's buffer, where the system gives them on request: a large
// answer is written into fresh memory, and faulting it in 4 KiB at a time costs more than
// compacting it. Only a hint; nothing changes where it is not taken.
void preferHugePages([[maybe_unused]] char* buffer, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(buffer) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

Measured measure(const std::string& body) {
  if (std::optional<std::size_t> size = compactedJsonSize(body)) return {*size, true};
  return {jsonStringSize(body), false};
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

}  // namespace

std::string pendingJson(std::vector<std::string> bodies) {
  // One counting pass sizes the whole answer, so it is written in place with no growth and no
  // second copy; a body that is not JSON is measured as the string it becomes.
  std::vector<Measured> measured;
  measured.reserve(bodies.size());
  std::size_t total = 3 + (bodies.empty() ? 0 : bodies.size() - 1);  // "[", "]\n", commas
  for (const std::string& body : bodies) {
    measured.push_back(measure(body));
    total += measured.back().size;
  }

  std::string out;
  std::size_t next = 0;  // the first body not written
  std::size_t released = 0;
  bool complete = false;
  // Only `total` bytes are ours to write: GCC 12's library passes the capacity as the size.
  out.resize_and_overwrite(total, [&](char* buffer, std::size_t) {
    const std::size_t size = total;
    preferHugePages(buffer, size);
    std::size_t pos = 0;
    auto put = [&](char c) {
      if (pos == size) return false;
      buffer[pos++] = c;
      return true;
    };
    if (!put('[')) return pos;
    for (; next < bodies.size(); ++next) {
      const std::size_t mark = pos;
      const Measured& m = measured[next];
      if ((next > 0 && !put(',')) || m.size > size - pos ||
          !writeElement(bodies[next], m, buffer + pos, m.size)) {
        return mark;
      }
      pos += m.size;
      // Each body goes as soon as it is written, so the bodies and the answer are not both held
      // whole. The allocator keeps small freed blocks for reuse; trimming now and then hands
      // their pages back to the system, which keeps the peak near the size of the bodies.
      released += bodies[next].size();
      std::string().swap(bodies[next]);
#if defined(__GLIBC__)
      if (released >= kTrimEvery) {
        ::malloc_trim(0);
        released = 0;
      }
#endif
    }
    if (size - pos < 2) return pos;
    put(']');
    put('\n');
    complete = true;
    return pos;
  });
  if (!complete) {
    // A body that did not fit what it was measured for: the rest is written the slow way, each
    // body that still fails as a string of its bytes, so nothing is lost.
    for (; next < bodies.size(); ++next) {
      if (next > 0) out.push_back(',');
      appendElementSlowly(out, bodies[next]);
    }
    out += "]\n";
  }
  return out;
}

}  // namespace norvo::agent
