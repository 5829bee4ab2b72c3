#include "src/common/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace norvo::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// A body longer than the limit is read and dropped up to this many bytes beyond the limit, so
// the connection can stay open; a longer one is left unread and the connection closes after the
// answer, so a sender cannot keep a connection thread busy indefinitely.
constexpr std::uint64_t kMaxDroppedBody = 1024 * 1024;
// How long a closing connection keeps reading what the client still sends, so the client reads
// the answer before it sees a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kMaxReserve = 1024 * 1024;

// --- small helpers ------------------------------------------------------------------------

// The system's reason for err, worded in lower case ("address already in use").
std::string systemReason(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

bool containsTokenIgnoreCase(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// A header value with its line breaks turned into blanks, so a value taken from outside input
// cannot add header lines or split the answer.
std::string sanitizeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string httpDate() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday % 7],
                     tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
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

std::string peerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return "";
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      if (!::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text)) return "";
    } else if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) {
      return "";
    }
  } else {
    return "";
  }
  return text;
}

bool setNonBlockingCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int fdFlags = ::fcntl(fd, F_GETFD, 0);
  return fdFlags >= 0 && ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) >= 0;
}

void disableSigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Beast's string_view is Boost's in older releases.
std::string_view toStd(beast::string_view v) { return {v.data(), v.size()}; }
std::string toString(beast::string_view v) { return std::string(v.data(), v.size()); }

// --- the socket stream -----------------------------------------------------------------------

// A synchronous stream for Beast over a non-blocking socket. Every wait goes through poll(), so
// a deadline bounds it and a ::shutdown() of the socket by another thread wakes it.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    net::mutable_buffer target;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b(*it);
      if (b.size() > 0) {
        target = b;
        break;
      }
    }
    ec = {};
    if (target.size() == 0) return 0;
    for (;;) {
      ssize_t n = ::recv(fd_, target.data(), target.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!waitFor(POLLIN, ec)) return 0;
    }
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    std::array<iovec, 16> iov{};
    std::size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    ec = {};
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, kSendFlags);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!waitFor(POLLOUT, ec)) return 0;
    }
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits until the socket is ready for events; false with ec set at the deadline or on error.
  bool waitFor(short events, beast::error_code& ec) {
    for (;;) {
      int timeoutMs = -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) {
          ec = beast::error::timeout;
          return false;
        }
        timeoutMs = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
      }
      pollfd pfd{fd_, events, 0};
      int rc = ::poll(&pfd, 1, timeoutMs);
      if (rc > 0) return true;  // ready, hung up or failed: the next call tells which
      if (rc < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  std::optional<Clock::time_point> deadline_;
};

// --- the request body ------------------------------------------------------------------------

// A request body that keeps at most `keep` bytes and counts what it drops. Once more than
// kMaxDroppedBody bytes were dropped it stops the read with error::body_limit.
struct CappedBody {
  struct value_type {
    std::string data;
    std::size_t keep = std::numeric_limits<std::size_t>::max();
    std::uint64_t dropped = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length) {
        body_.data.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>({*length, body_.keep, kMaxReserve})));
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t consumed = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        std::size_t room = body_.keep - body_.data.size();
        std::size_t take = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), take);
        body_.dropped += b.size() - take;
        consumed += b.size();
      }
      if (body_.dropped > kMaxDroppedBody) ec = bhttp::error::body_limit;
      return consumed;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// --- listening -------------------------------------------------------------------------------

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

std::uint16_t localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

Result<Listener> openListener(std::string_view address) {
  std::string given(address);
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return fail(fmt::format("listen tcp: address {}: missing port in address", given));
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return fail(fmt::format("listen tcp: address {}: too many colons in address", given));
  }
  if (port.empty()) port = "0";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? systemReason(errno) : ::gai_strerror(rc);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = lowerAscii(reason[0]);
    return fail(fmt::format("listen tcp: lookup {}: {}", host.empty() ? port : host, reason));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);

  // Without a host, prefer one dual-stack IPv6 socket; fall back to IPv4.
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) candidates.push_back(ai);
  if (host.empty()) {
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const addrinfo* ai) { return ai->ai_family == AF_INET6; });
  }

  std::optional<Error> firstError;
  for (const addrinfo* ai : candidates) {
    auto failStep = [&](const char* step, int err) {
      if (!firstError) {
        firstError = Error(fmt::format("listen tcp {}: {}: {}", given, step, systemReason(err)));
      }
    };
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      failStep("socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (!setNonBlockingCloexec(fd)) {
      failStep("socket", errno);
      ::close(fd);
      continue;
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      failStep("bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      failStep("listen", errno);
      ::close(fd);
      continue;
    }
    return Listener{fd, localPort(fd)};
  }
  if (firstError) return fail(*firstError);
  return fail(fmt::format("listen tcp {}: no usable address", given));
}

}  // namespace

