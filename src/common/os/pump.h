// Moving bytes between this process and a child's pipes: waiting for whichever pipe is ready,
// reading what there is, feeding the input while the output is read so that neither side blocks.
//
// Thread-safety: plain functions on the descriptors they are given; safe from any thread.
#pragma once

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "src/common/error.h"
#include "src/common/os/child_status.h"
#include "src/common/os/fd.h"
#include "src/common/os/spawn.h"

namespace norvo {

// Waits until one of the open descriptors is ready for its event and returns each one's revents.
// A closed one (-1) is passed to poll as it is, which skips it and reports 0 for it.
template <std::size_t N>
inline Result<std::array<short, N>> pollOpen(
    const std::array<std::pair<const UniqueFd*, short>, N>& wanted) {
  std::array<pollfd, N> fds{};
  for (std::size_t i = 0; i < N; ++i) {
    fds[i] = pollfd{wanted[i].first->get(), wanted[i].second, 0};
  }
  while (::poll(fds.data(), N, -1) < 0) {
    if (errno != EINTR) return fail(processErrnoError("poll", errno));
  }
  std::array<short, N> ready{};
  for (std::size_t i = 0; i < N; ++i) ready[i] = fds[i].revents;
  return ready;
}

// A new pipe when wanted, else a Pipe of two closed ends (which a child's stream reads as
// /dev/null or ours): for the streams that are fed or captured only when a spec says so.
Result<Pipe> pipeIf(bool wanted);

// Appends what there is to read from fd to into; closes fd at its end or on a failed read.
void drain(UniqueFd& fd, std::string& into);

// Moves the input into the child and the output out of it until both pipes are done. A child
// that closes its input early is not an error here: its exit status tells whether it mattered.
Status pump(UniqueFd& in, const std::string& input, UniqueFd& out, std::string& outData,
            UniqueFd& err, std::string& errData);

}  // namespace norvo
