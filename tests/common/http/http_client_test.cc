#include "src/common/http/http_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/common/http/http_server.h"
#include "tests/support/eventually.h"
#include "tests/support/tls_front.h"

namespace norvo::http {
namespace {

using std::chrono::milliseconds;

// A TCP socket on 127.0.0.1 with a kernel-chosen port; listening or merely bound.
int loopbackSocket(bool listening, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && listen(fd, 64) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot set up a loopback socket";
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A port nobody listens on: bound but not listening, so connections are refused and no other
// test can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() : fd_(loopbackSocket(false, &port_)) {}
  ~ClosedPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
};

// Accepts connections (the kernel does, from the backlog) and never answers.
class SilentServer {
 public:
  SilentServer() : fd_(loopbackSocket(true, &port_)) {}
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
};

struct Recorded {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::string_view header(std::string_view name) const { return findHeader(headers, name); }
  bool hasHeader(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

std::string reply(int status, std::string_view body, const Headers& headers = {}) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\nContent-Length: {}\r\n",
                                status, body.size());
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out + "\r\n" + std::string(body);
}

// A plain HTTP/1.1 server on 127.0.0.1 that records each request and answers it with the bytes
// its handler returns, one connection at a time, closing each after the answer.
class RecordingServer {
 public:
  using Handler = std::function<std::string(const Recorded&)>;

  explicit RecordingServer(Handler handler)
      : handler_(std::move(handler)), fd_(loopbackSocket(true, &port_)) {
    if (pipe(wake_) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingServer() {
    char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
    close(fd_), close(wake_[0]), close(wake_[1]);
  }

  int port() const { return port_; }
  std::string url(std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}", host, port_);
  }
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      int connection = accept(fd_, nullptr, nullptr);
      if (connection < 0) continue;
      if (std::optional<Recorded> request = readRequest(connection)) {
        {
          std::lock_guard lock(mu_);
          requests_.push_back(*request);
        }
        std::string answer = handler_(*request);
        for (std::size_t sent = 0; sent < answer.size();) {
          ssize_t n = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      close(connection);
    }
  }

  static std::optional<Recorded> readRequest(int connection) {
    std::string data;
    char buffer[4096];
    std::size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    Recorded request;
    std::size_t lineEnd = data.find("\r\n");
    std::string line = data.substr(0, lineEnd);
    std::size_t space1 = line.find(' '), space2 = line.rfind(' ');
    request.method = line.substr(0, space1);
    request.target = line.substr(space1 + 1, space2 - space1 - 1);
    for (std::size_t at = lineEnd + 2; at < headerEnd;) {
      std::size_t end = data.find("\r\n", at);
      std::string field = data.substr(at, end - at);
      std::size_t colon = field.find(':');
      std::size_t valueStart = field.find_first_not_of(' ', colon + 1);
      request.headers.emplace_back(field.substr(0, colon),
                                   valueStart == std::string::npos ? "" : field.substr(valueStart));
      at = end + 2;
    }
    std::size_t length = 0;
    if (std::string_view value = request.header("Content-Length"); !value.empty()) {
      length = std::stoul(std::string(value));
    }
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < length) {
      ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
  }

  Handler handler_;
  int port_ = 0;
  int fd_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;  // guarded by mu_
};

// Sets (or with nullopt removes) environment variables for one test and restores them after.
class ScopedEnv {
 public:
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every test starts without proxy or CA settings from the developer's environment.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
          "all_proxy", "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "REQUEST_METHOD"}) {
      env_.set(name, std::nullopt);
    }
  }
  ScopedEnv env_;
  const Client client_{milliseconds(30000)};
};

TEST_F(HttpClientTest, RoundTripsStatusHeadersAndBody) {
  RecordingServer server([](const Recorded&) {
    return reply(201, "created\n", {{"X-Reply", "one"}, {"X-Reply", "two"}});
  });
  Result<ClientResponse> response =
      client_.send({"POST",
                    server.url() + "/items?x=1",
                    {{"Content-Type", "application/json"}, {"X-Token", "t"}},
                    R"({"a":1})"});
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "created\n");
  Headers replies;
  for (const auto& header : response->headers) {
    if (header.first == "X-Reply") replies.push_back(header);
  }
  EXPECT_EQ(replies, (Headers{{"X-Reply", "one"}, {"X-Reply", "two"}}));

  std::vector<Recorded> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/items?x=1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("X-Token"), "t");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_FALSE(requests[0].hasHeader("Expect"));
}

