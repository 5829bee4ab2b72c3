#include "src/common/os/pipeline.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "src/common/os/child_status.h"
#include "src/common/os/fd.h"
#include "src/common/os/look_path.h"
#include "src/common/os/pump.h"
#include "src/common/os/spawn.h"

namespace norvo {
namespace {

// Memory for a block that is about to be filled: taking it in one go, in huge pages where the
// system offers them on request, spares a page fault for every 4 KiB written, which otherwise
// dominates the cost of collecting a large output. Linux only, and advice only: elsewhere, or
// when refused, pages are faulted in as they are written.
void prepareBlock(char* data, std::size_t size) {
#if defined(MADV_HUGEPAGE) || defined(MADV_POPULATE_WRITE)
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  if (end <= begin) return;
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
#else
  (void)data;
  (void)size;
#endif
}

// Reads what is there from fd straight into the last block while it has room (a fresh block
// when it is full), so no block ever grows past kPipelineBlockSize and no byte is copied twice.
// Returns what read() returned.
ssize_t readIntoBlocks(int fd, std::vector<std::string>& blocks) {
  if (blocks.empty() || blocks.back().size() == kPipelineBlockSize) {
    blocks.emplace_back();
    blocks.back().reserve(kPipelineBlockSize);
    prepareBlock(blocks.back().data(), kPipelineBlockSize);
  }
  std::string& block = blocks.back();
  const std::size_t used = block.size();
  ssize_t n = 0;
  int readErrno = 0;
  block.resize_and_overwrite(kPipelineBlockSize,
                             [fd, used, &n, &readErrno](char* data, std::size_t room) {
                               n = ::read(fd, data + used, room - used);
                               readErrno = errno;
                               return used + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
                             });
  errno = readErrno;
  return n;
}

// A larger pipe buffer means fewer wake-ups on both sides of a pipe that carries a lot. Linux
// only, and best effort: where it is refused or not offered, the default buffer does the same
// work with more switches.
void growPipe(int fd) {
#ifdef F_SETPIPE_SZ
  // 1 MiB: the most an unprivileged process may ask for by default.
  ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
  (void)fd;
#endif
}

// Reads out (into blocks), err (into errData) and firstErr (into firstErrData), the last two
// when valid, until all reach their end.
Status collectOutput(UniqueFd& out, std::vector<std::string>& blocks, UniqueFd& err,
                     std::string& errData, UniqueFd& firstErr, std::string& firstErrData) {
  while (out.valid() || err.valid() || firstErr.valid()) {
    auto fds = pollOpen<3>({{{&out, POLLIN}, {&err, POLLIN}, {&firstErr, POLLIN}}});
    if (!fds) return fail(fds.error());
    const auto [outReady, errReady, firstErrReady] = *fds;
    if (outReady != 0) {
      ssize_t n = readIntoBlocks(out.get(), blocks);
      if (n == 0 || (n < 0 && errno != EINTR)) out.reset();
    }
    if (errReady != 0) drain(err, errData);
    if (firstErrReady != 0) drain(firstErr, firstErrData);
  }
  if (!blocks.empty() && blocks.back().empty()) blocks.pop_back();  // the read that met the end
  return {};
}

}  // namespace

PipelineOutput runPipeline(const ProcessSpec& first, const ProcessSpec& second) {
  PipelineOutput result;
  auto lookUp = [](const ProcessSpec& spec) -> Result<std::string> {
    if (spec.args.empty()) return fail("exec: no command");
    return lookPath(spec.args[0]);
  };
  Result<std::string> firstPath = lookUp(first);
  if (!firstPath) {
    result.first.status = fail(firstPath.error());
    return result;
  }
  Result<std::string> secondPath = lookUp(second);
  if (!secondPath) {
    result.second.status = fail(secondPath.error());
    return result;
  }

  auto link = makePipe();
  if (!link) {
    result.first.status = fail(link.error());
    return result;
  }
  auto out = makePipe();
  if (!out) {
    result.second.status = fail(out.error());
    return result;
  }
  growPipe(link->read.get());
  growPipe(out->read.get());
  Result<Pipe> err = pipeIf(second.stderrMode == StderrMode::kCapture);
  if (!err) {
    result.second.status = fail(err.error());
    return result;
  }
  Result<Pipe> firstErr = pipeIf(first.stderrMode == StderrMode::kCapture);
  if (!firstErr) {
    result.first.status = fail(firstErr.error());
    return result;
  }
  UniqueFd &errRead = err->read, &errWrite = err->write, &firstErrRead = firstErr->read,
           &firstErrWrite = firstErr->write;

  Result<pid_t> firstPid =
      startChild(*firstPath, first.args, -1, link->write.get(), firstErrWrite.get());
  firstErrWrite.reset();
  if (!firstPid) {
    result.first.status = fail(firstPid.error());
    return result;
  }
  result.first.started = true;
  Result<pid_t> secondPid = startChild(*secondPath, second.args, link->read.get(),
                                       out->write.get(), errWrite.get());
  // Only the children hold the pipe between them from here on, so each sees the other go.
  link->read.reset();
  link->write.reset();
  out->write.reset();
  errWrite.reset();
  if (!secondPid) {
    result.second.status = fail(secondPid.error());
    // Nothing will ever read what the first one writes: stop it rather than wait for it.
    ::kill(*firstPid, SIGTERM);
    firstErrRead.reset();
  } else {
    result.second.started = true;
    Status collected =
        collectOutput(out->read, result.out, errRead, result.err, firstErrRead, result.firstErr);
    // Close our ends before waiting, so a child still writing ends rather than blocks.
    out->read.reset();
    errRead.reset();
    firstErrRead.reset();
    Result<int> status = waitForChild(*secondPid);
    if (!status) {
      result.second.status = fail(status.error());
    } else {
      result.second.status = exitStatusResult(*status);
      if (result.second.status && !collected) result.second.status = fail(collected.error());
    }
  }
  Result<int> status = waitForChild(*firstPid);
  if (!status) {
    result.first.status = fail(status.error());
  } else {
    result.first.status = exitStatusResult(*status);
    result.first.brokenPipe = WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE;
  }
  return result;
}

}  // namespace norvo
