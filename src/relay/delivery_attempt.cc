/*
 * Builds and reads one libcurl easy handle for one delivery POST. prepare() sets the handle up to
 * send the event's body to its URL, pins a host name to the address that passed the target check,
 * and installs openSocket, which checks every new connection again and records a refusal in
 * linkLocal_. Once the transfer ends, result() turns the libcurl code into a status or an error
 * whose kind tells whether the request left whole. The handle, the header lists, the body and the
 * error buffer all live in the attempt, so it must outlive the transfer.
 */
#include "src/relay/delivery_attempt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/common/http/client_errors.h"
#include "src/common/quote.h"
#include "src/common/text.h"

namespace norvo::relay {
namespace {

using http::lowerFirst;

// Reporting every byte as taken lets the transfer go on while the answer's body is thrown away;
// only the status is used.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Every new connection passes here: the address libcurl is about to connect to is checked once
// more, so nothing reaches a link-local address whatever the name resolved to.
curl_socket_t openSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
  bool linkLocal = false;
  if (address->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    // ntohl turns the network-order word into the host-order value that IpAddress::v4 takes.
    linkLocal = isLinkLocal(IpAddress::v4(ntohl(in->sin_addr.s_addr)));
  } else if (address->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
    linkLocal = isLinkLocal(IpAddress::v6(bytes));
  }
  if (linkLocal) {
    *static_cast<bool*>(clientp) = true;
    // A bad socket makes libcurl fail the connect; the flag set through clientp (the attempt's
    // linkLocal_) lets result() tell this refusal from a network failure.
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the connection's descriptor out of any program the process later executes.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

std::string formatDeliveryDuration(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  // Only whole hours get their own form: 3,600,000 ms gives "1h", while 5,400,000 ms is not a
  // multiple of 3,600,000 and goes to http::formatDuration.
  if (ms >= 3'600'000 && ms % 3'600'000 == 0) return fmt::format("{}h", ms / 3'600'000);
  return http::formatDuration(duration);
}

bool isLiteralHost(const std::string& host) {
  if (IpAddress::parse(host)) return true;
  in_addr v4{};
  // inet_aton also takes the shorter IPv4 spellings it knows, so such a host counts as literal as
  // well.
  return inet_aton(host.c_str(), &v4) != 0;
}

DeliveryAttempt::DeliveryAttempt(const CurlFunctions& curl, OutboxEntry entry)
    : curl_(curl), entry_(std::move(entry)) {}

DeliveryAttempt::~DeliveryAttempt() {
  // The handle goes first, since it still points into the two lists freed after it.
  if (easy_ != nullptr) curl_.easy_cleanup(easy_);
  if (headers_ != nullptr) curl_.slist_free_all(headers_);
  if (pinned_ != nullptr) curl_.slist_free_all(pinned_);
}

Status DeliveryAttempt::prepare(const IpAddress& address, std::chrono::milliseconds timeout,
                                void* owner) {
  const CurlFunctions& curl = curl_;
  // easy_ is stored before any failure return, so the destructor frees whatever a half-finished
  // prepare() left.
  easy_ = curl.easy_init();
  if (easy_ == nullptr) return fail("creating a libcurl handle failed");
  CURL* h = easy_;
  // The owner pointer lets the loop find the URL's state again from a finished handle.
  curl.easy_setopt(h, CURLOPT_PRIVATE, owner);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
  curl.easy_setopt(h, CURLOPT_URL, entry_.url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string stops libcurl from using any proxy, including one named in the
  // environment.
  curl.easy_setopt(h, CURLOPT_PROXY, "");  // straight to the checked address
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &linkLocal_);
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
    curl.easy_setopt(h, CURLOPT_CAINFO, caFile);
  }
  if (const char* caDir = std::getenv("SSL_CERT_DIR"); caDir != nullptr && *caDir != '\0') {
    curl.easy_setopt(h, CURLOPT_CAPATH, caDir);
  }
  // A literal host needs no lookup, so nothing is pinned; for example.org on port 443 at
  // 2001:db8::1 the line is "example.org:443:[2001:db8::1]".
  if (Result<TargetUrl> target = parseTargetUrl(entry_.url);
      target && !isLiteralHost(target->host)) {
    // The name goes to the address that passed the check, not to a fresh lookup.
    const std::string text = address.text();
    const std::string line = fmt::format("{}:{}:{}", target->host, target->port,
                                         address.isV4() ? text : "[" + text + "]");
    pinned_ = curl.slist_append(nullptr, line.c_str());
    if (pinned_ == nullptr) return fail("out of memory");
    curl.easy_setopt(h, CURLOPT_RESOLVE, pinned_);
  }
  curl.easy_setopt(h, CURLOPT_POST, 1L);
  // The size is set explicitly, so libcurl sends exactly the body's bytes without measuring it as
  // a C string; entry_.body must stay unchanged while the handle lives.
  curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(entry_.body.size()));
  curl.easy_setopt(h, CURLOPT_POSTFIELDS, entry_.body.data());
  // A header with nothing after the colon removes libcurl's own Expect and Accept headers, so no
  // 100-continue wait comes before the body.
  std::vector<std::string> lines = {"Content-Type: application/json", "Expect:", "Accept:"};
  if (!entry_.deliveryId.empty() && isFieldValue(entry_.deliveryId)) {
    lines.push_back("X-Norvo-Delivery: " + entry_.deliveryId);
  }
  for (const std::string& line : lines) {
    // On failure slist_append returns null and leaves the list alone, so headers_ is replaced only
    // on success and stays freeable.
    curl_slist* next = curl.slist_append(headers_, line.c_str());
    if (next == nullptr) return fail("out of memory");
    headers_ = next;
  }
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
  return {};
}

Result<http::ClientResponse> DeliveryAttempt::result(CURLcode code,
                                                     std::chrono::milliseconds timeout) const {
  const CurlFunctions& curl = curl_;
  if (code == CURLE_OK) {
    long status = 0;
    curl.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return http::ClientResponse{static_cast<int>(status), {}, {}};
  }
  // The refusal reuses kind kTimeout, which is never retried, so a link-local target is dropped.
  if (linkLocal_) return fail(Error("link-local target refused", ErrorKind::kTimeout));
  // Whether the peer may have the whole request: only then is a time-out final.
  const bool unsent = !curlSentWholeRequest(curl, easy_, code, entry_.body.size());
  std::string reason;
  // A refused connection sends nothing and gets kNotSent; a time-out after the whole request gets
  // kTimeout; any other failure after sending stays kGeneric.
  ErrorKind kind = unsent ? ErrorKind::kNotSent : ErrorKind::kGeneric;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    reason = "timeout after " + formatDeliveryDuration(timeout);
    if (!unsent) kind = ErrorKind::kTimeout;
  } else if (code == CURLE_COULDNT_CONNECT) {
    long osErrno = 0;
    curl.easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
    reason = osErrno == ECONNREFUSED
                 ? "connection refused"
                 : lowerFirst(error_[0] != '\0' ? error_ : curl.easy_strerror(code));
  } else {
    reason = lowerFirst(error_[0] != '\0' ? error_ : curl.easy_strerror(code));
  }
  return fail(Error("Post " + quote(displayUrl(entry_.url)) + ": " + reason, kind));
}

}  // namespace norvo::relay
