// The outbound HTTP client, on libcurl: the Sender (src/common/http/http_sender.h) of the program.
//
// libcurl is opened when the first request is sent (src/common/http/curl_library.h), so commands that
// make no HTTP call never load it; when it cannot be loaded, send() fails with
// '<Method> "<url>": loading libcurl: <reason>'.
//
// One Client per configured time-out; send() is safe to call from several threads at once.
// A Client made with Connections::kKeep keeps a few finished exchanges' connections open (HTTP
// keep-alive) and reuses them for the next request to the same place, which saves a connection
// set-up per call. Meant for peers of our own, which answer in one write: a peer that writes its
// head and body apart, with Nagle's algorithm on, stalls each reused exchange on the delayed
// acknowledgement (40 ms). A request pinned to an address (SendOptions::connectAddress) always
// gets a connection of its own.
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
#include <memory>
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
  enum class Connections { kFresh, kKeep };
  explicit Client(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                  Connections connections = Connections::kFresh);

  Result<ClientResponse> send(const ClientRequest& request) const override;
  // The same with options; here a failure before the request was sent whole has kind kNotSent
  // (safe to send again), and a time-out after it was sent whole keeps kind kTimeout.
  Result<ClientResponse> send(const ClientRequest& request, const SendOptions& options) const;

 private:
  Result<ClientResponse> exchange(const ClientRequest& request, const SendOptions& options,
                                  bool markUnsent) const;

  struct Handles;

  std::optional<std::chrono::milliseconds> timeout_;
  // Idle libcurl handles, each with its connections; shared by copies of this client. Null for
  // Connections::kFresh.
  std::shared_ptr<Handles> handles_;
};

}  // namespace norvo::http
