#include "src/agent/slot_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "src/common/text.h"

namespace norvo::agent {
namespace {

constexpr std::string_view kSlotPrefix = "norvo-slot-";

// Lexical clean of a slash-separated path: repeated separators and "." elements removed, an
// element followed by ".." removed with it, no trailing separator; "" becomes ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the separator before the last element (or to dotdot) and cut there.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// The last element, trailing separators ignored; "/" for the root and "." for "".
std::string pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Everything up to the last separator, cleaned: the lexical parent.
std::string pathDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

// Scans name as "norvo-slot-" followed by a decimal integer; whatever follows the digits is not
// examined. nullopt when it does not scan or the number leaves the signed 64-bit range.
std::optional<std::int64_t> scanSlotNumber(std::string_view name) {
  if (!name.starts_with(kSlotPrefix)) return std::nullopt;
  std::size_t i = kSlotPrefix.size();
  // White space before the number is skipped, but a line feed there ends the match.
  while (i < name.size()) {
    if (name[i] == '\n') return std::nullopt;
    const DecodedRune r = decodeRune(name.substr(i));
    if (!r.valid || !isUnicodeSpace(r.rune)) break;
    i += r.size;
  }
  bool negative = false;
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) {
    negative = name[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so that the most negative value fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool digits = false;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    const int d = name[i] - '0';
    if (value < (kMin + d) / 10) return std::nullopt;
    value = value * 10 - d;
    digits = true;
  }
  if (!digits) return std::nullopt;
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace

std::int64_t slotPort(std::int64_t n) {
  // Wraps like two's complement instead of overflowing; slotInfoFromPath never gets that far.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(n) +
                                   static_cast<std::uint64_t>(kSlotPortBase));
}

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  std::string p(path);
  while (true) {
    std::string base = pathBase(p);
    const std::optional<std::int64_t> n = scanSlotNumber(base);
    // A number whose port would leave the signed 64-bit range counts as no match.
    if (n && *n > 0 && *n <= std::numeric_limits<std::int64_t>::max() - kSlotPortBase) {
      return SlotInfo{.name = std::move(base), .port = slotPort(*n)};
    }
    std::string parent = pathDir(p);
    if (parent == p) break;
    p = std::move(parent);
  }
  return fail(fmt::format("not inside a norvo-slot-N worktree (current path: {})", path));
}

Result<std::string> workingDirectory() {
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat byName{};
    struct stat dot{};
    if (::stat(pwd, &byName) == 0 && ::stat(".", &dot) == 0 && byName.st_dev == dot.st_dev &&
        byName.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  std::vector<char> buffer(PATH_MAX);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return fail(Error::wrap("getting working directory",
                              Error(fmt::format("getcwd: {}", systemErrorMessage(errno)))));
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

Result<SlotInfo> currentSlotInfo() {
  Result<std::string> dir = workingDirectory();
  if (!dir) return fail(dir.error());
  return slotInfoFromPath(*dir);
}

}  // namespace norvo::agent
