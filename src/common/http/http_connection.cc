#include "src/common/http/http_connection.h"

#include <sys/socket.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <iterator>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "src/common/http/answer_head.h"
#include "src/common/http/http_request_reading.h"
#include "src/common/net/peer_address.h"
#include "src/common/os/process_setup.h"
#include "src/common/quote.h"
#include "src/common/text.h"

namespace norvo::http {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// How long a closing connection keeps reading what the client still sends, so the client reads
// the answer before it sees a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// A connection keeps its buffers between requests up to this size, so small requests and answers
// cost no allocation; larger ones are released after use.
constexpr std::size_t kKeptBuffer = 64 * 1024;
// Answers in pieces of this many bytes or more give their memory back once written.
constexpr std::size_t kTrimAfterPieceBytes = 1024 * 1024;

// Drops a buffer's memory when it grew past what a connection keeps between requests.
void keepSmall(std::string& buffer) {
  if (buffer.capacity() > kKeptBuffer) {
    std::string().swap(buffer);
  } else {
    buffer.clear();
  }
}

// The path of a request target: the target without its query; for the absolute form
// ("http://host/p?q") the part after the authority.
std::string pathOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        equalsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      std::size_t slash = rest.find('/');
      return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    }
  }
  return std::string(target);
}

// A responder's way back to its connection. It owns the connection (and the server's shared
// state, destroyed after it), so an answer may come from any thread at any time; a connection
// that closed meanwhile drops it.
class ConnectionSink : public ResponseSink {
 public:
  ConnectionSink(std::shared_ptr<ServerShared> shared, std::shared_ptr<Connection> connection)
      : shared_(std::move(shared)), connection_(std::move(connection)) {}

  void send(Response response) override {
    // Inline when already on the connection's thread (an inline handler answering at once).
    net::dispatch(connection_->executor(),
                  [connection = connection_, response = std::move(response)]() mutable {
                    connection->onResponse(std::move(response));
                  });
  }
  bool runBlocking(std::function<void()> task) override {
    return shared_->pool.submit(std::move(task));
  }
  // One loop's answers go over in one posted step: one wake-up of its thread for the lot.
  const void* batchKey() const override { return &connection_->loop(); }
  void sendBatch(Batch batch) override {
    net::post(connection_->executor(), [batch = std::move(batch)]() mutable {
      for (auto& [sink, response] : batch) {
        static_cast<ConnectionSink&>(*sink).connection_->onResponse(std::move(response));
      }
    });
  }

 private:
  std::shared_ptr<ServerShared> shared_;  // declared first, so it goes last
  std::shared_ptr<Connection> connection_;
};

std::string handlerName(const Request& request) {
  return fmt::format("handler for {} {}", request.method, quote(request.path));
}

// Runs call like callGuarded, naming the handler only when it failed.
template <typename F>
Response guarded(const Request& request, F&& call) {
  try {
    return call();
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    return callGuarded(handlerName(request), [&]() -> Response { std::rethrow_exception(failure); });
  }
}

// Calls an asynchronous route's handler. Only a failure before the handler answered or handed
// its responder on gives 500 at once; otherwise the answer stays the handler's.
void runAsync(const Router::Route& route, Request& request, const Responder& responder) {
  Response failed = guarded(request, [&] {
    route.async(request, responder);
    return Response{};
  });
  if (failed.status == 500 && !responder.answered()) responder(std::move(failed));
}

}  // namespace

// --- one connection ---------------------------------------------------------------------------

Connection::Connection(ServerShared& shared, IoLoop& loop, Socket socket)
    : shared_(shared),
      loop_(loop),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      timer_(loop.io().get_executor()) {}

Connection::~Connection() {
  if (phase_ != Phase::kDone) shared_.remove(this);
  // Not started, or let go with its loop: the socket is still open.
  if (socket_.is_open()) {
    error_code ignored;
    socket_.close(ignored);
  } else if (fd_ >= 0 && phase_ != Phase::kDone) {
    ::close(fd_);
  }
}

int Connection::fd() { return fd_; }

IoExecutor Connection::executor() { return timer_.get_executor(); }

