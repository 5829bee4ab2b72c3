// Opening the listening socket of an HTTP server.
//
// openListener() resolves "HOST:PORT" (an empty host: every local address, one dual-stack IPv6
// socket where the system has one) and returns a bound, listening, non-blocking, close-on-exec
// socket. Errors read like "listen tcp 0.0.0.0:18081: bind: address already in use".
// Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/common/error.h"
#include "src/common/os/fd.h"

namespace norvo::http {

struct Listener {
  UniqueFd fd;
  int family = 0;  // AF_INET or AF_INET6
  std::uint16_t port = 0;
};

Result<Listener> openListener(std::string_view address);

}  // namespace norvo::http
