/*
 * Turns "HOST:PORT" text into one listening TCP socket. It splits host from port at the last
 * colon, strips IPv6 brackets, resolves both with getaddrinfo for a passive stream socket, then
 * tries each resolved address in turn until one can be created, configured, bound and put to
 * listen. If none works, the error of the first step that failed is returned. The port is read
 * back from the bound socket, so a requested port of 0 comes back as the one the system picked.
 */
#include "src/common/http/http_listen_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/common/text.h"

namespace norvo::http {

namespace {

// Gives 0 when getsockname fails or the family is neither IPv4 nor IPv6.
std::uint16_t localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

}  // namespace

Result<Listener> openListener(std::string_view address) {
  std::string given(address);
  // The last colon splits "[::1]:80" into "[::1]" and "80"; an unbracketed "::1:80" leaves "::1"
  // as host, which still holds a colon and is refused below.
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
  // An empty port, as in "localhost:", becomes "0".
  if (port.empty()) port.push_back('0');  // any free port

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? systemErrorText(errno) : ::gai_strerror(rc);
    // The reason is lowercased at its first letter because it is placed mid-sentence after "lookup
    // HOST: ".
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return fail(fmt::format("listen tcp: lookup {}: {}", host.empty() ? port : host, reason));
  }
  // Frees the resolver's list on every return path; candidates point into that list, so it must
  // outlive the loop.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);

  // Without a host, prefer one dual-stack IPv6 socket; fall back to IPv4.
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) candidates.push_back(ai);
  if (host.empty()) {
    // stable_partition moves the IPv6 entries first and keeps the resolver's order within each
    // family.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const addrinfo* ai) { return ai->ai_family == AF_INET6; });
  }

  // Only the first failing step across all candidates is reported; the errors of later addresses
  // are dropped.
  std::optional<Error> firstError;
  for (const addrinfo* ai : candidates) {
    auto failStep = [&](const char* step, int err) {
      if (!firstError) {
        firstError = Error(fmt::format("listen tcp {}: {}: {}", given, step, systemErrorText(err)));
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
      // A socket that stayed IPv6-only would leave IPv4 clients out: take the IPv4 one instead.
      int zero = 0;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
        failStep("setsockopt", errno);
        ::close(fd);
        continue;
      }
    }
    if (!setNonBlocking(fd) || !setCloseOnExec(fd)) {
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
    // The Listener takes ownership of fd; with port "0" the returned port is the system-chosen
    // one, not 0.
    return Listener{UniqueFd(fd), ai->ai_family, localPort(fd)};
  }
  if (firstError) return fail(*firstError);
  // Reached when the lookup succeeded but gave no entries to try.
  return fail(fmt::format("listen tcp {}: no usable address", given));
}


}  // namespace norvo::http