void Connection::start() {
  error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(net::ip::tcp::no_delay(true), ec);
  remoteAddress_ = peerAddress(fd_);
  // From here on the socket is the loop's (see IoLoop); a failure to register closes it.
  socket_.release(ec);
  if (ec || !loop_.add(fd_, shared_from_this())) {
    if (!ec) ::close(fd_);
    phase_ = Phase::kDone;
    shared_.remove(this);
    return;
  }
  registered_ = true;
  beginRequest(true);
}

void Connection::onEvents(const Readiness& news) {
  if (phase_ == Phase::kDone) return;
  // A hang-up or an error is told by the next read or write, so both are let go on.
  if (news.peerClosed || news.failed) peerClosed_ = true;
  if (news.readable || news.peerClosed || news.failed) readable_ = true;
  if (news.writable || news.failed) writable_ = true;
  Waiting waiting = waiting_;
  if (waiting == Waiting::kRead && readable_) {
    waiting_ = Waiting::kNothing;
    onReadable();
  } else if ((waiting == Waiting::kAnswer || waiting == Waiting::kContinue) && writable_) {
    waiting_ = Waiting::kNothing;
    if (waiting == Waiting::kAnswer) {
      writeSome();
    } else {
      sendContinue();
    }
  }
}

void Connection::beginRequest(bool first) {
  if (in_.empty()) keepSmall(in_);
  if (!shared_.setIdle(this, in_.empty())) return finish();  // the server drains
  phase_ = in_.empty() ? Phase::kIdle : Phase::kHead;
  head_.reset();
  body_.reset();
  bodyIncomplete_ = false;
  restUnread_ = false;
  scanFrom_ = 0;
  const ServerOptions& o = shared_.options;
  // The first request's head is due within the head limit of the accept; between requests the
  // idle limit applies until the next request's first byte (the head limit when none is set).
  arm(first || !o.idleTimeout || phase_ == Phase::kHead ? o.headerTimeout : o.idleTimeout);
  if (phase_ == Phase::kHead) return onHeadBytes();  // pipelined
  waitReadable();
}

void Connection::waitReadable() {
  waiting_ = Waiting::kRead;
  if (!readable_) return;  // onEvents goes on when bytes arrive
  // Bytes wait already: read them from the loop rather than from here, which may be deep in
  // the previous request's steps.
  net::post(executor(), [self = shared_from_this()] {
    if (self->waiting_ != Waiting::kRead) return;
    self->waiting_ = Waiting::kNothing;
    self->onReadable();
  });
}

void Connection::onBodyEnded(bool complete) {
  if (!complete) bodyIncomplete_ = true;
  dispatch();
}

void Connection::dispatch() {
  arm(std::nullopt);
  phase_ = Phase::kHandling;

  Request taken;
  taken.method = head_->method;  // kept: a HEAD answer goes without its body
  taken.target = std::move(head_->target);
  taken.path = pathOf(taken.target);
  taken.headers = std::move(head_->headers);
  taken.bodyTruncated = body_->dropped() > 0;
  taken.bodyIncomplete = bodyIncomplete_;
  taken.body = std::move(body_->body());
  trimAfterAnswer_ = shared_.options.trimAfterBodyBytes &&
                     bodyReceived_ >= *shared_.options.trimAfterBodyBytes;
  taken.remoteAddress = remoteAddress_;
  keepAlive_ = head_->keepAlive && !restUnread_ && !bodyIncomplete_;
  body_.reset();

  const Router::Route& route = shared_.router.find(taken.path);
  // A handler called here and now gets the request from this frame: it takes what it keeps,
  // and the body's room left to it serves the next body.
  if (route.runs == Router::Runs::kInline && route.handler) {
    Response response = guarded(taken, [&] { return route.handler(taken); });
    keepBodyRoom(taken.body);
    return onResponse(std::move(response));
  }
  auto self = shared_from_this();
  auto shared = shared_.shared_from_this();
  if (route.async && route.runs == Router::Runs::kInline) {
    runAsync(route, taken, Responder(std::make_shared<ConnectionSink>(shared, self)));
    keepBodyRoom(taken.body);
    return;
  }
  auto request = std::make_shared<Request>(std::move(taken));
  if (route.async) {
    Responder responder(std::make_shared<ConnectionSink>(shared, self));
    auto run = [request, responder, &route] { runAsync(route, *request, responder); };
    if (!shared_.pool.submit(std::move(run))) {
      responder(Response{503, {{"Connection", "close"}}, "503 Service Unavailable\n"});
    }
    return;
  }
  bool queued = shared_.pool.submit([shared, self, request, &route] {
    Response response = guarded(*request, [&] { return route.handler(*request); });
    net::post(self->executor(), [self, response = std::move(response)]() mutable {
      self->onResponse(std::move(response));
    });
  });
  if (!queued) {
    keepAlive_ = false;
    onResponse(Response::plainError(503, "503 Service Unavailable"));
  }
}

