// One connection of the HTTP server and the state its connections share.
//
// A Connection runs the keep-alive loop of one client socket as a chain of asynchronous steps on
// its own strand: wait for a request head, read the body, hand the request to its handler, write
// the answer, and start over. Nothing in the loop blocks a thread: waiting for a slow or idle
// client costs only the connection's memory, and a handler that may block runs on the worker
// pool while the loop waits for its answer. Each phase has its own time limit (ServerOptions):
// the head, the keep-alive idle wait, the body and the answer's write. Inline routes are handled
// on the strand itself; blocking ones on the pool, their answer posted back; asynchronous ones
// answer through a Responder whose call is dispatched to the strand.
//
// ServerShared is what the server, its connections and its worker tasks share: the options, the
// handler, the worker pool, the registry of open connections and the io_context. Connections
// and worker tasks keep it alive through shared pointers, so a handler abandoned by an immediate
// close still finds everything it touches.
//
// Thread-safety: a Connection's own fields belong to its strand. ServerShared's registry and
// flags are guarded by its mu; everything else in it is constant after construction or
// thread-safe by itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "src/common/http/http_request_parser.h"
#include "src/common/http/http_server.h"
#include "src/common/http/http_types.h"
#include "src/common/http/http_worker_pool.h"

namespace norvo::http {

class Connection;

struct ServerShared : std::enable_shared_from_this<ServerShared> {
  ServerShared(Router router, ServerOptions options, int ioThreads);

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
  // Declared last, so destroyed first: destroying it destroys the pending operations that own
  // the connections, while the registry above still exists.
  boost::asio::io_context io;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerShared& shared, boost::asio::ip::tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd();
  // Waiting for a request with nothing of it read yet; see ServerShared::setIdle.
  std::atomic<bool> idle{false};
  boost::asio::ip::tcp::socket::executor_type executor();
  // Starts the keep-alive loop; call once, after ServerShared::admit.
  void start();
  // The answer to the request being handled; on the connection's strand. Dropped when the
  // connection closed meanwhile.
  void onResponse(Response response);

 private:
  enum class Phase { kIdle, kHead, kBody, kHandling, kWriting, kLingering, kDone };

  void beginRequest(bool first);
  void waitReadable();
  void onReadable(const boost::system::error_code& ec);
  void onHeadBytes();
  void onHead(RequestHead head);
  // Feeds body bytes; true when the body ended (and the request went on to its handler).
  bool consumeBody(std::string_view bytes);
  void onBodyEnded(bool complete);
  void dispatch();
  void writeOut(bool thenLinger);
  void writeSome();
  void onWritten(const boost::system::error_code& ec);
  void rejectRequest(int status, std::string_view message);
  void linger();
  void onDeadline();
  void arm(std::optional<std::chrono::milliseconds> limit);
  // When the body in progress is due, given what has arrived of it; nullopt: no deadline.
  std::optional<std::chrono::steady_clock::time_point> bodyDue() const;
  void finish();

  ServerShared& shared_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::string remoteAddress_;

  Phase phase_ = Phase::kIdle;
  bool registered_ = false;
  std::uint64_t deadlineGeneration_ = 0;
  std::string in_;             // received and not yet consumed
  std::size_t scanFrom_ = 0;   // where the search for the end of the head goes on
  std::optional<RequestHead> head_;
  std::optional<BodyDecoder> body_;
  bool bodyIncomplete_ = false;
  std::chrono::steady_clock::time_point bodyStarted_;
  std::uint64_t bodyReceived_ = 0;  // bytes of the body's framing read so far
  bool trimAfterAnswer_ = false;    // a large body was handled: release freed memory
  bool restUnread_ = false;  // the body was too long to read through: close after the answer
  bool keepAlive_ = false;
  bool lingerAfterWrite_ = false;
  std::string out_;      // the head of the answer being written
  std::string outBody_;  // its body, taken from the handler's answer
  std::size_t written_ = 0;  // bytes of head and body written so far
  bool writeArmed_ = false;  // the write limit runs: the socket was full
};

}  // namespace norvo::http
