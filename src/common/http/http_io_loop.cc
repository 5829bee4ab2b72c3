#include "src/common/http/http_io_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "src/common/http/http_connection.h"
#include "src/common/os/after_round.h"
#include "src/common/text.h"

namespace norvo::http {

namespace {

// Ready sockets taken per turn; more wait for the next turn, after the io_context's other work.
constexpr int kBatch = 64;

}  // namespace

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
  // The batch is one round: steps its handlers put off (afterRound) run once it is served.
  Round round;
  for (std::size_t i = 0; i < n; ++i) {
    batch[i]->onEvents(events[i]);
    batch[i].reset();
  }
}

}  // namespace norvo::http
