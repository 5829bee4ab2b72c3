#include "src/common/http/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/http/client_errors.h"
#include "src/common/http/client_policy.h"
#include "src/common/http/curl_library.h"
#include "src/common/quote.h"
#include "src/common/text.h"

namespace norvo::http {
namespace {

constexpr int kMaxRedirects = 10;

// libcurl costs noticeable start-up time; commands that never send a request must not pay it.
// So it is opened (loadCurl) and initialised only when the first request is sent, and every
// libcurl function is called through the loaded table.
CURLcode globalInit(const CurlFunctions& curl) {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [&curl] { code = curl.global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

struct EasyDeleter {
  const CurlFunctions* curl;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct ListDeleter {
  const CurlFunctions* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// One exchange without following redirects.
struct Exchange {
  long status = 0;
  Headers headers;
  std::string body;
  std::string redirectUrl;  // where a 3xx answer points, resolved against the request URL
};

size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  static_cast<Exchange*>(userdata)->body.append(data, size * count);
  return size * count;
}

size_t writeHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* exchange = static_cast<Exchange*>(userdata);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  if (line.starts_with("HTTP/")) {
    exchange->headers.clear();  // a new answer: after "100 Continue" or a proxy's CONNECT
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!exchange->headers.empty()) {  // an old-style folded continuation line
      exchange->headers.back().second += ' ';
      exchange->headers.back().second += trim(line);
    }
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    exchange->headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}


// Called by libcurl while a transfer runs; a non-zero answer aborts it.
int checkCancel(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(userdata);
  return cancel->load() ? 1 : 0;
}


}  // namespace

// A handle keeps its connections open after an exchange; taking it again for the next request
// reuses them. Bounded, so a burst of parallel calls leaves at most kMaxIdle handles behind.
struct Client::Handles {
  static constexpr std::size_t kMaxIdle = 8;

  ~Handles() {
    for (CURL* h : idle) curl->easy_cleanup(h);
  }

  // A handle with its options reset and its connections kept, or a new one; nullptr when
  // libcurl cannot make one.
  CURL* take(const CurlFunctions& functions) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        functions.easy_reset(h);
        return h;
      }
    }
    return functions.easy_init();
  }

  void give(const CurlFunctions& functions, CURL* h) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        curl = &functions;
        idle.push_back(h);
        return;
      }
    }
    functions.easy_cleanup(h);
  }

  std::mutex mu;
  // Guarded by mu:
  std::vector<CURL*> idle;
  const CurlFunctions* curl = nullptr;  // set with the first idle handle
};

Client::Client(std::optional<std::chrono::milliseconds> timeout, Connections connections)
    : timeout_(timeout),
      handles_(connections == Connections::kKeep ? std::make_shared<Handles>() : nullptr) {}

Result<ClientResponse> Client::send(const ClientRequest& request) const {
  return exchange(request, SendOptions{}, false);
}

Result<ClientResponse> Client::send(const ClientRequest& request,
                                    const SendOptions& options) const {
  return exchange(request, options, true);
}

