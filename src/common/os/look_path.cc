#include "src/common/os/look_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "src/common/text.h"

namespace norvo {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  std::string file(name);
  if (file.empty()) return fail("exec: no command");
  if (file.find('/') != std::string::npos) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      return fail(fmt::format("exec: \"{}\": stat {}: {}", file, file, systemErrorText(errno)));
    }
    if (S_ISDIR(st.st_mode)) return fail(fmt::format("exec: \"{}\": is a directory", file));
    if ((st.st_mode & 0111) == 0) return fail(fmt::format("exec: \"{}\": permission denied", file));
    return file;
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv == nullptr ? std::string_view() : std::string_view(pathEnv);
  // Every entry counts, an empty one (also a leading or trailing ":") meaning the working
  // directory; an unset or empty PATH has none.
  std::size_t start = 0;
  while (!dirs.empty() && start <= dirs.size()) {
    std::size_t colon = std::min(dirs.find(':', start), dirs.size());
    // Built whole rather than assigned "." afterwards: GCC 12 warns (-Wrestrict) on that
    // assignment once this function is inlined on its own.
    std::string dir =
        colon == start ? std::string(".") : std::string(dirs.substr(start, colon - start));
    start = colon + 1;
    std::string candidate = dir + "/" + file;
    if (!isExecutableFile(candidate)) continue;
    if (dir.front() != '/') {
      return fail(fmt::format(
          "exec: \"{}\": cannot run executable found relative to current directory", file));
    }
    return candidate;
  }
  return fail(fmt::format("exec: \"{}\": executable file not found in $PATH", file));
}

}  // namespace norvo
