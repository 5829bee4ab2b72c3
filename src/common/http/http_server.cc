#include "src/common/http/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "src/common/http/http_connection.h"
#include "src/common/http/http_listen_socket.h"
#include "src/common/log/logger.h"
#include "src/common/os/fd.h"
#include "src/common/text.h"

namespace norvo::http {

namespace {

namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;

// Reading, parsing and writing are cheap next to the system calls; two threads keep both cores
// of a small machine busy without making every connection pay for more. Each runs its own
// loop (see ServerShared).
constexpr int kIoThreads = 2;

std::atomic<bool> gHandlersAbandoned{false};

}  // namespace

struct Server::Impl {
  Impl(Router router, ServerOptions options)
      : shared(std::make_shared<ServerShared>(std::move(router), std::move(options), kIoThreads)),
        acceptStrand(net::make_strand(shared->loops.front()->io())),
        backoff(acceptStrand),
        drainDeadline(acceptStrand) {}

  // Declared first, so it goes last: everything below is bound to its io_context.
  std::shared_ptr<ServerShared> shared;
  net::strand<net::io_context::executor_type> acceptStrand;
  net::steady_timer backoff;        // used on acceptStrand
  net::steady_timer drainDeadline;  // used on acceptStrand

  mutable std::mutex mu;
  std::condition_variable acceptEnded;
  // Guarded by mu. The acceptor itself is used on acceptStrand once the I/O threads run, and
  // under mu before.
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  bool stopping = false;  // close(), shutdown() or beginShutdown() was called
  bool accepting = false;  // serve() runs
  bool ended = false;      // the accept loop has ended
  Status acceptResult;
  std::vector<std::thread> ioThreads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;

  void endAccept(Status result) {
    std::lock_guard lock(mu);
    if (!ended) acceptResult = std::move(result);
    ended = true;
    acceptEnded.notify_all();
  }

  // On acceptStrand.
  void doAccept() {
    if (!acceptor || !acceptor->is_open()) return endAccept({});
    // Connections are dealt to the I/O threads in turn; each lives on its thread's io_context.
    IoLoop& loop = *shared->loops[nextIo];
    nextIo = (nextIo + 1) % shared->loops.size();
    auto socket = std::make_shared<Socket>(loop.io());
    acceptor->async_accept(*socket, [this, socket, &loop](const error_code& ec) {
      onAccept(ec, loop, std::move(*socket));
    });
  }

  // On acceptStrand.
  void onAccept(const error_code& ec, IoLoop& loop, Socket socket) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return endAccept({});
    if (ec) {
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory || ec.value() == ENFILE) {
        // Out of descriptors or memory: the condition passes as connections close. Back off.
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        backoff.expires_after(std::chrono::milliseconds(backoffMs));
        backoff.async_wait([this](const error_code& waited) {
          if (!waited) doAccept();
        });
        return;
      }
      if (ec == net::error::connection_aborted || ec == net::error::interrupted ||
          ec == net::error::try_again || ec == net::error::would_block || ec.value() == EPROTO) {
        return doAccept();
      }
      error_code ignored;
      acceptor->close(ignored);
      return endAccept(fail(fmt::format("serving http: accept: {}", systemErrorText(ec.value()))));
    }
    backoffMs = 0;
    auto connection = std::make_shared<Connection>(*shared, loop, std::move(socket));
    if (shared->admit(connection.get(), connection->fd())) {
      net::post(connection->executor(), [connection] { connection->start(); });
    }
    // Otherwise over the cap or stopping: the connection closes as it goes out of scope, so
    // the client learns at once instead of waiting in the backlog.
    doAccept();
  }

  // Stops accepting and closes the listening socket. The caller holds mu.
  void closeAcceptorLocked() {
    if (!acceptor) return;
    if (ioThreads.empty()) {
      error_code ignored;
      acceptor->close(ignored);
      ended = true;
      acceptEnded.notify_all();
      return;
    }
    net::post(acceptStrand, [this] {
      error_code ignored;
      acceptor->close(ignored);
      backoff.cancel();
      endAccept({});
    });
  }

  int backoffMs = 0;  // used on acceptStrand
  std::size_t nextIo = 0;  // used on acceptStrand: the loop of the next connection
};