// --- the server ------------------------------------------------------------------------------

struct Server::Impl {
  // One accepted connection, served by its own thread.
  struct Conn {
    std::thread thread;     // started and joined under the rules of Impl
    int fd = -1;            // guarded by mu; -1 once the owner closed it
    bool active = false;    // guarded by mu; a request is being handled
    bool finished = false;  // guarded by mu; the thread is returning and may be joined
  };

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {
    options.maxConnections = std::max<std::size_t>(options.maxConnections, 1);
  }

  // Constant after construction.
  const Handler handler;
  ServerOptions options;

  mutable std::mutex mu;
  std::condition_variable changed;  // a connection ended, or the server began to stop
  // Guarded by mu:
  int listenFd = -1;       // owned by serve() while accepting, else by whoever closes it
  int wakeRead = -1;       // self-pipe that wakes the accept loop
  int wakeWrite = -1;
  std::uint16_t port = 0;
  bool accepting = false;  // serve() runs
  bool closed = false;     // close() called, or a shutdown passed its deadline
  bool draining = false;   // shutdown() called
  std::list<Conn> conns;   // nodes stay put, so a thread may keep a pointer to its own
  std::size_t live = 0;    // connections whose thread has not finished

  bool stoppingLocked() const { return closed || draining; }

  void wakeAcceptorLocked() {
    if (wakeWrite >= 0) {
      char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
    }
    if (!accepting && listenFd >= 0) {
      ::close(listenFd);
      listenFd = -1;
    }
    changed.notify_all();
  }

  void closeLocked() {
    closed = true;
    wakeAcceptorLocked();
    // Owners close their sockets; a shutdown wakes whatever they block on.
    for (Conn& c : conns) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }

  void reapFinished() {
    std::list<Conn> done;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        auto next = std::next(it);
        if (it->finished) done.splice(done.end(), conns, it);
        it = next;
      }
    }
    for (Conn& c : done) c.thread.join();
  }

  // False when no thread could be started; the socket is closed either way on failure.
  bool startConnection(int fd) {
    std::lock_guard lock(mu);
    if (stoppingLocked()) {
      ::close(fd);
      return true;
    }
    Conn& conn = conns.emplace_back();
    conn.fd = fd;
    ++live;
    try {
      // Started under mu, so the thread cannot finish (and be reaped) before it is stored.
      conn.thread = std::thread([this, &conn] { connectionMain(conn); });
    } catch (const std::system_error&) {
      conns.pop_back();
      --live;
      ::close(fd);
      return false;
    }
    return true;
  }

  void connectionMain(Conn& conn) {
    int fd;
    {
      std::lock_guard lock(mu);
      fd = conn.fd;
    }
    try {
      serveConnection(conn, fd);
    } catch (...) {
      // Out of memory or the like: give up on this connection only.
    }
    std::lock_guard lock(mu);
    ::close(conn.fd);
    conn.fd = -1;
    conn.finished = true;
    --live;
    changed.notify_all();
  }

  void serveConnection(Conn& conn, int fd);
};

