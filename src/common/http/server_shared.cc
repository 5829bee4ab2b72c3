/*
 * Implements the state that the server, its connections and its I/O loops share. Connections pass
 * admit() before they are served, report idleness through setIdle(), and leave through remove().
 * closeAll() and beginDrain() shut sockets down while holding the registry lock, and waitDrained()
 * sleeps on changed_ until the registry empties.
 */
#include "src/common/http/server_shared.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "src/common/http/http_connection.h"

namespace norvo::http {

ServerShared::ServerShared(Router r, ServerOptions o, int ioThreads)
    : options(std::move(o)),
      router(std::move(r)),
      pool(std::max<std::size_t>(options.maxConnections, 1)) {
  // An ioThreads of zero or less still yields one loop.
  for (int i = 0; i < std::max(ioThreads, 1); ++i) loops.push_back(std::make_unique<IoLoop>());
}

ServerShared::~ServerShared() {
  // Resetting front to back destroys loops[0], the acceptor's loop, before the others.
  for (auto& loop : loops) loop.reset();
}

bool ServerShared::admit(Connection* connection, int fd) {
  std::lock_guard lock(mu_);
  // A maxConnections of 0 acts as 1, the same floor used for the pool size.
  if (closed_ || draining_ || connections_.size() >= std::max<std::size_t>(options.maxConnections, 1)) {
    return false;
  }
  connections_.emplace(connection, fd);
  return true;
}

void ServerShared::remove(Connection* connection) {
  std::lock_guard lock(mu_);
  connections_.erase(connection);
  changed_.notify_all();
}

bool ServerShared::setIdle(Connection* connection, bool idle) {
  connection->idle.store(idle);
  // Only going idle can return false; marking a connection busy always succeeds.
  return !(idle && (draining_.load() || closed_.load()));
}

void ServerShared::closeAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // The owners close their sockets; a shutdown wakes whatever they wait on. A connection leaves
  // the registry before it closes its socket, so no descriptor here can have been reused.
  for (auto& [connection, fd] : connections_) ::shutdown(fd, SHUT_RDWR);
  changed_.notify_all();
}

void ServerShared::beginDrain() {
  std::lock_guard lock(mu_);
  draining_ = true;
  for (auto& [connection, fd] : connections_) {
    if (connection->idle.load()) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
}

bool ServerShared::waitDrained(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  // closeAll() also ends the wait, so the return value alone tells whether connections remain.
  changed_.wait_until(lock, until, [&] { return connections_.empty() || closed_; });
  return connections_.empty();
}

std::size_t ServerShared::connectionCount() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

}  // namespace norvo::http
