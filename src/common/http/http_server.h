// The HTTP/1.1 server behind the dispatcher and the wakeup listener.
//
// Event-driven: accepting, reading and writing are asynchronous on a small fixed number of I/O
// threads, each with a loop of its own that its connections stay on (http_io_loop.h), so an idle
// or slow client costs a few kilobytes of memory and never a thread. A handler runs on the I/O thread that read its request, which costs no
// cross-thread hand-off; a route declared blocking (Router::handleBlocking) runs on worker
// threads, added on demand up to the connection cap, so a handler that blocks for seconds delays
// no other connection; an asynchronous route answers through a Responder, from any thread.
// Keep-alive is supported. A connection over the cap is closed at once.
//
// The pieces: this file's Server owns the listening socket, the accept loop and the connection
// registry; http_connection.h runs one connection's keep-alive loop with its time limits;
// http_request_parser.h holds every rule about what a request may look like; http_worker_pool.h
// runs handlers that may block.
//
// Lifecycle: listen() binds; serve() accepts until close() or shutdown(). close() stops at once:
// the listening socket and every connection are closed, requests in flight are cut off (their
// handlers run to completion, but their answers are dropped). shutdown(deadline) stops accepting,
// closes idle connections and lets requests in flight finish until the deadline;
// beginShutdown(deadline) does the same without waiting. Calling close() or shutdown() before
// listen() makes listen() and serve() return the closed condition at once. close(), shutdown(),
// beginShutdown() and port() may be called from any thread. The destructor closes the server and,
// unless abandonHandlersOnDestroy is set, waits for handlers still running, so handlers never
// outlive the objects they use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "src/common/error.h"
#include "src/common/http/http_types.h"

namespace norvo::http {

// A minimum rate for receiving a body: `first` for the first `firstBytes`, then at least
// `bytesPerSecond` on average from the end of the head, so a large body from a slow network still
// arrives while a client that trickles bytes cannot hold a connection for long.
struct BodyRate {
  std::chrono::milliseconds first = std::chrono::seconds(30);
  std::size_t firstBytes = 64 * 1024;
  std::size_t bytesPerSecond = 64 * 1024;
};

struct ServerOptions {
  // Bodies longer than this are cut to it before the handler sees them (Request::bodyTruncated);
  // the rest is read and dropped. nullopt: no limit.
  std::optional<std::size_t> bodyLimit;
  // Time allowed to receive a request's headers, counted from the accept or the end of the
  // previous answer (so it covers the keep-alive idle wait unless idleTimeout is set). nullopt:
  // no limit.
  std::optional<std::chrono::milliseconds> headerTimeout = std::chrono::seconds(10);
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxConnections = 256;
  // Keep-alive idle time between an answer and the next request's first byte; the head then has
  // headerTimeout from that byte. nullopt: headerTimeout covers the wait.
  std::optional<std::chrono::milliseconds> idleTimeout = std::nullopt;
  // Time allowed to receive a whole body once the head is in; past it the handler gets what
  // arrived (Request::bodyIncomplete). nullopt: no limit.
  std::optional<std::chrono::milliseconds> bodyTimeout = std::nullopt;
  // The body's minimum rate; missing it ends the body like bodyTimeout. With both set, the
  // earlier deadline counts. nullopt: no rate.
  std::optional<BodyRate> bodyRate = std::nullopt;
  // After a request whose body was at least this large, freed memory is handed back to the
  // system (see releaseFreedMemory), so a burst of large bodies does not stay resident.
  // nullopt: never.
  std::optional<std::size_t> trimAfterBodyBytes = std::nullopt;
  // Time allowed to write an answer. nullopt: no limit.
  std::optional<std::chrono::milliseconds> writeTimeout = std::nullopt;
  // When set, the destructor does not wait for handlers still running: they go on (or stay
  // blocked) on their threads, and their answers are dropped. For a service whose process ends
  // right after the server; the handler must own what it uses (see handlerState) and the
  // process must end without destroying what they might still reach (see handlersAbandoned()).
  bool abandonHandlersOnDestroy = false;
  // Kept alive as long as any handler may still run, abandoned ones included.
  std::shared_ptr<const void> handlerState = nullptr;
};

class Server {
 public:
  // Serves every path with handler, on the worker pool (it may block).
  explicit Server(Handler handler, ServerOptions options = {});
  // Serves router; see Router for where each route runs.
  explicit Server(Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "HOST:PORT" (port 0 picks a free port). On failure the error reads like
  // "listen tcp 0.0.0.0:18081: bind: address already in use". After close()/shutdown() it returns
  // the closed condition (see serve()).
  Status listen(std::string_view address);
  // The bound port, 0 before listen().
  std::uint16_t port() const;
  // Accepts and serves until close() or shutdown(); then returns success. Other failures are
  // returned as errors.
  Status serve();
  Status listenAndServe(std::string_view address);

  void close();
  // Returns once every request in flight finished (success) or at the deadline, when it closes
  // what is left and fails with "context deadline exceeded" (kind kTimeout).
  Status shutdown(std::chrono::milliseconds deadline);
  // Starts the same graceful shutdown and returns at once; at the deadline the server closes.
  void beginShutdown(std::chrono::milliseconds deadline);

  // Connections open right now.
  std::size_t connectionCount() const;

  // True once a server in this process was destroyed while handlers still ran under
  // abandonHandlersOnDestroy. The process must then end without running static destructors
  // (flush its streams and _Exit), as an abandoned handler may still use them.
  static bool handlersAbandoned();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvo::http