TEST_F(HttpClientTest, EachMethodSendsItsBodyAndNoInventedContentType) {
  struct Case {
    std::string method;
    std::string body;
    std::string wantBody;           // as the server receives it
    std::string wantContentLength;  // "" for no header
  };
  const Case cases[] = {
      {"GET", "", "", ""},
      {"HEAD", "", "", ""},
      {"DELETE", R"({"url":"x"})", R"({"url":"x"})", "11"},
      {"DELETE", "", "", ""},
      {"PUT", "data", "data", "4"},
      {"PATCH", "", "", "0"},
      {"POST", "", "", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with body \"" + c.body + "\"");
    RecordingServer server([](const Recorded& r) {
      return r.method == "HEAD" ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" : reply(200, "ok");
    });
    Result<ClientResponse> response = client_.send({c.method, server.url() + "/", {}, c.body});
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->body, c.method == "HEAD" ? "" : "ok");
    std::vector<Recorded> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].body, c.wantBody);
    EXPECT_EQ(requests[0].header("Content-Length"), c.wantContentLength);
    EXPECT_FALSE(requests[0].hasHeader("Content-Type"));
  }
}

TEST_F(HttpClientTest, ConnectionRefusedNamesMethodAndUrl) {
  ClosedPort closed;
  std::string url = fmt::format("http://127.0.0.1:{}/slot/free", closed.port());
  Result<ClientResponse> response = client_.send({"POST", url, {}, R"({"slot":"a"})"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "Post \"" + url + "\": connection refused");
  EXPECT_EQ(response.error().kind(), ErrorKind::kGeneric);
}

TEST_F(HttpClientTest, ErrorTextsHideSecrets) {
  ClosedPort closed;
  // A password in the URL is masked; header values never appear.
  std::string url = fmt::format("http://bot:hunter2@127.0.0.1:{}/x", closed.port());
  Result<ClientResponse> response =
      client_.send({"GET", url, {{"Authorization", "token s3cret"}}, ""});
  ASSERT_FALSE(response);
  EXPECT_EQ(
      response.error().text(),
      fmt::format("Get \"http://bot:***@127.0.0.1:{}/x\": connection refused", closed.port()));

  response = client_.send({"GET", url, {{"Authorization", "token s3cret\r\nX-Evil: 1"}}, ""});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(),
            fmt::format("Get \"http://bot:***@127.0.0.1:{}/x\": invalid header field value for "
                        "\"Authorization\"",
                        closed.port()));
}

