#include "tests/support/stub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include <gtest/gtest.h>

namespace norvo {

StubServer::StubServer(http::ServerOptions options)
    : fallback_([](const http::Request&) { return http::Response{}; }),
      server_([this](http::Request& request) { return answer(request); },
              std::move(options)) {
  if (Status st = server_.listen("127.0.0.1:0"); !st) {
    ADD_FAILURE() << "stub server: " << st.error().text();
    return;
  }
  port_ = server_.port();
  serving_ = std::thread([this] {
    if (Status st = server_.serve(); !st) ADD_FAILURE() << "stub server: " << st.error().text();
  });
}

StubServer::~StubServer() {
  stop();
  if (serving_.joinable()) serving_.join();
}

std::string StubServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StubServer::setHandler(http::Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

void StubServer::setResponse(int status, std::string body, http::Headers headers) {
  http::Response fixed{status, std::move(headers), std::move(body)};
  setHandler([fixed](const http::Request&) { return fixed; });
}

void StubServer::handle(std::string path, http::Handler handler) {
  std::lock_guard lock(mu_);
  byPath_[std::move(path)] = std::move(handler);
}

void StubServer::respond(std::string path, int status, std::string body, http::Headers headers) {
  http::Response fixed{status, std::move(headers), std::move(body)};
  handle(std::move(path), [fixed](const http::Request&) { return fixed; });
}

std::vector<http::Request> StubServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool StubServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void StubServer::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void StubServer::stop() { server_.close(); }

http::Response StubServer::answer(http::Request& request) {
  http::Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    auto it = byPath_.find(request.path);
    handler = it != byPath_.end() ? it->second : fallback_;
  }
  arrived_.notify_all();
  return handler(request);
}

// --- RawConnection ---------------------------------------------------------------------------

RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds readTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(readTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((readTimeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef MSG_NOSIGNAL
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#else
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), 0);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawConnection::fill() {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<RawResponse> RawConnection::readResponse(bool headRequest) {
  for (;;) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse response;
    std::string_view head(buffer_.data(), end);
    std::size_t lineEnd = head.find("\r\n");
    response.statusLine = std::string(head.substr(0, lineEnd));
    if (response.statusLine.size() >= 12) {
      std::from_chars(response.statusLine.data() + 9, response.statusLine.data() + 12,
                      response.status);
    }
    while (lineEnd != std::string_view::npos) {
      head.remove_prefix(lineEnd + 2);
      lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buffer_.erase(0, end + 4);
    if (response.status >= 100 && response.status < 200) continue;  // interim answer

    std::size_t length = 0;
    std::string cl = response.header("Content-Length");
    if (!cl.empty()) std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (headRequest || response.status == 204 || response.status == 304) length = 0;
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return response;
  }
}

bool RawConnection::closedWithoutData() {
  if (!buffer_.empty()) return false;
  char byte;
  for (;;) {
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    return false;
  }
}

}  // namespace norvo
