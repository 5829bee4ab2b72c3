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
// Thread-safety: the handlers run inline on the HTTP server's I/O threads and never block. The
// pending list has its own mutex, held only to append an entry or to take the list out. /wakeup
// queues its line and its responder for one writer thread, the only thread that writes (and may
// block on) the output descriptor: it writes whole lines, several at once when several wait, so a
// line is never mixed with another whatever its size, and answers each request once its own line
// is out. A full output therefore holds only the requests whose lines wait. The pending list and
// the writer share each body, so taking the list never frees bytes a line still needs.
// The metrics are thread-safe on their own; the pending gauges are set while mu_ is held, so they
// always match the list.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/common/error.h"
#include "src/common/http/http_types.h"
#include "src/common/monitor/metrics.h"

namespace norvo::agent {

class WakeupListener {
 public:
  // slot: the name /healthz reports ("" answers with an empty body). outFd: where WAKEUP lines
  // go; not owned.
  WakeupListener(std::string slot, int outFd);
  // Stops the writer. One blocked in a write that does not end (a full pipe nobody reads) is left
  // behind with what it shares, so the process can still end.
  ~WakeupListener();
  WakeupListener(const WakeupListener&) = delete;
  WakeupListener& operator=(const WakeupListener&) = delete;

  // Answers through responder once the body's WAKEUP line is out (200), or could not be written
  // (503); never blocks.
  void handleWakeup(http::Request& request, http::Responder responder);
  http::Response handlePending(const http::Request& request);
  http::Response handleHealthz(const http::Request& request) const;
  http::Response handleMetrics(const http::Request& request) const { return metrics_.handle(request); }
  // "/wakeup", "/pending", "/healthz" and "/metrics", each matched exactly and taking every
  // method; all of them run inline.
  http::Router router();

  // Called (at most once per failing write, from the writer thread) when WAKEUP lines could not
  // be written. nullptr removes it; once that returns, the old handler runs no more.
  void onOutputClosed(std::function<void()> handler);
  // The first reason a WAKEUP line could not be written ("broken pipe"), if any.
  std::optional<std::string> outputError();

 private:
  class Writer;
  // A notification's body, shared by the pending list and the writer until its line is out.
  struct Body {
    explicit Body(std::string t) : text(std::move(t)) {}
    std::string text;  // not changed while written is false
    std::atomic<bool> written{false};  // set by the writer once it reads text no more
  };

  // Constant after construction.
  const std::string slot_;
  const http::Response healthz_;  // /healthz's answer, built once

  // Thread-safe on their own; the references are constant after construction.
  metrics::Metrics metrics_;
  metrics::Counter& notifications_;
  metrics::Counter& receivedBytes_;
  metrics::Gauge& pendingCount_;  // set under mu_
  metrics::Gauge& pendingBytes_;  // set under mu_

  // Shared with the writer thread, which may outlive this object; thread-safe on its own.
  std::shared_ptr<Writer> writer_;
  std::mutex mu_;  // guards pending_
  // Bodies of accepted notifications, oldest first; guarded by mu_. Shared with the writer
  // until their lines are out; never changed once queued.
  std::vector<std::shared_ptr<Body>> pending_;
  std::size_t pendingSize_ = 0;       // guarded by mu_: the bytes held in pending_
};

}  // namespace norvo::agent