TEST_F(HttpClientTest, TimeoutCoversAServerThatNeverAnswers) {
  SilentServer silent;
  const Client client(milliseconds(300));
  std::string url = fmt::format("http://127.0.0.1:{}/comments", silent.port());
  Result<ClientResponse> response = client.send({"POST", url, {}, "{}"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(response.error().text(), "Post \"" + url + "\": timeout after 300ms");
}

TEST_F(HttpClientTest, BadRequestsFailBeforeAnyTraffic) {
  struct Case {
    std::string method;
    std::string url;
    Headers headers;
    std::string want;
  };
  const Case cases[] = {
      {"GET", "", {}, R"(parse "": empty url)"},
      {"GET", "http://a b/", {}, R"(parse "http://a b/": invalid character " " in URL)"},
      {"GET", "http://h/x\n", {}, R"(parse "http://h/x\n": invalid control character in URL)"},
      {"GET",
       "http://h:99999/",
       {},
       R"(parse "http://h:99999/": port number was not a decimal number between 0 and 65535)"},
      {"GET", "http://", {}, R"(parse "http://": no host part in the URL)"},
      {"GET", "//h/x", {}, R"(parse "//h/x": bad scheme)"},
      {"POST",
       "ftp://127.0.0.1/x",
       {},
       R"(Post "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"GET X", "http://127.0.0.1/", {}, R"(Get x "http://127.0.0.1/": invalid method "GET X")"},
      {"GET",
       "http://127.0.0.1/",
       {{"Bad Name", "v"}},
       R"(Get "http://127.0.0.1/": invalid header field name "Bad Name")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<ClientResponse> response = client_.send({c.method, c.url, c.headers, ""});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), c.want);
  }
}

TEST_F(HttpClientTest, RedirectsFollowTheStandardMethodRules) {
  struct Case {
    int status;
    std::string wantMethod;
    std::string wantBody;
  };
  const Case cases[] = {
      {301, "GET", ""},         {302, "GET", ""},         {303, "GET", ""},
      {307, "POST", "payload"}, {308, "POST", "payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    RecordingServer server([&](const Recorded& r) {
      return r.target == "/start" ? reply(c.status, "moved", {{"Location", "/end"}})
                                  : reply(200, "end");
    });
    Result<ClientResponse> response = client_.send(
        {"POST", server.url() + "/start", {{"Content-Type", "text/plain"}}, "payload"});
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "end");
    std::vector<Recorded> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/end");
    EXPECT_EQ(requests[1].method, c.wantMethod);
    EXPECT_EQ(requests[1].body, c.wantBody);
  }
}

TEST_F(HttpClientTest, RedirectWithoutLocationIsTheAnswer) {
  RecordingServer server([](const Recorded&) { return reply(302, "no location"); });
  Result<ClientResponse> response = client_.send({"GET", server.url() + "/", {}, ""});
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body, "no location");
}

TEST_F(HttpClientTest, StopsAfterTenRedirects) {
  RecordingServer server([](const Recorded&) { return reply(302, "", {{"Location", "/loop"}}); });
  std::string url = server.url() + "/loop";
  Result<ClientResponse> response = client_.send({"GET", url, {}, ""});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "Get \"" + url + "\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(HttpClientTest, AuthorizationStaysWithTheOriginalHostAndPort) {
  RecordingServer other([](const Recorded&) { return reply(200, "other"); });
  RecordingServer origin([&](const Recorded& r) {
    if (r.target == "/same") return reply(302, "", {{"Location", "/end"}});
    if (r.target == "/away") return reply(307, "", {{"Location", other.url() + "/end"}});
    return reply(200, "origin");
  });
  const Headers headers = {{"Authorization", "token abc"}, {"X-Trace", "7"}};

  ASSERT_TRUE(client_.send({"GET", origin.url() + "/same", headers, ""}));
  std::vector<Recorded> seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Authorization"), "token abc");

  ASSERT_TRUE(client_.send({"POST", origin.url() + "/away", headers, "x"}));
  seen = other.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
  EXPECT_EQ(seen[0].header("X-Trace"), "7");
  EXPECT_EQ(seen[0].body, "x");

  // The same host under another name is another host too.
  RecordingServer named([&](const Recorded& r) {
    return r.target == "/start" ? reply(302, "", {{"Location", other.url("localhost") + "/n"}})
                                : reply(200, "");
  });
  ASSERT_TRUE(client_.send({"GET", other.url() + "/n0", headers, ""}));
  ASSERT_TRUE(client_.send({"GET", named.url() + "/start", headers, ""}));
  seen = other.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].header("Authorization"), "token abc");
  EXPECT_FALSE(seen[2].hasHeader("Authorization"));
}

TEST_F(HttpClientTest, ProxyFromEnvironmentForRemoteHostsOnly) {
  RecordingServer proxy([](const Recorded&) { return reply(200, "via proxy"); });
  RecordingServer decoy([](const Recorded&) { return reply(200, "via decoy"); });
  RecordingServer target([](const Recorded&) { return reply(200, "direct"); });
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string wantBody;
    std::string wantTarget;  // as the proxy sees it; "" when it must see nothing
  };
  const Case cases[] = {
      {"lower-case http_proxy",
       {{"http_proxy", proxy.url()}},
       "http://example.invalid/a?b=1",
       "via proxy",
       "http://example.invalid/a?b=1"},
      {"upper-case HTTP_PROXY",
       {{"HTTP_PROXY", proxy.url()}},
       "http://example.invalid/a",
       "via proxy",
       "http://example.invalid/a"},
      {"lower case wins",
       {{"http_proxy", proxy.url()}, {"HTTP_PROXY", decoy.url()}},
       "http://example.invalid/",
       "via proxy",
       "http://example.invalid/"},
      {"not for 127.0.0.1", {{"http_proxy", proxy.url()}}, target.url() + "/", "direct", ""},
      {"not for localhost",
       {{"http_proxy", proxy.url()}},
       target.url("localhost") + "/",
       "direct",
       ""},
      {"not for other loopback addresses",
       {{"HTTP_PROXY", proxy.url()}},
       fmt::format("http://127.0.0.2:{}/", target.port()),
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    std::size_t proxied = proxy.requests().size();
    Result<ClientResponse> response = client_.send({"GET", c.url, {}, ""});
    if (c.wantBody.empty()) {
      // 127.0.0.2 has nobody listening: the point is that the proxy was not asked.
      EXPECT_FALSE(response);
    } else {
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_EQ(response->body, c.wantBody);
    }
    std::vector<Recorded> seen = proxy.requests();
    if (c.wantTarget.empty()) {
      EXPECT_EQ(seen.size(), proxied);
    } else {
      ASSERT_EQ(seen.size(), proxied + 1);
      EXPECT_EQ(seen.back().target, c.wantTarget);
    }
  }
  EXPECT_TRUE(decoy.requests().empty());
}

TEST_F(HttpClientTest, HttpsProxyTunnelsRemoteHosts) {
  RecordingServer proxy([](const Recorded&) { return reply(403, "no"); });
  env_.set("https_proxy", proxy.url());
  env_.set("http_proxy", "http://127.0.0.1:1");  // for plain http only; must not be used
  Result<ClientResponse> response = client_.send({"GET", "https://example.invalid/x", {}, ""});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(),
            "Get \"https://example.invalid/x\": CONNECT tunnel failed, response 403");
  std::vector<Recorded> seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "example.invalid:443");
}

TEST_F(HttpClientTest, TrustsTheCertificatesNamedByTheEnvironment) {
  RecordingServer backend([](const Recorded& r) { return reply(200, "secure " + r.target); });
  Result<std::unique_ptr<test::TlsFront>> front = test::TlsFront::start(backend.port());
  ASSERT_TRUE(front) << front.error().text();
  const std::string url = (*front)->url() + "/x";

  Result<ClientResponse> response = client_.send({"GET", url, {}, ""});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(),
            "Get \"" + url +
                "\": tls: failed to verify certificate: x509: certificate signed by unknown "
                "authority");

  struct Case {
    std::string variable;
    std::string value;
    std::string url;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", (*front)->caFile(), url},
      {"SSL_CERT_FILE", (*front)->caFile(),
       fmt::format("https://localhost:{}/x", (*front)->port())},
      {"SSL_CERT_DIR", (*front)->caDir(), url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + " " + c.url);
    ScopedEnv env;
    env.set(c.variable, c.value);
    response = client_.send({"GET", c.url, {}, ""});
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "secure /x");
  }

  ScopedEnv missing;
  missing.set("SSL_CERT_FILE", "/nonexistent/ca.pem");
  response = client_.send({"GET", url, {}, ""});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(),
            "Get \"" + url + "\": tls: error setting certificate file: /nonexistent/ca.pem");
}

