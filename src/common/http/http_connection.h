// One connection of the HTTP server.
//
// A Connection runs the keep-alive loop of one client socket as a chain of asynchronous steps on
// one I/O thread's loop: wait for a request head, read the body, hand the request to its
// handler, write the answer, and start over. Nothing in the loop blocks a thread: waiting for a
// slow or idle client costs only the connection's memory, and a handler that may block runs on
// the worker pool while the loop waits for its answer. Each phase has its own time limit
// (ServerOptions): the head, the keep-alive idle wait, the body and the answer's write. Inline
// routes are handled on the I/O thread itself; blocking ones on the pool, their answer posted
// back; asynchronous ones answer through a Responder whose call is dispatched to the loop.
//
// Thread-safety: a Connection's own fields belong to the one thread that runs its loop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "src/common/http/http_io_loop.h"
#include "src/common/http/http_request_parser.h"
#include "src/common/http/http_server.h"
#include "src/common/http/http_types.h"
#include "src/common/http/http_worker_pool.h"
#include "src/common/http/server_shared.h"

namespace norvo::http {

// Sockets and timers bound to one io_context's own executor: no strand, no polymorphic executor.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, IoExecutor>;
using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>,
                                                IoExecutor>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // socket is made on loop's io_context; the connection lives on loop's thread.
  Connection(ServerShared& shared, IoLoop& loop, Socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd();
  // Waiting for a request with nothing of it read yet; see ServerShared::setIdle.
  std::atomic<bool> idle{false};
  IoExecutor executor();
  IoLoop& loop() { return loop_; }
  // Starts the keep-alive loop; call once, after ServerShared::admit, on the loop's thread.
  void start();
  // What the loop's readiness set told of the socket; on the loop's thread.
  void onEvents(const Readiness& news);
  // The answer to the request being handled; on the connection's I/O thread. Dropped when the
  // connection closed meanwhile.
  void onResponse(Response response);

 private:
  enum class Phase { kIdle, kHead, kBody, kHandling, kWriting, kLingering, kDone };
  // What the connection waits for from the socket, if anything.
  enum class Waiting { kNothing, kRead, kAnswer, kContinue };

  void beginRequest(bool first);
  void waitReadable();
  // Reading a request (http_request_reading.cc).
  void onReadable();
  void sendContinue();
  // Reads a Content-Length body's next bytes straight into the body.
  void readBodyDirect(std::size_t room);
  // Bytes just read while nothing of a head waits in in_: a whole head among them is parsed
  // where it lies. False when they hold no whole head (the caller buffers them).
  bool headInPlace(std::string_view bytes);
  void onHeadBytes();
  // rest: the bytes that followed the head, not in in_.
  void onHead(RequestHead head, std::string_view rest);
  // Feeds body bytes; true when the body ended (and the request went on to its handler).
  bool consumeBody(std::string_view bytes);
  // After a body ended, as consumeBody's result: hands the request on, or not yet.
  bool afterBodyBytes();
  // When the body in progress is due, given what has arrived of it; nullopt: no deadline.
  std::optional<std::chrono::steady_clock::time_point> bodyDue() const;

  // Keeps a handled request's body room for the next body, up to what a connection keeps.
  void keepBodyRoom(std::string& body);
  void onBodyEnded(bool complete);
  void dispatch();
  void writeOut(bool thenLinger);
  void writeSome();
  // The answer's part i (see writingPart_).
  std::string& outPart(std::size_t i);
  // Counts n more bytes as written, letting each piece written whole go.
  void advanceWritten(std::size_t n);
  void onWritten(const boost::system::error_code& ec);
  void rejectRequest(int status, std::string_view message);
  void linger();
  void onDeadline();
  // Sets the time limit of the phase that begins, or none. Moving the deadline later costs no
  // timer operation: the timer goes on waiting for its earlier time, then waits again for the
  // current deadline.
  void arm(std::optional<std::chrono::milliseconds> limit);
  void startTimer(std::chrono::steady_clock::time_point at);
  void onTimer(std::uint64_t generation, const boost::system::error_code& ec);
  void finish();

  ServerShared& shared_;
  IoLoop& loop_;
  Socket socket_;  // until start() hands the descriptor to the loop
  int fd_;
  bool registered_ = false;  // fd_ is in the loop's readiness set
  Timer timer_;
  std::string remoteAddress_;

  Phase phase_ = Phase::kIdle;
  Waiting waiting_ = Waiting::kNothing;
  // Whether the socket may have bytes to read, or room to write: set by each event, cleared when
  // a read or write finds it exhausted (edge-triggered: only a change raises the next event).
  bool readable_ = false;
  bool writable_ = true;
  bool peerClosed_ = false;  // the peer shut its side, or the socket failed
  std::size_t continueSent_ = 0;  // bytes of "100 Continue" written
  // The current phase's deadline; max(): none.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool timerWaiting_ = false;  // the timer's wait for timerAt_ is outstanding
  std::chrono::steady_clock::time_point timerAt_;
  std::uint64_t timerGeneration_ = 0;  // tells the current wait from one it replaced
  std::string in_;             // received and not yet consumed
  std::string bodyRoom_;       // a past body's buffer, reused by the next body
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
  std::vector<std::string> outPieces_;  // or its body's pieces, each let go once written
  // The answer is out_, outBody_, then outPieces_ one after the other: the part being written
  // (0 the head, 1 the body, 2 on the pieces) and how much of it is written.
  std::size_t writingPart_ = 0;
  std::size_t writtenOfPart_ = 0;
  bool writeArmed_ = false;  // the write limit runs: the socket was full
};

}  // namespace norvo::http