Result<ClientResponse> Client::exchange(const ClientRequest& request, const SendOptions& options,
                                        bool markUnsent) const {
  const std::string& method = request.method.empty() ? std::string("GET") : request.method;
  const std::string context = methodWord(method) + " " + quote(redactedUrl(request.url));
  auto failWith = [&](std::string reason, ErrorKind kind = ErrorKind::kGeneric) {
    return std::unexpected<Error>(Error(context + ": " + reason, kind));
  };

  Result<const CurlFunctions*> loaded = loadCurl();
  if (!loaded) return std::unexpected<Error>(Error::wrap(context, loaded.error()));
  const CurlFunctions& curl = **loaded;

  // Everything that can be checked is checked before any network activity.
  std::expected<Target, std::string> original = parseTarget(curl, request.url);
  if (!original) {
    return std::unexpected<Error>(
        Error("parse " + quote(redactedUrl(request.url)) + ": " + original.error()));
  }
  if (original->scheme != "http" && original->scheme != "https") {
    return failWith("unsupported protocol scheme " + quote(original->scheme));
  }
  if (!isToken(method)) return failWith("invalid method " + quote(method));
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return failWith("invalid header field name " + quote(name));
    // Only the name: values may be credentials.
    if (!isFieldValue(value))
      return failWith("invalid header field value for " + quote(name));
  }
  if (CURLcode code = globalInit(curl); code != CURLE_OK) {
    return failWith("initialising libcurl: " + lowerFirst(curl.easy_strerror(code)));
  }

  using Clock = std::chrono::steady_clock;
  // One deadline for the whole exchange, redirects included; none without a time-out.
  const Clock::time_point deadline =
      timeout_ ? Clock::now() + *timeout_ : Clock::time_point::max();
  auto timedOut = [&] {
    return failWith("timeout after " + formatDuration(*timeout_), ErrorKind::kTimeout);
  };

  std::string currentMethod = method;
  std::string currentUrl = request.url;
  Target current = *original;
  bool sendBody = true;

  // A request pinned to an address must not ride on a connection made to another one.
  const bool reuse = handles_ != nullptr && options.connectAddress.empty();
  for (int redirects = 0;; ++redirects) {
    Easy easy(reuse ? handles_->take(curl) : curl.easy_init(), EasyDeleter{&curl});
    if (!easy) return failWith("creating a libcurl handle failed");
    CURL* h = easy.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Exchange exchange;

    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl.easy_setopt(h, CURLOPT_URL, currentUrl.c_str());
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, by our own rules
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, writeHeader);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, &exchange);

    if (timeout_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return timedOut();
      curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    ProxyChoice proxy = options.connectAddress.empty() ? proxyFor(current) : ProxyChoice{};
    curl.easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    curl.easy_setopt(h, CURLOPT_NOPROXY, proxy.noProxy.c_str());
    List pinned(nullptr, ListDeleter{&curl});
    in6_addr literal{};
    const bool hostIsLiteral = inet_pton(AF_INET, current.host.c_str(), &literal) == 1 ||
                               inet_pton(AF_INET6, current.host.c_str(), &literal) == 1;
    if (!options.connectAddress.empty() && !hostIsLiteral) {  // a literal is looked up by no one
      const bool v6 = options.connectAddress.find(':') != std::string::npos;
      const std::string entry = current.host + ":" + current.port + ":" +
                                (v6 ? "[" + options.connectAddress + "]" : options.connectAddress);
      pinned.reset(curl.slist_append(nullptr, entry.c_str()));
      if (!pinned) return failWith("out of memory");
      curl.easy_setopt(h, CURLOPT_RESOLVE, pinned.get());
    }
    if (options.cancel != nullptr) {
      curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkCancel);
      curl.easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options.cancel));
      curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    // libcurl does not read these by itself.
    std::string caFile = firstEnv("SSL_CERT_FILE", nullptr);
    std::string caDir = firstEnv("SSL_CERT_DIR", nullptr);
    if (!caFile.empty()) curl.easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    if (!caDir.empty()) curl.easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());

    // POST goes through libcurl's own POST so that it is known as one; other methods with a body
    // (a DELETE with a registration record, say) carry it the same way under their own name.
    const bool withBody = sendBody && (!request.body.empty() || currentMethod == "POST" ||
                                       currentMethod == "PUT" || currentMethod == "PATCH");
    if (currentMethod == "HEAD") {
      curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (withBody) {
      curl.easy_setopt(h, CURLOPT_POST, 1L);
      curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      if (currentMethod != "POST")
        curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, currentMethod.c_str());
    } else if (currentMethod != "GET") {
      curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, currentMethod.c_str());
    }

    // Credentials and cookies go only to where the request was addressed.
    const bool sameOrigin = current.sameOrigin(*original);
    List headers(nullptr, ListDeleter{&curl});
    bool hasContentType = false, hasExpect = false, hasAccept = false;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl.slist_append(headers.get(), line.c_str());
      if (next == nullptr) return false;
      headers.release();
      headers.reset(next);
      return true;
    };
    for (const auto& [name, value] : request.headers) {
      if (!sameOrigin &&
          (equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "Cookie") ||
           equalsIgnoreCase(name, "Cookie2") || equalsIgnoreCase(name, "WWW-Authenticate"))) {
        continue;
      }
      if (equalsIgnoreCase(name, "Content-Length")) continue;  // always the body's own length
      hasContentType = hasContentType || equalsIgnoreCase(name, "Content-Type");
      hasExpect = hasExpect || equalsIgnoreCase(name, "Expect");
      hasAccept = hasAccept || equalsIgnoreCase(name, "Accept");
      // "Name;" is libcurl's way of sending a header with an empty value.
      if (!append(value.empty() ? name + ";" : name + ": " + value)) {
        return failWith("out of memory");
      }
    }
    // No form content type or Accept that the caller did not ask for, and no waiting for
    // "100 Continue": peers see exactly the headers the caller set.
    if ((withBody && !hasContentType && !append("Content-Type:")) ||
        (!hasExpect && !append("Expect:")) || (!hasAccept && !append("Accept:"))) {
      return failWith("out of memory");
    }
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode code = curl.easy_perform(h);
    if (code != CURLE_OK) {
      // Only what was not sent whole is marked: a time-out after that keeps kTimeout.
      const bool unsent = markUnsent && !curlSentWholeRequest(curl, h, code, withBody ? request.body.size() : 0);
      const ErrorKind kind = unsent ? ErrorKind::kNotSent : ErrorKind::kGeneric;
      if (code == CURLE_OPERATION_TIMEDOUT && timeout_) {
        return failWith("timeout after " + formatDuration(*timeout_),
                        unsent ? ErrorKind::kNotSent : ErrorKind::kTimeout);
      }
      if (code == CURLE_ABORTED_BY_CALLBACK && options.cancel != nullptr) {
        return failWith("cancelled", kind);
      }
      if (code == CURLE_COULDNT_RESOLVE_HOST) return failWith("no such host", kind);
      if (code == CURLE_COULDNT_RESOLVE_PROXY) {
        return failWith("proxyconnect: no such host", kind);
      }
      std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl.easy_strerror(code);
      if (code == CURLE_COULDNT_CONNECT) return failWith(connectReason(curl, h, detail), kind);
      if (code == CURLE_PEER_FAILED_VERIFICATION)
        return failWith(certificateReason(curl, h, current.host, detail), kind);
      if (isCurlTlsError(code)) return failWith("tls: " + lowerFirst(detail), kind);
      return failWith(lowerFirst(detail), kind);
    }

    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.status);
    char* redirect = nullptr;
    curl.easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
    if (redirect != nullptr) exchange.redirectUrl = redirect;
    if (reuse) {
      // Nothing of this call's stack may stay reachable from the kept handle.
      curl.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      handles_->give(curl, easy.release());
    }

    const long status = exchange.status;
    const bool isRedirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const std::string_view location = findHeader(exchange.headers, "Location");
    if (!isRedirect || location.empty() || !options.followRedirects) {
      return ClientResponse{static_cast<int>(status), std::move(exchange.headers),
                            std::move(exchange.body)};
    }
    if (redirects == kMaxRedirects)
      return failWith(fmt::format("stopped after {} redirects", kMaxRedirects));
    std::expected<Target, std::string> next = parseTarget(curl, exchange.redirectUrl);
    if (exchange.redirectUrl.empty() || !next) {
      return failWith("failed to parse Location header " + quote(location));
    }
    if (next->scheme != "http" && next->scheme != "https") {
      return failWith("unsupported protocol scheme " + quote(next->scheme));
    }
    // 301, 302 and 303 re-ask with GET and no body, as browsers do; 307 and 308 repeat the
    // request as it was.
    if (status != 307 && status != 308) {
      if (currentMethod != "GET" && currentMethod != "HEAD") currentMethod = "GET";
      sendBody = false;
    }
    currentUrl = std::move(exchange.redirectUrl);
    current = std::move(*next);
  }
}

}  // namespace norvo::http