TEST_F(HttpClientTest, ConcurrentSendsKeepTheirAnswersApart) {
  RecordingServer server([](const Recorded& r) { return reply(200, r.body); });
  std::vector<std::thread> threads;
  std::vector<std::string> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string body = fmt::format("{}-{}", t, i);
        Result<ClientResponse> response = client_.send({"POST", server.url() + "/", {}, body});
        if (!response || response->body != body) {
          failures[t] = response ? "got " + response->body : response.error().text();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// A client that keeps connections holds one open between calls and sends the next request on
// it; once the server has closed it (its idle time passed), the next request still goes
// through, on a new one. A client that does not keep them leaves none open.
TEST_F(HttpClientTest, KeptConnectionsAreReusedAndReplacedOnceClosed) {
  Router router;
  router.handle("/echo", [](Request& r) { return Response{200, {}, r.body}; });
  ServerOptions options;
  options.idleTimeout = milliseconds(300);
  Server server(std::move(router), options);
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  std::thread serving([&] { (void)server.serve(); });
  const std::string url = fmt::format("http://127.0.0.1:{}/echo", server.port());
  auto post = [&](const Client& client, const std::string& body) {
    Result<ClientResponse> r = client.send({.method = "POST", .url = url, .headers = {}, .body = body});
    return r ? fmt::format("{} {}", r->status, r->body) : r.error().text();
  };

  const Client fresh(milliseconds(30000));
  EXPECT_EQ(post(fresh, "a"), "200 a");
  EXPECT_TRUE(test::eventually([&] { return server.connectionCount() == 0; }));

  const Client kept(milliseconds(30000), Client::Connections::kKeep);
  EXPECT_EQ(post(kept, "b"), "200 b");
  EXPECT_EQ(post(kept, "c"), "200 c");
  EXPECT_EQ(server.connectionCount(), 1u);
  // The server closes the idle connection; the client's next request takes a new one.
  EXPECT_TRUE(test::eventually([&] { return server.connectionCount() == 0; }));
  EXPECT_EQ(post(kept, "d"), "200 d");
  EXPECT_EQ(post(kept, "e"), "200 e");
  EXPECT_EQ(server.connectionCount(), 1u);

  server.close();
  serving.join();
}

}  // namespace
}  // namespace norvo::http
