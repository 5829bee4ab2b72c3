// Test helpers for HTTP: a recording stand-in server and a raw socket connection.
//
// StubServer listens on 127.0.0.1 at a free port from construction to destruction and records
// every request it receives (method, target, path, headers, body) before answering it. The
// answer comes from a per-path handler when one is set for the request's path, else from the
// default handler (200 with an empty body until set). All methods are safe to call from any
// thread while requests arrive; handlers run on the server's connection threads.
//
// RawConnection is a blocking client socket for tests that must control the bytes on the wire
// (keep-alive, malformed requests, half-sent requests). Its reads give up after a generous
// time-out so a broken server fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/common/http/http_server.h"
#include "src/common/http/http_types.h"

namespace norvo {

class StubServer {
 public:
  explicit StubServer(http::ServerOptions options = {});
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string url() const;
  std::uint16_t port() const { return port_; }

  // The answer for every path without a handler of its own.
  void setHandler(http::Handler handler);
  // A fixed answer for every path without a handler of its own.
  void setResponse(int status, std::string body = "", http::Headers headers = {});
  // The answer for one exact path (the target without its query).
  void handle(std::string path, http::Handler handler);
  void respond(std::string path, int status, std::string body = "", http::Headers headers = {});

  // Every request received so far, in arrival order.
  std::vector<http::Request> requests() const;
  // Waits until at least n requests arrived; false at the time-out.
  bool waitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clearRequests();

  // Closes the server at once (connections cut off); the destructor does it too.
  void stop();

 private:
  http::Response answer(http::Request& request);

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<http::Request> requests_;            // guarded by mu_
  http::Handler fallback_;                         // guarded by mu_
  std::map<std::string, http::Handler> byPath_;    // guarded by mu_

  http::Server server_;
  std::uint16_t port_ = 0;  // constant after construction
  std::thread serving_;
};

// A raw HTTP/1.x exchange over one TCP connection to 127.0.0.1.
struct RawResponse {
  int status = 0;
  std::string statusLine;  // e.g. "HTTP/1.1 200 OK"
  http::Headers headers;
  std::string body;
  std::string header(std::string_view name) const {
    return std::string(http::findHeader(headers, name));
  }
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port,
                         std::chrono::milliseconds readTimeout = std::chrono::seconds(15));
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one response (Content-Length framed; none for HEAD and 1xx/204/304); nullopt when the
  // connection closed, reset or timed out before a whole response arrived.
  std::optional<RawResponse> readResponse(bool headRequest = false);
  // Reads until the peer closes. True when it closed (EOF or reset) with no further byte sent;
  // false if data arrived or the read timed out.
  bool closedWithoutData();
  // Half-closes the sending side.
  void shutdownWrite();

 private:
  bool fill();  // reads more into buffer_; false on EOF, error or time-out

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace norvo