namespace {

void writeResponse(SocketStream& stream, Response response, unsigned version, bool head,
                   bool keepAlive, beast::error_code& ec) {
  int status = response.status;
  if (status < 100 || status > 999) status = 500;
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  if (bhttp::obsolete_reason(static_cast<bhttp::status>(status)) == "<unknown-status>") {
    res.reason(fmt::format("status code {}", status));
  }
  bool hasType = false;
  bool hasDate = false;
  for (const auto& [name, value] : response.headers) {
    if (!isValidHeaderName(name)) continue;
    // Framing is the server's: it always sends its own Content-Length and Connection.
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding") ||
        equalsIgnoreCase(name, "Connection")) {
      continue;
    }
    hasType = hasType || equalsIgnoreCase(name, "Content-Type");
    hasDate = hasDate || equalsIgnoreCase(name, "Date");
    res.insert(name, sanitizeHeaderValue(value));
  }
  bool bodyAllowed = !(status / 100 == 1 || status == 204 || status == 304);
  if (bodyAllowed) {
    if (!hasType && !response.body.empty()) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res.content_length(response.body.size());
    if (!head) res.body() = std::move(response.body);
  }
  if (!hasDate) res.set(bhttp::field::date, httpDate());
  res.keep_alive(keepAlive);
  bhttp::response_serializer<bhttp::string_body> serializer(res);
  bhttp::write(stream, serializer, ec);
}

void writeError(SocketStream& stream, int status, std::string_view message) {
  beast::error_code ec;
  writeResponse(stream, Response::plainError(status, message), 11, false, false, ec);
}

// Half-closes the socket and reads what the client still sends for a moment, so the client sees
// the answer before the connection goes away instead of a reset that may discard it.
void lingeringClose(SocketStream& stream, int fd) {
  ::shutdown(fd, SHUT_WR);
  stream.setDeadline(Clock::now() + kLingerTime);
  std::array<char, 16 * 1024> scratch;
  beast::error_code ec;
  while (!ec) stream.read_some(net::buffer(scratch), ec);
}

}  // namespace

void Server::Impl::serveConnection(Conn& conn, int fd) {
  SocketStream stream(fd);
  beast::flat_buffer buffer;
  for (;;) {
    // Waiting for a request and reading its headers share one time limit.
    if (options.headerTimeout) stream.setDeadline(Clock::now() + *options.headerTimeout);
    bhttp::request_parser<CappedBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    // The body's own reader enforces the limit. (boost::none would mean "no limit", but some
    // Boost releases compare it wrongly against a Content-Length.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (options.bodyLimit) parser.get().body().keep = *options.bodyLimit;

    beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    stream.setDeadline(std::nullopt);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        writeError(stream, 431, "431 Request Header Fields Too Large");
        lingeringClose(stream, fd);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        writeError(stream, 400, "400 Bad Request");
        lingeringClose(stream, fd);
      }
      return;  // closed by the client, timed out, or failed
    }
    {
      std::lock_guard lock(mu);
      if (stoppingLocked()) return;
      conn.active = true;
    }

    auto& message = parser.get();
    if (message.version() >= 20) {
      writeError(stream, 505, "505 HTTP Version Not Supported");
      lingeringClose(stream, fd);
      return;
    }
    if (!parser.is_done() && message.version() == 11 &&
        containsTokenIgnoreCase(toStd(message[bhttp::field::expect]), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::write(stream, net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return;
    }
    bool restUnread = false;
    if (!parser.is_done()) {
      bhttp::read(stream, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) {
        restUnread = true;
      } else if (ec) {
        return;  // a broken body never reaches the handler
      }
    }

    Request request;
    request.method = toString(message.method_string());
    request.target = toString(message.target());
    request.path = pathOf(request.target);
    request.remoteAddress = peerAddress(fd);
    for (const auto& field : message) {
      request.headers.emplace_back(toString(field.name_string()), toString(field.value()));
    }
    request.bodyTruncated = message.body().dropped > 0;
    request.body = std::move(message.body().data);
    unsigned version = message.version() == 10 ? 10 : 11;
    bool head = message.method() == bhttp::verb::head;
    bool keepAlive = message.keep_alive() && !restUnread;

    Response response;
    try {
      response = handler(request);
    } catch (...) {
      return;  // a handler that fails this way gets no answer; the connection closes
    }
    if (containsTokenIgnoreCase(findHeader(response.headers, "Connection"), "close")) {
      keepAlive = false;
    }
    {
      std::lock_guard lock(mu);
      if (closed) return;  // cut off: the answer is dropped
      if (draining) keepAlive = false;
    }
    writeResponse(stream, std::move(response), version, head, keepAlive, ec);
    if (ec) return;
    if (!keepAlive) {
      if (restUnread || buffer.size() > 0) lingeringClose(stream, fd);
      return;
    }
    {
      std::lock_guard lock(mu);
      if (stoppingLocked()) return;
      conn.active = false;
    }
  }
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  close();
  std::list<Impl::Conn> all;
  {
    std::lock_guard lock(impl_->mu);
    all.splice(all.end(), impl_->conns);
  }
  for (Impl::Conn& c : all) {
    if (c.thread.joinable()) c.thread.join();
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  if (impl_->wakeRead >= 0) ::close(impl_->wakeRead);
  if (impl_->wakeWrite >= 0) ::close(impl_->wakeWrite);
}

Status Server::listen(std::string_view address) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stoppingLocked()) return {};
    if (s.listenFd >= 0 || s.accepting) {
      return fail(fmt::format("listen tcp {}: server is already listening", address));
    }
  }
  Result<Listener> listener = openListener(address);
  if (!listener) return fail(listener.error());

  std::lock_guard lock(s.mu);
  if (s.wakeRead < 0) {
    int fds[2];
    if (::pipe(fds) != 0) {
      int err = errno;
      ::close(listener->fd);
      return fail(fmt::format("listen tcp {}: pipe: {}", address, systemReason(err)));
    }
    setNonBlockingCloexec(fds[0]);
    setNonBlockingCloexec(fds[1]);
    s.wakeRead = fds[0];
    s.wakeWrite = fds[1];
  }
  if (s.stoppingLocked() || s.listenFd >= 0) {
    ::close(listener->fd);
    return {};
  }
  s.listenFd = listener->fd;
  s.port = listener->port;
  return {};
}

