// The outbound HTTP client, on libcurl: the Sender (src/common/http/http_sender.h) of the program.
//
// libcurl is opened when the first request is sent (src/common/http/curl_library.h), so commands that
// make no HTTP call never load it; when it cannot be loaded, send() fails with
// '<Method> "<url>": loading libcurl: <reason>'.
//
// One Client per configured time-out; send() is safe to call from several threads at once.
// Redirects are followed as a standard client does (at most 10; 301, 302 and 303 turn a POST, or
// any method but GET and HEAD, into a GET without body; 307 and 308 keep method and body), and
// the Authorization and Cookie headers are never sent to a scheme, host or port other than the
// one the request was made for. Proxies come from http_proxy / https_proxy / no_proxy (either
// letter case, lower case first), never for localhost or loopback addresses. TLS trusts the
// system's roots; SSL_CERT_FILE and SSL_CERT_DIR, when set, replace the default CA file and CA
// directory respectively.
//
// Transport errors read '<Method> "<url>": <reason>', e.g.
// 'Post "http://127.0.0.1:1/slot/free": connection refused'; a time-out has kind kTimeout and
// reads 'Get "<url>": timeout after 5s'. The URL is quoted like %q, with a password in it shown
// as "***"; header values never appear. An unparsable URL, or one with spaces or control
// characters, fails with 'parse "<url>": <reason>' before any network activity; so does an
// unsupported scheme, method or header, in the '<Method> "<url>": <reason>' form.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "src/common/error.h"
#include "src/common/http/http_sender.h"
#include "src/common/http/http_types.h"

namespace norvo::http {

// What a caller that delivers on behalf of others (the webhook relay) needs beyond a plain send.
struct SendOptions {
  // When false, a 3xx answer is returned as it came instead of being followed.
  bool followRedirects = true;
  // When set (an IP address as text), the connection for the URL's host and port goes to exactly
  // this address: no name lookup, and no proxy, which would look the name up again.
  std::string connectAddress{};
  // When set, the exchange is cut off soon (within about a second) after it becomes true; the
  // error then reads '<Method> "<url>": cancelled'.
  const std::atomic<bool>* cancel = nullptr;
};

class Client : public Sender {
 public:
  // timeout bounds each exchange as a whole (connecting, sending, redirects, reading the answer);
  // nullopt means no time-out.
  explicit Client(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  Result<ClientResponse> send(const ClientRequest& request) const override;
  // The same with options; here a failure before the request was sent whole has kind kNotSent
  // (safe to send again), and a time-out after it was sent whole keeps kind kTimeout.
  Result<ClientResponse> send(const ClientRequest& request, const SendOptions& options) const;

 private:
  Result<ClientResponse> exchange(const ClientRequest& request, const SendOptions& options,
                                  bool markUnsent) const;

  std::optional<std::chrono::milliseconds> timeout_;
};

}  // namespace norvo::http
