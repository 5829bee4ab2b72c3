// The wakeup listener: a slot's mailbox.
//
// POST /wakeup stores the request body in the pending list and writes it as one WAKEUP line,
// "WAKEUP <body>\n", to the output file descriptor (standard output in `agent wakeup`, read by the
// agent-side monitor). GET /pending hands out and empties the pending list as one JSON array.
// /healthz answers the slot's identity so the dispatcher can tell which slot a URL leads to.
//
// Thread-safety: the handlers run concurrently on the HTTP server's threads. The pending list has
// its own mutex, held only to append an entry or to take the list out. WAKEUP lines are written
// under a second mutex that guards nothing but the output descriptor, each line with write(2)
// calls that nothing else interleaves, so a line is never mixed with another whatever its size.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "src/common/http_types.h"

namespace norvo::agent {

class WakeupListener {
 public:
  // slot: the name /healthz reports ("" answers with an empty body). outFd: where WAKEUP lines
  // go; not owned.
  WakeupListener(std::string slot, int outFd);
  WakeupListener(const WakeupListener&) = delete;
  WakeupListener& operator=(const WakeupListener&) = delete;

  http::Response handleWakeup(const http::Request& request);
  http::Response handlePending(const http::Request& request);
  http::Response handleHealthz(const http::Request& request);
  // "/wakeup", "/pending" and "/healthz", each matched exactly and taking every method.
  http::Router router();

 private:
  void writeWakeupLine(const std::string& body);

  // Constant after construction.
  const std::string slot_;
  const int outFd_;

  std::mutex outMu_;  // guards writes to outFd_
  std::mutex mu_;     // guards pending_
  std::vector<std::string> pending_;  // bodies of accepted notifications, oldest first
};

}  // namespace norvo::agent