std::uint16_t Server::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Status Server::serve() {
  Impl& s = *impl_;
  int listenFd;
  int wakeFd;
  {
    std::lock_guard lock(s.mu);
    if (s.stoppingLocked()) return {};
    if (s.accepting) return fail("serving http: the server is already serving");
    if (s.listenFd < 0) return fail("serving http: the server is not listening");
    s.accepting = true;
    listenFd = s.listenFd;
    wakeFd = s.wakeRead;
  }

  Status result;
  int backoffMs = 0;
  int sleepMs = 0;
  for (;;) {
    s.reapFinished();
    {
      // At the cap, stop accepting: new clients wait in the backlog.
      std::unique_lock lock(s.mu);
      s.changed.wait(lock, [&] { return s.stoppingLocked() || s.live < s.options.maxConnections; });
      if (s.stoppingLocked()) break;
    }
    if (sleepMs > 0) {
      pollfd wake{wakeFd, POLLIN, 0};
      ::poll(&wake, 1, sleepMs);
      sleepMs = 0;
      continue;
    }
    std::array<pollfd, 2> fds = {pollfd{wakeFd, POLLIN, 0}, pollfd{listenFd, POLLIN, 0}};
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      result = fail(fmt::format("serving http: poll: {}", systemReason(errno)));
      break;
    }
    if (fds[0].revents != 0) continue;  // woken: the flags say why
#if defined(__linux__)
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    int fd = ::accept(listenFd, nullptr, nullptr);
#endif
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
          err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: back off and try again, as the condition is temporary.
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        sleepMs = backoffMs;
        continue;
      }
      result = fail(fmt::format("serving http: accept: {}", systemReason(err)));
      break;
    }
    backoffMs = 0;
#if !defined(__linux__)
    setNonBlockingCloexec(fd);
#endif
    disableSigpipe(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!s.startConnection(fd)) sleepMs = 10;
  }

  std::lock_guard lock(s.mu);
  s.accepting = false;
  if (s.listenFd >= 0) {
    ::close(s.listenFd);
    s.listenFd = -1;
  }
  s.changed.notify_all();
  return result;
}

Status Server::listenAndServe(std::string_view address) {
  if (Status st = listen(address); !st) return st;
  return serve();
}

void Server::close() {
  std::lock_guard lock(impl_->mu);
  impl_->closeLocked();
}

Status Server::shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  auto until = Clock::now() + deadline;
  std::unique_lock lock(s.mu);
  s.draining = true;
  s.wakeAcceptorLocked();
  for (Impl::Conn& c : s.conns) {
    if (c.fd >= 0 && !c.active) ::shutdown(c.fd, SHUT_RDWR);
  }
  if (s.changed.wait_until(lock, until, [&] { return s.live == 0; })) return {};
  s.closeLocked();
  return fail(Error("context deadline exceeded", ErrorKind::kTimeout));
}

}  // namespace norvo::http