void Connection::keepBodyRoom(std::string& body) {
  if (body.capacity() > kKeptBuffer) {
    // Released before the answer goes out, so that a trim after it finds the memory free.
    std::string().swap(body);
    return;
  }
  if (phase_ == Phase::kDone || body.capacity() <= bodyRoom_.capacity()) return;
  body.clear();
  bodyRoom_.swap(body);
}

void Connection::onResponse(Response response) {
  if (phase_ != Phase::kHandling) return;
  if (shared_.closed()) return finish();  // cut off: the answer is dropped
  if (containsTokenIgnoreCase(findHeader(response.headers, "Connection"), "close")) {
    keepAlive_ = false;
  }
  if (shared_.draining()) keepAlive_ = false;
  bool headRequest = head_->method == "HEAD";
  out_.clear();
  if (serializeHead(out_, response, head_->minorVersion, headRequest, keepAlive_)) {
    outBody_ = std::move(response.body);
    outPieces_ = std::move(response.bodyPieces);
    // Pieces are freed one by one as they leave, into the allocator's free lists: once a large
    // answer of them is out, its pages go back to the system, as after a large request.
    std::size_t pieceBytes = 0;
    for (const std::string& piece : outPieces_) pieceBytes += piece.size();
    if (pieceBytes >= kTrimAfterPieceBytes) trimAfterAnswer_ = true;
  }
  bool thenLinger = !keepAlive_ && (restUnread_ || !in_.empty());
  writeOut(thenLinger);
}

void Connection::writeOut(bool thenLinger) {
  phase_ = Phase::kWriting;
  lingerAfterWrite_ = thenLinger;
  writingPart_ = 0;
  writtenOfPart_ = 0;
  writeArmed_ = false;
  writeSome();
}

std::string& Connection::outPart(std::size_t i) {
  if (i == 0) return out_;
  if (i == 1) return outBody_;
  return outPieces_[i - 2];
}

void Connection::advanceWritten(std::size_t n) {
  const std::size_t parts = 2 + outPieces_.size();
  for (; writingPart_ < parts; ++writingPart_, writtenOfPart_ = 0) {
    std::string& part = outPart(writingPart_);
    const std::size_t left = part.size() - writtenOfPart_;
    if (n < left) {
      writtenOfPart_ += n;
      return;
    }
    n -= left;
    // A piece written whole goes now: a large answer's memory is given back as it leaves.
    if (writingPart_ >= 2) std::string().swap(part);
  }
}

// The answer's parts go out as one gather write straight from their buffers, as many as one
// call takes and as much as the socket takes each time; only when it is full does the
// connection wait (under the write limit).
void Connection::writeSome() {
  for (;;) {
    std::array<iovec, IOV_MAX> buffers;
    std::size_t count = 0;
    const std::size_t parts = 2 + outPieces_.size();
    for (std::size_t i = writingPart_, from = writtenOfPart_; i < parts && count < buffers.size();
         ++i, from = 0) {
      std::string& part = outPart(i);
      if (part.size() > from) buffers[count++] = iovec{part.data() + from, part.size() - from};
    }
    if (count == 0) return onWritten({});
    msghdr message{};
    message.msg_iov = buffers.data();
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      writable_ = false;
      if (!writeArmed_) {
        writeArmed_ = true;
        arm(shared_.options.writeTimeout);
      }
      waiting_ = Waiting::kAnswer;  // onEvents goes on when the socket takes more
      return;
    }
    if (n < 0) return onWritten(error_code(errno, boost::system::system_category()));
    advanceWritten(static_cast<std::size_t>(n));
  }
}

