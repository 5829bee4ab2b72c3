// Hostile clients for server tests: many connections that each send half a request line and then
// nothing, held open for as long as the object lives.
//
// Thread-safety: one test thread drives an object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norvo::test {

class SlowClients {
 public:
  SlowClients() = default;
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Raises this process's open-file limit and checks that `count` more descriptors fit; on
  // false, `why` says what is missing (the test should skip).
  static bool canOpen(std::size_t count, std::string& why);
  // Opens count connections to 127.0.0.1:port, each sending "GET /hea". Returns how many opened.
  std::size_t open(std::uint16_t port, std::size_t count);
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// Asks GET /healthz on 127.0.0.1:port every `every` for `during`, each over a new connection that
// must be answered 200 within `within`. Returns "" when every answer came, else what failed.
std::string healthzKeepsAnswering(std::uint16_t port, std::chrono::milliseconds during,
                                  std::chrono::milliseconds every, std::chrono::milliseconds within);

}  // namespace norvo::test
