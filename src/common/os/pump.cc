/*
 * pump polls one child's input, output and error pipes until all three descriptors are closed. The
 * write branch and drain close each descriptor once its stream is done or broken, and that is what
 * ends the loop.
 */
#include "src/common/os/pump.h"

#include <unistd.h>

#include <algorithm>

namespace norvo {

Result<Pipe> pipeIf(bool wanted) {
  if (!wanted) return Pipe{};
  return makePipe();
}

void drain(UniqueFd& fd, std::string& into) {
  std::array<char, 64 * 1024> buffer;
  ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n > 0) {
    into.append(buffer.data(), static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // End of file or a real failure closes the descriptor; EINTR and EAGAIN leave it open for the
    // next poll.
    fd.reset();
  }
}

Status pump(UniqueFd& in, const std::string& input, UniqueFd& out, std::string& outData,
            UniqueFd& err, std::string& errData) {
  std::size_t written = 0;
  // Non-blocking, so a write into a full pipe returns what fits or EAGAIN instead of stalling the
  // reading of output.
  if (in.valid()) {
    // With nothing to write, closing at once gives the child end of file; a zero-byte chunk would
    // never advance written.
    if (input.empty()) {
      in.reset();
    } else {
      (void)setNonBlocking(in.get());
    }
  }
  while (in.valid() || out.valid() || err.valid()) {
    auto fds = pollOpen<3>({{{&in, POLLOUT}, {&out, POLLIN}, {&err, POLLIN}}});
    if (!fds) return fail(fds.error());
    const auto [inReady, outReady, errReady] = *fds;
    if (inReady != 0) {
      // For 100 KiB of input: 64 KiB first, then the remaining 36 KiB.
      std::size_t chunk = std::min<std::size_t>(input.size() - written, 64 * 1024);
      ssize_t n = ::write(in.get(), input.data() + written, chunk);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        if (written == input.size()) in.reset();
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        // The child closed its input (EPIPE) or it broke otherwise: stop feeding and let the
        // exit status tell whether that mattered.
        in.reset();
      }
    }
    // Any revents counts, including POLLHUP, where read returns 0 and drain closes the descriptor.
    if (outReady != 0) drain(out, outData);
    if (errReady != 0) drain(err, errData);
  }
  return {};
}

}  // namespace norvo