void Connection::onWritten(const error_code& ec) {
  if (phase_ != Phase::kWriting) return;
  if (writeArmed_) arm(std::nullopt);
  keepSmall(out_);
  // The body is the handler's buffer: released now rather than kept for a later answer.
  std::string().swap(outBody_);
  std::vector<std::string>().swap(outPieces_);
  if (trimAfterAnswer_) {
    // The request and its copies are gone by now, unless a handler kept them.
    trimAfterAnswer_ = false;
    releaseFreedMemory();
  }
  if (ec) return finish();
  if (lingerAfterWrite_) return linger();
  if (!keepAlive_) return finish();
  if (!in_.empty()) {
    // Pipelined requests wait their turn in the loop: an answer written at once would otherwise
    // start the next request inside this one's call chain, one level deeper per request.
    net::post(executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::kWriting) self->beginRequest(false);
    });
    return;
  }
  beginRequest(false);
}

void Connection::rejectRequest(int status, std::string_view message) {
  keepAlive_ = false;
  if (!head_) head_.emplace();
  head_->method.clear();
  head_->minorVersion = 1;
  Response response = Response::plainError(status, message);
  out_.clear();
  serializeHead(out_, response, 1, false, false);
  outBody_ = std::move(response.body);
  outPieces_.clear();
  writeOut(true);
}

// Half-closes the socket and reads what the client still sends for a moment, so the client sees
// the answer before the connection goes away instead of a reset that may discard it.
void Connection::linger() {
  phase_ = Phase::kLingering;
  ::shutdown(fd_, SHUT_WR);
  in_.clear();
  arm(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  waitReadable();
}

void Connection::arm(std::optional<std::chrono::milliseconds> limit) {
  if (!limit) {
    deadline_ = std::chrono::steady_clock::time_point::max();
    return;
  }
  deadline_ = std::chrono::steady_clock::now() + *limit;
  // A wait that ends no later than the new deadline is kept; onTimer waits on from there.
  if (timerWaiting_ && timerAt_ <= deadline_) return;
  startTimer(deadline_);
}

void Connection::startTimer(std::chrono::steady_clock::time_point at) {
  timerAt_ = at;
  timerWaiting_ = true;
  timer_.expires_at(at);  // a wait in progress ends with operation_aborted, as a stale one
  timer_.async_wait([self = shared_from_this(), generation = ++timerGeneration_](
                        const error_code& ec) { self->onTimer(generation, ec); });
}

void Connection::onTimer(std::uint64_t generation, const error_code& ec) {
  if (generation != timerGeneration_) return;  // replaced by a wait for an earlier time
  timerWaiting_ = false;
  if (ec || phase_ == Phase::kDone) return;
  if (deadline_ == std::chrono::steady_clock::time_point::max()) return;  // no limit now
  if (std::chrono::steady_clock::now() < deadline_) return startTimer(deadline_);
  deadline_ = std::chrono::steady_clock::time_point::max();
  onDeadline();
}

void Connection::onDeadline() {
  switch (phase_) {
    case Phase::kBody: {
      // What arrived since the deadline was set may have moved it on.
      auto now = std::chrono::steady_clock::now();
      if (std::optional<std::chrono::steady_clock::time_point> due = bodyDue(); due && *due > now) {
        return arm(std::chrono::ceil<std::chrono::milliseconds>(*due - now));
      }
      // The body did not arrive in time: the handler gets what came, the connection then closes.
      waiting_ = Waiting::kNothing;  // the read still waiting ends
      return onBodyEnded(false);
    }
    case Phase::kHandling:
    case Phase::kDone:
      return;
    default:
      return finish();  // idle, slow head, stuck write, or the end of lingering
  }
}

void Connection::finish() {
  if (phase_ == Phase::kDone) return;
  phase_ = Phase::kDone;
  shared_.remove(this);
  error_code ignored;
  ++timerGeneration_;
  timerWaiting_ = false;
  timer_.cancel();
  waiting_ = Waiting::kNothing;
  if (registered_) {
    registered_ = false;
    loop_.remove(fd_, this);  // the caller holds its own reference
  } else {
    socket_.close(ignored);
  }
  std::string().swap(in_);
  std::string().swap(bodyRoom_);
  std::string().swap(out_);
  std::string().swap(outBody_);
  std::vector<std::string>().swap(outPieces_);
}

}  // namespace norvo::http
