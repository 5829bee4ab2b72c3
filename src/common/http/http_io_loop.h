// One I/O thread's event loop: an io_context for timers and posted work, and a readiness set of
// its connections' sockets.
//
// A socket is registered once, edge-triggered, for its whole life, and its connection keeps
// track of whether it may read or write (see Connection::onEvents), so a request costs one read
// and one write and no re-arming; the readiness set itself is waited for through the io_context,
// once for every batch of ready sockets. The loop owns its connections while they are registered.
//
// Thread-safety: everything but the constructor and destructor runs on the loop's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "src/common/http/readiness_set.h"

namespace norvo::http {

class Connection;

class IoLoop {
 public:
  IoLoop();
  // Lets the registered connections go, then destroys the io_context (with the operations that
  // own connections), then the readiness set.
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  boost::asio::io_context& io() { return *io_; }
  // Registers connection's socket fd for reading and writing, and keeps the connection alive
  // until remove(). False when the system refused (the connection should close).
  bool add(int fd, std::shared_ptr<Connection> connection);
  // Takes the socket out of the readiness set, closes it and lets the connection go. The caller must
  // hold its own reference to the connection.
  void remove(int fd, Connection* connection);

 private:
  void waitReady();
  void onReady(const boost::system::error_code& ec);

  ReadinessSet set_;  // declared first, so closed last
  std::unique_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::posix::stream_descriptor> ready_;  // set_ as seen by io_
  // On the loop's thread: the connections registered in set_.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
};

}  // namespace norvo::http
