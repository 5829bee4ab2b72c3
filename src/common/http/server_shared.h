// What the HTTP server, its connections and its worker tasks share: the options, the handler,
// the worker pool, the registry of open connections and the I/O threads' loops.
// Connections and worker tasks keep it alive through shared pointers, so a handler abandoned by
// an immediate close still finds everything it touches.
//
// Each I/O thread runs a loop of its own (http_io_loop.h), and a connection lives on one of them
// for its whole life: its steps never pass between threads, so they need no strand and the
// threads never hand a reactor's lock back and forth. Only answers from worker threads cross
// over, posted to the connection's own loop.
//
// Thread-safety: the registry and flags are guarded by mu_; everything else is constant after
// construction or thread-safe by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "src/common/http/http_io_loop.h"
#include "src/common/http/http_server.h"
#include "src/common/http/http_types.h"
#include "src/common/http/http_worker_pool.h"

namespace norvo::http {

class Connection;

using IoExecutor = boost::asio::io_context::executor_type;

struct ServerShared : std::enable_shared_from_this<ServerShared> {
  ServerShared(Router router, ServerOptions options, int ioThreads);
  // Destroys the loops in order, the acceptor's first (see loops).
  ~ServerShared();
  ServerShared(const ServerShared&) = delete;
  ServerShared& operator=(const ServerShared&) = delete;

  // Registers a new connection; false when the server is stopping or at its connection cap
  // (the caller then closes the socket at once).
  bool admit(Connection* connection, int fd);
  // Takes a connection out of the registry; from then on nobody else touches its socket.
  void remove(Connection* connection);
  // Records whether a connection waits for a request with nothing of it read yet. False when it
  // goes idle while the server drains: it must close. Takes no lock: a connection sets its flag
  // and then reads draining_, beginDrain() sets draining_ and then reads the flags, both in
  // sequentially consistent order, so at least one of them sees the other.
  bool setIdle(Connection* connection, bool idle);
  bool closed() const { return closed_.load(); }
  bool draining() const { return draining_.load(); }
  // Immediate close: every connection's socket is shut down, which ends its pending reads and
  // writes; handlers in progress have their answers dropped.
  void closeAll();
  // Graceful: idle connections are shut down, the others close after their current answer.
  void beginDrain();
  // Waits until no connection is left or the server was closed, at most until `until`. True
  // when none is left.
  bool waitDrained(std::chrono::steady_clock::time_point until);
  std::size_t connectionCount() const;

  // Constant after construction.
  const ServerOptions options;
  const Router router;
  WorkerPool pool;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a connection left, or the server was closed
  // Guarded by mu_: each open connection and its socket, which closeAll()/beginDrain() shut
  // down and only the connection closes.
  std::unordered_map<Connection*, int> connections_;
  // Written under mu_, read without it.
  std::atomic<bool> closed_{false};
  std::atomic<bool> draining_{false};

 public:
  // One per I/O thread; the first also runs the accept loop. Declared last, so destroyed first:
  // destroying them destroys the connections, while the registry above still exists. The first
  // goes first, as its pending accept owns a socket made on another one; every other loop owns
  // only connections of its own.
  std::vector<std::unique_ptr<IoLoop>> loops;
};

}  // namespace norvo::http
