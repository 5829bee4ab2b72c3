#include "src/common/http/http_io_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "src/common/http/http_connection.h"
#include "src/common/text.h"

namespace norvo::http {

namespace {

// Ready sockets taken per turn; more wait for the next turn, after the io_context's other work.
constexpr int kBatch = 64;

}  // namespace

IoLoop::IoLoop() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) {
    throw std::runtime_error("http: epoll_create1: " + systemErrorText(errno));
  }
  // A hint of 1: one thread runs it, so a handler never wakes another thread to run the next
  // one. Locking stays on, as worker threads post answers and the acceptor registers sockets
  // from another thread.
  io_ = std::make_unique<boost::asio::io_context>(1);
  int watched = ::fcntl(epoll_.get(), F_DUPFD_CLOEXEC, 0);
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
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = connection.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
  Connection* key = connection.get();
  connections_.emplace(key, std::move(connection));
  return true;
}

void IoLoop::remove(int fd, Connection* connection) {
  // Taken out explicitly: a child process that inherited the socket would otherwise keep it in
  // the set after the close.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  connections_.erase(connection);
}

void IoLoop::waitReady() {
  ready_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [this](const boost::system::error_code& ec) { onReady(ec); });
}

void IoLoop::onReady(const boost::system::error_code& ec) {
  if (ec) return;  // the loop is going away
  std::array<epoll_event, kBatch> events;
  int n = ::epoll_wait(epoll_.get(), events.data(), kBatch, 0);
  // Every connection of the batch is held first: handling one may end another.
  std::array<std::shared_ptr<Connection>, kBatch> batch;
  for (int i = 0; i < n; ++i) {
    batch[i] = static_cast<Connection*>(events[i].data.ptr)->shared_from_this();
  }
  waitReady();
  for (int i = 0; i < n; ++i) {
    batch[i]->onEvents(events[i].events);
    batch[i].reset();
  }
}

}  // namespace norvo::http
