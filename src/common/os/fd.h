// File descriptors: an owning handle and the few flag helpers that the process runner and the
// HTTP server share.
//
// UniqueFd owns one descriptor and closes it when it goes away; it is a move-only value and, like
// any value, not meant to be used by two threads at once. The free functions are thread-safe.
#pragma once

#include <string>
#include <utility>

#include "src/common/error.h"
#include "src/common/text.h"

namespace norvo {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Each fails with the system's reason (as systemErrorText) and leaves errno set.
Status setNonBlocking(int fd);
Status setCloseOnExec(int fd);

}  // namespace norvo
