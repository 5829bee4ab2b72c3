// The HTTP/1.1 server behind the dispatcher and the wakeup listener.
//
// Each connection is served on its own thread, up to a cap on concurrent connections, so a
// handler that blocks for seconds does not delay other connections. Keep-alive is supported.
//
// Lifecycle: listen() binds; serve() accepts until close() or shutdown(). close() stops at once:
// the listening socket and every connection are closed, requests in flight are cut off (their
// handlers run to completion, but their answers are dropped). shutdown(deadline) stops accepting,
// closes idle connections and lets requests in flight finish until the deadline. Calling close()
// or shutdown() before listen() makes listen() and serve() return the closed condition at once.
// close(), shutdown() and port() may be called from any thread. The destructor closes the server
// and joins every connection thread, so handlers never outlive the objects they use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "src/common/error.h"
#include "src/common/http_types.h"

namespace norvo::http {

struct ServerOptions {
  // Bodies longer than this are cut to it before the handler sees them (Request::bodyTruncated);
  // the rest is read and dropped. nullopt: no limit.
  std::optional<std::size_t> bodyLimit;
  // Time allowed to receive a request's headers, and to wait idle between keep-alive requests.
  // nullopt: no time-outs.
  std::optional<std::chrono::milliseconds> headerTimeout = std::chrono::seconds(10);
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxConnections = 256;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvo::http
