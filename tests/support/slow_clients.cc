#include "tests/support/slow_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "src/common/os/fd.h"
#include "src/common/os/process_setup.h"
#include "tests/support/stub_server.h"

namespace norvo::test {

SlowClients::~SlowClients() {
  for (int fd : fds_) ::close(fd);
}

bool SlowClients::canOpen(std::size_t count, std::string& why) {
  std::size_t limit = raiseOpenFileLimit();
  if (limit < count + 256) {
    why = fmt::format("needs {} open files, the limit is {} and cannot be raised", count + 256,
                      limit);
    return false;
  }
  return true;
}

std::size_t SlowClients::open(std::uint16_t port, std::size_t count) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    (void)setCloseOnExec(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    static constexpr char kHalf[] = "GET /hea";
    (void)!::send(fd, kHalf, sizeof kHalf - 1, MSG_NOSIGNAL);
    fds_.push_back(fd);
  }
  return fds_.size();
}

std::string healthzKeepsAnswering(std::uint16_t port, std::chrono::milliseconds during,
                                  std::chrono::milliseconds every,
                                  std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + during;
  int asked = 0;
  while (std::chrono::steady_clock::now() < end) {
    ++asked;
    auto started = std::chrono::steady_clock::now();
    RawConnection c(port, within);
    if (!c.connected()) return fmt::format("request {}: could not connect", asked);
    if (!c.send("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")) {
      return fmt::format("request {}: could not send", asked);
    }
    auto r = c.readResponse();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (!r || r->status != 200) return fmt::format("request {}: no answer within {} ms", asked, within.count());
    if (took > within) return fmt::format("request {}: answered after {} ms", asked, took.count());
    std::this_thread::sleep_for(every);
  }
  return "";
}

}  // namespace norvo::test
