/*
 * Closes a UniqueFd's old descriptor on reset, and adds one flag to a descriptor while keeping
 * those already set.
 */
#include "src/common/os/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace norvo {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  // A failed F_GETFL skips the set, so errno still holds its reason.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(systemErrorText(errno));
  return {};
}

Status setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return fail(systemErrorText(errno));
  return {};
}

}  // namespace norvo
