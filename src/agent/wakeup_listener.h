// The wakeup listener: a slot's mailbox.
//
// POST /wakeup stores the request body in the pending list and writes it as one WAKEUP line,
// "WAKEUP <body>\n", to the output file descriptor (standard output in `agent wakeup`, read by the
// agent-side monitor). GET /pending hands out and empties the pending list as one JSON array.
// /healthz answers the slot's identity so the dispatcher can tell which slot a URL leads to.
// GET /metrics answers the notifications and bytes received and the pending list's length in the
// Prometheus text format.
//
// A WAKEUP line that cannot be written (the monitor reading the output is gone) means the
// notification was not delivered: that request is answered 503 "standard output closed", the
// cause is kept for outputError(), and the handler set with onOutputClosed() is called so the
// command can end the orderly way.
//
// Thread-safety: the handlers run concurrently on the HTTP server's threads. The pending list has
// its own mutex, held only to append an entry or to take the list out. WAKEUP lines are written
// under a second mutex that guards the output descriptor and its error, each line with write(2)
// calls that nothing else interleaves, so a line is never mixed with another whatever its size.
// A third mutex guards the output-closed handler and is held while it runs.
// The metrics are thread-safe on their own; the pending gauges are set while mu_ is held, so they
// always match the list.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/common/error.h"
#include "src/common/http_types.h"
#include "src/common/metrics.h"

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
  http::Response handleMetrics(const http::Request& request) const { return metrics_.handle(request); }
  // "/wakeup", "/pending", "/healthz" and "/metrics", each matched exactly and taking every
  // method; "/healthz" and "/metrics" are non-blocking.
  http::Router router();

  // Called (at most once per failing line, from a handler's thread) when a WAKEUP line could not
  // be written. nullptr removes it; once that returns, the old handler runs no more.
  void onOutputClosed(std::function<void()> handler);
  // The first reason a WAKEUP line could not be written ("broken pipe"), if any.
  std::optional<std::string> outputError();

 private:
  Status writeWakeupLine(const std::string& body);

  // Constant after construction.
  const std::string slot_;
  const int outFd_;

  // Thread-safe on their own; the references are constant after construction.
  metrics::Metrics metrics_;
  metrics::Counter& notifications_;
  metrics::Counter& receivedBytes_;
  metrics::Gauge& pendingCount_;  // set under mu_
  metrics::Gauge& pendingBytes_;  // set under mu_

  std::mutex outMu_;  // guards writes to outFd_ and outputError_
  std::optional<std::string> outputError_;
  std::mutex closedMu_;  // guards outputClosed_, held while it runs
  std::function<void()> outputClosed_;
  std::mutex mu_;     // guards pending_
  std::vector<std::string> pending_;  // bodies of accepted notifications, oldest first
  std::size_t pendingSize_ = 0;       // guarded by mu_: the bytes held in pending_
};

}  // namespace norvo::agent
