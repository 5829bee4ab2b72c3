#include "src/common/http/http_io_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include "src/common/http/http_connection.h"
#include "src/common/http/http_server.h"
#include "src/common/text.h"

namespace norvo::http {

namespace {

// Ready sockets taken per turn; more wait for the next turn, after the io_context's other work.
constexpr int kBatch = 64;

// The steps queued by afterRound() during the round this thread serves; null outside a round.
thread_local std::vector<IoLoop::AfterRoundStep>* tAfterRound = nullptr;

}  // namespace

void afterRound(void (*fn)(void*), void* arg, std::shared_ptr<void> keep) {
  if (tAfterRound == nullptr) return fn(arg);
  tAfterRound->push_back(IoLoop::AfterRoundStep{fn, arg, std::move(keep)});
}

IoLoop::IoLoop() {
  // A hint of 1: one thread runs it, so a handler never wakes another thread to run the next
  // one. Locking stays on, as worker threads post answers and the acceptor registers sockets
  // from another thread.
  io_ = std::make_unique<boost::asio::io_context>(1);
  int watched = ::fcntl(set_.fd(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) throw std::runtime_error("http: fcntl: " + systemErrorText(errno));
  ready_.emplace(*io_, watched);
  waitReady();
}

IoLoop::~IoLoop() {
  ready_.reset();
  // The connections go while the io_context their timers are bound to still exists; those that
  // pending operations own as well go with the io_context.
  auto left = std::move(connections_);
  left.clear();
  io_.reset();
}

bool IoLoop::add(int fd, std::shared_ptr<Connection> connection) {
  if (!set_.add(fd, connection.get())) return false;
  Connection* key = connection.get();
  connections_.emplace(key, std::move(connection));
  return true;
}

void IoLoop::remove(int fd, Connection* connection) {
  // Taken out explicitly: a child process that inherited the socket would otherwise keep it in
  // the set after the close.
  set_.remove(fd);
  ::close(fd);
  connections_.erase(connection);
}

void IoLoop::waitReady() {
  ready_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [this](const boost::system::error_code& ec) { onReady(ec); });
}

void IoLoop::onReady(const boost::system::error_code& ec) {
  if (ec) return;  // the loop is going away
  std::array<Readiness, kBatch> events;
  std::size_t n = set_.take(events);
  // Every connection of the batch is held first: handling one may end another.
  std::array<std::shared_ptr<Connection>, kBatch> batch;
  for (std::size_t i = 0; i < n; ++i) {
    batch[i] = static_cast<Connection*>(events[i].tag)->shared_from_this();
  }
  waitReady();
  {
    struct InRound {
      explicit InRound(std::vector<AfterRoundStep>& steps) { tAfterRound = &steps; }
      ~InRound() { tAfterRound = nullptr; }
    } inRound(afterRound_);
    for (std::size_t i = 0; i < n; ++i) {
      batch[i]->onEvents(events[i]);
      batch[i].reset();
    }
  }
  // Outside the round now: a step that queues another runs it at once. The list's room is kept.
  for (AfterRoundStep& step : afterRound_) step.fn(step.arg);
  afterRound_.clear();
}

}  // namespace norvo::http
