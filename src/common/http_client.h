// The outbound HTTP client, on libcurl.
//
// One Client per configured time-out; send() is safe to call from several threads at once.
// Redirects are followed as a standard client does (at most 10; 301, 302 and 303 turn a POST into
// a GET without body; 307 and 308 keep method and body), and an Authorization header is never
// sent to a host or port other than the one the request was made for. Proxies come from
// http_proxy / https_proxy / no_proxy (either letter case), never for localhost or loopback
// addresses. TLS trusts the system's roots, or SSL_CERT_FILE and/or SSL_CERT_DIR when set.
//
// Transport errors read '<Method> "<url>": <reason>', e.g.
// 'Post "http://127.0.0.1:1/slot/free": connection refused'; a time-out has kind kTimeout.
// An unparsable URL fails with 'parse "<url>": <reason>'.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "src/common/error.h"
#include "src/common/http_types.h"

namespace norvo::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class Client {
 public:
  // timeout bounds each exchange as a whole (connecting, sending, redirects, reading the answer);
  // nullopt means no time-out.
  explicit Client(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  Result<ClientResponse> send(const ClientRequest& request) const;

 private:
  std::optional<std::chrono::milliseconds> timeout_;
};

}  // namespace norvo::http