namespace {

Router everyPathTo(Handler handler) {
  Router router;
  router.handleOthersBlocking(std::move(handler));
  return router;
}

}  // namespace

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(everyPathTo(std::move(handler)), std::move(options))) {}

Server::Server(Router router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(options))) {}

Server::~Server() {
  close();
  {
    std::lock_guard lock(impl_->mu);
    impl_->work.clear();
  }
  for (auto& loop : impl_->shared->loops) loop->io().stop();
  for (std::thread& t : impl_->ioThreads) t.join();
  impl_->acceptor.reset();
  if (!impl_->shared->options.abandonHandlersOnDestroy) {
    impl_->shared->pool.waitForThreads();
  } else if (impl_->shared->pool.busy() > 0) {
    gHandlersAbandoned = true;
  }
}

bool Server::handlersAbandoned() { return gHandlersAbandoned.load(); }

Status Server::listen(std::string_view address) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return {};
    if (s.acceptor) return fail(fmt::format("listen tcp {}: server is already listening", address));
  }
  Result<Listener> listener = openListener(address);
  if (!listener) return fail(listener.error());

  std::lock_guard lock(s.mu);
  if (s.stopping || s.acceptor) return {};
  error_code ec;
  tcp::acceptor acceptor(s.acceptStrand);
  acceptor.assign(listener->family == AF_INET6 ? tcp::v6() : tcp::v4(), listener->fd.get(), ec);
  if (ec) return fail(fmt::format("listen tcp {}: {}", address, systemErrorText(ec.value())));
  listener->fd.release();
  s.acceptor.emplace(std::move(acceptor));
  s.port = listener->port;
  return {};
}

std::uint16_t Server::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Status Server::serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return {};
    if (s.accepting) return fail("serving http: the server is already serving");
    if (!s.acceptor) return fail("serving http: the server is not listening");
    s.accepting = true;
    if (s.ioThreads.empty()) {
      for (auto& loop : s.shared->loops) {
        net::io_context* io = &loop->io();
        s.work.push_back(net::make_work_guard(*io));
        s.ioThreads.emplace_back([io] {
          for (;;) {
            try {
              io->run();
              return;
            } catch (const std::exception& e) {
              // Out of memory in some step: that connection is lost, the others go on.
              Logger::standard().logf("http: I/O thread: {}", e.what());
            } catch (...) {
              Logger::standard().log("http: I/O thread: unknown exception");
            }
          }
        });
      }
    }
    net::post(s.acceptStrand, [&s] { s.doAccept(); });
  }
  std::unique_lock lock(s.mu);
  s.acceptEnded.wait(lock, [&] { return s.ended; });
  s.accepting = false;
  return s.acceptResult;
}

Status Server::listenAndServe(std::string_view address) {
  if (Status st = listen(address); !st) return st;
  return serve();
}

void Server::close() {
  std::lock_guard lock(impl_->mu);
  impl_->stopping = true;
  impl_->shared->closeAll();
  impl_->closeAcceptorLocked();
  if (!impl_->ioThreads.empty()) {
    net::post(impl_->acceptStrand, [&s = *impl_] { s.drainDeadline.cancel(); });
  }
}

void Server::beginShutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  bool first = !s.stopping;
  s.stopping = true;
  s.shared->beginDrain();
  s.closeAcceptorLocked();
  if (first && !s.ioThreads.empty()) {
    net::post(s.acceptStrand, [this, deadline] {
      impl_->drainDeadline.expires_after(deadline);
      impl_->drainDeadline.async_wait([this](const error_code& ec) {
        if (!ec) close();
      });
    });
  }
}

Status Server::shutdown(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  {
    Impl& s = *impl_;
    std::lock_guard lock(s.mu);
    s.stopping = true;
    s.shared->beginDrain();
    s.closeAcceptorLocked();
  }
  if (impl_->shared->waitDrained(until)) return {};
  close();
  return fail(Error("context deadline exceeded", ErrorKind::kTimeout));
}

std::size_t Server::connectionCount() const { return impl_->shared->connectionCount(); }

}  // namespace norvo::http
