/*
 * Implements the forwarder with one accepting thread and one thread per accepted connection. The
 * constructor binds and listens, then starts acceptLoop. acceptLoop polls the non-blocking
 * listener so it notices stop_ within kPollMs, accepts each client and starts a Pump thread. That
 * thread asks connectToNext for a backend socket and then copies bytes both ways in pump. The
 * round-robin cursor next_, the per-backend counts and the pump list are shared under mu_. The
 * destructor sets stop_, joins the acceptor, closes the listener, then joins every pump.
 */
#include "tests/support/tcp_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace norvo::test {
namespace {

constexpr int kPollMs = 50;  // how often a waiting thread looks at the stop flag

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Closes so that the peer sees a reset rather than an orderly end.
void closeWithReset(int fd) {
  // l_onoff 1 with l_linger 0 makes close drop any unsent data and send RST instead of FIN.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

}  // namespace

// forwarded_ is sized from backends_, not from the moved-from parameter; this relies on backends_
// being declared before forwarded_, so it is initialised first.
TcpForwarder::TcpForwarder(std::vector<TcpBackend> backends, std::string listenAddress,
                           std::chrono::milliseconds connectTimeout)
    : backends_(std::move(backends)),
      address_(std::move(listenAddress)),
      connectTimeout_(connectTimeout),
      forwarded_(backends_.size(), 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On any setup failure listener_ stays -1, so listening() reports false and no acceptor thread
  // starts.
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t size = sizeof address;
  // The port is left 0 so the kernel picks a free one; getsockname then writes the chosen port
  // back into address, which is why size is passed by pointer.
  if (::inet_pton(AF_INET, address_.c_str(), &address.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      !setNonBlocking(fd)) {
    ::close(fd);
    return;
  }
  listener_ = fd;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpForwarder::~TcpForwarder() {
  // Setting stop_ makes the acceptor and every pump leave their poll loops within about kPollMs.
  stop_ = true;
  // The acceptor is joined before the listener is closed so it never polls or accepts on a closed
  // descriptor.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  std::list<Pump> pumps;
  {
    std::lock_guard lock(mu_);
    // The list is swapped out under the lock and joined outside it, so pumps still inside
    // connectToNext can take mu_ and finish.
    pumps.swap(pumps_);
  }
  for (Pump& pump : pumps) pump.thread.join();
}

std::string TcpForwarder::url() const { return fmt::format("http://{}:{}", address_, port_); }

std::vector<std::size_t> TcpForwarder::forwarded() const {
  std::lock_guard lock(mu_);
  return forwarded_;
}

void TcpForwarder::acceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    // Finished pumps are reaped only here, when a new client arrives; std::list keeps each Pump at
    // a fixed address, which the thread's reference to added relies on.
    for (auto it = pumps_.begin(); it != pumps_.end();) {
      if (it->done) {
        it->thread.join();
        it = pumps_.erase(it);
      } else {
        ++it;
      }
    }
    Pump& added = pumps_.emplace_back();
    added.thread = std::thread([this, client, &added] {
      std::size_t index = 0;
      const int server = connectToNext(index);
      if (server < 0) {
        closeWithReset(client);
      } else {
        pump(client, server);
      }
      added.done = true;
    });
  }
}

// Each call advances next_ exactly once, so successive connections start at successive backends,
// and a failing backend is passed over for the following ones. Example: three backends and next_ 2
// gives first 2, sets next_ to 0, and tries 2, 0, 1 in that order.
int TcpForwarder::connectToNext(std::size_t& index) {
  std::size_t first = 0;
  {
    std::lock_guard lock(mu_);
    if (backends_.empty()) return -1;
    first = next_;
    next_ = (next_ + 1) % backends_.size();
  }
  for (std::size_t tried = 0; tried < backends_.size() && !stop_; ++tried) {
    index = (first + tried) % backends_.size();
    const TcpBackend& backend = backends_[index];
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(backend.port));
    ::inet_pton(AF_INET, backend.host.c_str(), &address.sin_addr);
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A non-blocking connect usually returns EINPROGRESS; POLLOUT within connectTimeout_ marks
    // completion and SO_ERROR tells success from refusal, while a poll time-out leaves result
    // non-zero so the backend is skipped.
    if (result != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(connectTimeout_.count())) == 1) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        result = error == 0 ? 0 : -1;
      }
    }
    if (result == 0) {
      std::lock_guard lock(mu_);
      ++forwarded_[index];
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

void TcpForwarder::pump(int client, int server) {
  const int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // open[0]: client to server still flowing; open[1]: server to client.
  bool open[2] = {true, true};
  const int from[2] = {client, server};
  const int to[2] = {server, client};
  char buffer[16384];
  bool failed = false;
  auto sendAll = [&](int fd, const char* data, std::size_t size) {
    while (size > 0 && !stop_) {
      const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent > 0) {
        data += sent;
        size -= static_cast<std::size_t>(sent);
      } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, kPollMs);
      } else {
        return false;
      }
    }
    // An interruption by stop_ leaves bytes unsent, so it counts as a failure.
    return size == 0;
  };
  while (!stop_ && !failed && (open[0] || open[1])) {
    pollfd fds[2] = {{from[0], static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {from[1], static_cast<short>(open[1] ? POLLIN : 0), 0}};
    // The short poll lets the loop notice stop_ even when neither side sends anything.
    if (::poll(fds, 2, kPollMs) <= 0) continue;
    for (int d = 0; d < 2 && !failed; ++d) {
      if (!open[d] || fds[d].revents == 0) continue;
      const ssize_t got = ::recv(from[d], buffer, sizeof buffer, 0);
      if (got > 0) {
        failed = !sendAll(to[d], buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        ::shutdown(to[d], SHUT_WR);
        open[d] = false;
      } else if (errno != EAGAIN && errno != EINTR) {
        failed = true;
      }
    }
  }
  // A clean end closes both sockets normally; an error or a stop resets both, so each peer sees
  // the connection cut off.
  if (failed || stop_) {
    closeWithReset(client);
    closeWithReset(server);
  } else {
    ::close(client);
    ::close(server);
  }
}

}  // namespace norvo::test
