// The sockets one I/O thread watches, edge-triggered: each is registered once for its whole
// life, and an event says only that something changed since the last one, so the connection
// keeps track of what it may do. This is the server's one system-specific piece: epoll on
// Linux, kqueue on macOS and the BSDs.
//
// Thread-safety: add, remove and take on one thread, the loop's.
#pragma once

#include <cstddef>
#include <span>

#include "src/common/os/fd.h"

namespace norvo::http {

struct Readiness {
  void* tag = nullptr;      // what add() was given for the socket
  bool readable = false;    // bytes arrived
  bool writable = false;    // room to send
  bool peerClosed = false;  // the peer will send nothing more; what it sent may still wait
  bool failed = false;      // hung up or in error: reads and writes will tell which
};

class ReadinessSet {
 public:
  // Throws std::runtime_error when the system refuses one.
  ReadinessSet();

  // A descriptor that polls readable while some registered socket has news; wait on it with
  // the io_context, then take().
  int fd() const { return set_.get(); }
  // Watches fd for reading and writing. False when the system refused.
  bool add(int fd, void* tag);
  // Stops watching fd; call before closing it, as a child process that inherited the socket
  // would otherwise keep it watched.
  void remove(int fd);
  // The news gathered so far, without waiting; how many entries of out were filled. One socket
  // may fill two entries (kqueue reports reading and writing apart).
  std::size_t take(std::span<Readiness> out);

 private:
  UniqueFd set_;
};

}  // namespace norvo::http
