// A round-robin TCP forwarder for tests: the stand-in for a load balancer (a Kubernetes Service)
// in front of several servers, or a plain relay of bytes to one server from an address it does not
// listen on.
//
// It listens on a given IPv4 address (127.0.0.1 unless told) at a free port and hands each new
// connection to the next backend in turn. A backend that does not take the connection within the
// connect time-out is passed over for the next, as a balancer's health check would, and the client
// is closed when none does. Bytes are copied both ways, a half-close is passed on, and the
// connection ends when both directions have ended. One thread per connection.
//
// Thread-safety: every method may be called from any thread while connections run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvo::test {

struct TcpBackend {
  std::string host;  // an IPv4 address
  int port = 0;
};

class TcpForwarder {
 public:
  explicit TcpForwarder(std::vector<TcpBackend> backends, std::string listenAddress = "127.0.0.1",
                        std::chrono::milliseconds connectTimeout = std::chrono::seconds(1));
  // Closes the listener and every forwarded connection.
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  // False when the listener could not be set up.
  bool listening() const { return listener_ >= 0; }
  int port() const { return port_; }
  // "http://ADDRESS:PORT".
  std::string url() const;
  // Connections forwarded to each backend so far (index as given).
  std::vector<std::size_t> forwarded() const;

 private:
  void acceptLoop();
  void pump(int client, int server);
  int connectToNext(std::size_t& index);

  const std::vector<TcpBackend> backends_;
  const std::string address_;
  const std::chrono::milliseconds connectTimeout_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;

  struct Pump {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  mutable std::mutex mu_;
  std::size_t next_ = 0;                // guarded by mu_
  std::vector<std::size_t> forwarded_;  // guarded by mu_
  std::list<Pump> pumps_;               // guarded by mu_; ended ones are joined as others start
};

}  // namespace norvo::test
