/*
 * Asks the kernel for the socket's peer and turns its address into text, returning "" on any
 * failure or non-IP family, so callers test a single value.
 */
#include "src/common/net/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace norvo {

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

}  // namespace norvo
