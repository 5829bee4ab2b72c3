/*
 * Replaces a file through a fixed temporary name (write, sync, rename, then sync the directory)
 * and reads a whole file back, turning each system failure into an error naming the step and path.
 * writeFileAtomically uses writeAll for the bytes and directoryOf for the directory it syncs last;
 * each failure before the rename unlinks the temporary file.
 */
#include "src/common/os/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/common/quote.h"
#include "src/common/text.h"

namespace norvo {
namespace {

Error osError(std::string_view step, const std::string& path, int error) {
  return Error(std::string(step) + " " + quote(path) + ": " + systemErrorMessage(error));
}

// Returns the part before the last slash: "/var/lib/x.json" gives "/var/lib", "/x" gives "/" and
// "x.json" gives ".", so a bare name syncs the working directory.
std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes everything, retrying short writes and EINTR.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write advances past only the n bytes taken, and the loop retries the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view contents, int mode) {
  const std::string temp = path + ".tmp";
  // O_NOFOLLOW: a planted link at the temporary name cannot redirect the write.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(osError("creating", temp, errno));
  if (!writeAll(fd, contents)) {
    // errno is copied before close and unlink, which may change it, so the error reports the
    // write's reason.
    int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(osError("writing", temp, error));
  }
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(osError("syncing", temp, error));
  }
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail(osError("closing", temp, error));
  }
  // Until this rename succeeds, path still holds the old contents.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail(osError("renaming", temp, error));
  }
  const std::string dir = directoryOf(path);
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return fail(osError("opening directory", dir, errno));
  int synced = ::fsync(dirFd);
  int error = errno;
  ::close(dirFd);
  if (synced != 0) return fail(osError("syncing directory", dir, error));
  return {};
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the one open failure that is not an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(osError("reading", path, errno));
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return fail(osError("reading", path, error));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(contents));
}

}  // namespace norvo
