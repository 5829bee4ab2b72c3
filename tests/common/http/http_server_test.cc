#include "src/common/http/http_server.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/common/http/http_types.h"
#include "src/common/log/logger.h"
#include "src/common/os/after_round.h"
#include "tests/support/eventually.h"
#include "tests/support/stub_server.h"

namespace norvo::http {
namespace {

using namespace std::chrono_literals;

// A one-shot event that handlers block on; waits are bounded so a broken server cannot hang
// the test.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An ordered log of what handlers did, for asserting order without timing.
class Events {
 public:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  bool waitFor(const std::string& event) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  std::vector<std::string> list() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A server on 127.0.0.1 at a free port, serving on a background thread.
class RunningServer {
 public:
  explicit RunningServer(Handler handler, ServerOptions options = {})
      : server(std::move(handler), options) {
    start();
  }
  explicit RunningServer(Router router, ServerOptions options = {})
      : server(std::move(router), options) {
    start();
  }
  ~RunningServer() {
    server.close();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for serve() to return and gives its result.
  Status serveResult() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  std::uint16_t port() const { return server.port(); }

  Server server;

 private:
  void start() {
    Status st = server.listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().text();
    thread_ = std::thread([this] { result_ = server.serve(); });
  }

  std::thread thread_;
  Status result_;
};

Response text(std::string body) { return Response{200, {}, std::move(body)}; }

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST(HttpTypesTest, PlainErrorReplyIsTheStandardTextAnswer) {
  Response r = Response::plainError(405, "method not allowed");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(r.body, "method not allowed\n");

  Response j = Response::json("{}\n");
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(j.headers, (Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(j.body, "{}\n");
}

TEST(HttpTypesTest, FindHeaderIgnoresCaseAndTakesTheFirst) {
  Headers h{{"X-One", "1"}, {"content-TYPE", "a"}, {"Content-Type", "b"}};
  EXPECT_EQ(findHeader(h, "Content-Type"), "a");
  EXPECT_EQ(findHeader(h, "x-one"), "1");
  EXPECT_EQ(findHeader(h, "X-On"), "");
}

TEST(RouterTest, MatchesExactPathsAndAnswersOthersWith404) {
  Router router;
  router.handle("/healthz", [](const Request&) { return text("health"); });
  router.handle("/slot/free", [](const Request&) { return text("free"); });
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/healthz", 200, "health"},
      {"/slot/free", 200, "free"},
      {"/healthz/", 404, "404 page not found\n"},
      {"/health", 404, "404 page not found\n"},
      {"/HEALTHZ", 404, "404 page not found\n"},
      {"/slot", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request request;
    request.method = "GET";
    request.path = c.path;
    Response r = router.serve(request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  Request unknown;
  unknown.path = "/nope";
  EXPECT_EQ(router.serve(unknown).headers, Response::plainError(404, "x").headers);
}

TEST(HttpServerTest, EveryMethodReachesTheHandlerAsSent) {
  Router router;
  router.handle("/m", [](const Request& r) { return text(r.method); });
  RunningServer s([&](const Request& r) { return router.serve(r); });
  RawConnection c(s.port());
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "PURGE"}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(c.send(method + " /m HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, method);
  }
}

TEST(HttpServerTest, PassesTheRequestAndFramesTheAnswer) {
  Request seen;
  std::mutex mu;
  RunningServer s([&](const Request& r) {
    std::lock_guard lock(mu);
    seen = r;
    if (r.path == "/json") return Response::json("{}\n");
    if (r.path == "/empty") return Response{204, {}, ""};
    if (r.path == "/nothing") return Response{};
    return Response{201, {{"X-Reply", "yes"}}, "hello"};
  });
  RawConnection c(s.port());
  ASSERT_TRUE(c.send(get("/x/y?q=1&r=%20", "X-Test: value\r\n")));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(r->header("X-Reply"), "yes");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("Content-Length"), "5");
  EXPECT_NE(r->header("Date"), "");
  EXPECT_EQ(r->body, "hello");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/x/y?q=1&r=%20");
    EXPECT_EQ(seen.path, "/x/y");
    EXPECT_EQ(seen.header("x-test"), "value");
    EXPECT_EQ(seen.body, "");
    EXPECT_FALSE(seen.bodyTruncated);
  }

  ASSERT_TRUE(c.send(get("/json")));
  r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->body, "{}\n");

  // No body: no content type is made up, but the length is still announced.
  ASSERT_TRUE(c.send(get("/nothing")));
  r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Type"), "");
  EXPECT_EQ(r->header("Content-Length"), "0");

  // The absolute form names the same path.
  ASSERT_TRUE(c.send("GET http://t/abs/path?x HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c.readResponse());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.path, "/abs/path");
}

TEST(HttpServerTest, HeadAnswersCarryTheLengthButNoBody) {
  RunningServer s([](const Request&) { return text("twelve bytes"); });
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.readResponse(/*headRequest=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "12");
  // Had a body been sent, it would be read as the start of the next answer.
  ASSERT_TRUE(c.send(get("/")));
  r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "twelve bytes");
}

TEST(HttpServerTest, KeepsConnectionsAliveUnlessAskedToClose) {
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    bool keptAlive;
  } cases[] = {
      {"HTTP/1.1 default", get("/"), "HTTP/1.1 200 OK", true},
      {"HTTP/1.1 close", get("/", "Connection: close\r\n"), "HTTP/1.1 200 OK", false},
      {"HTTP/1.0 default", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK", true},
  };
  std::atomic<int> served = 0;
  RunningServer s([&](const Request&) {
    ++served;
    return text("ok");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, c.statusLine);
    EXPECT_EQ(r->body, "ok");
    if (c.keptAlive) {
      ASSERT_TRUE(conn.send(c.request));
      r = conn.readResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok");
    } else {
      EXPECT_TRUE(conn.closedWithoutData());
    }
  }
  EXPECT_EQ(served, 6);
}

TEST(HttpServerTest, ReadsLengthAndChunkedBodies) {
  RunningServer s([](const Request& r) { return text(r.body); });
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  } cases[] = {
      {"length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world",
       "hello world"},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world"},
      {"expect continue",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nhi", "hi"},
  };
  RawConnection c(s.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, tc.body);
  }
}

// A connection reads a body straight into the request and reuses that room for its next body:
// every body arrives whole however the client splits it, and none shows bytes of an earlier one.
TEST(HttpServerTest, BodiesArriveWholeHoweverSplitAndReusedRoomKeepsNothingOld) {
  Router router;
  router.handle("/inline", [](const Request& r) { return text(r.body); });
  router.handleAsync("/async", [](Request& r, Responder respond) { respond(text(r.body)); });
  router.handleBlocking("/pool", [](const Request& r) { return text(r.body); });
  RunningServer s(std::move(router));
  auto post = [](std::string_view path, const std::string& body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // A body of distinct bytes, so a stale or misplaced byte shows.
  auto bodyOf = [](std::size_t size, char base) {
    std::string b(size, base);
    for (std::size_t i = 0; i < size; i += 97) b[i] = static_cast<char>('0' + (i / 97) % 10);
    return b;
  };
  struct Case {
    const char* name;
    const char* path;
    std::size_t size;
    std::vector<std::size_t> cuts;  // where the request is split into separate sends
  } cases[] = {
      {"whole", "/inline", 9000, {}},
      {"shorter after longer", "/inline", 5, {}},
      {"empty", "/inline", 0, {}},
      {"head alone, then the body in pieces", "/inline", 20000, {60, 3000, 11000}},
      {"head in pieces", "/async", 8000, {10, 40}},
      {"head and part of the body", "/async", 30000, {900}},
      {"larger than the room kept", "/inline", 200 * 1024, {70, 64 * 1024}},
      {"after a large one", "/async", 7, {}},
      {"on the pool", "/pool", 12000, {2000}},
      {"after the pool", "/inline", 100, {}},
  };
  RawConnection c(s.port());
  char base = 'a';
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string body = bodyOf(tc.size, base++);
    std::string request = post(tc.path, body);
    std::size_t from = 0;
    for (std::size_t cut : tc.cuts) {
      ASSERT_TRUE(c.send(std::string_view(request).substr(from, cut - from)));
      from = cut;
      std::this_thread::sleep_for(20ms);  // so that each piece is read by itself
    }
    ASSERT_TRUE(c.send(std::string_view(request).substr(from)));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), body.size());
    EXPECT_TRUE(r->body == body);
  }
  // Pipelined: a body followed at once by the next request, in one send.
  std::string first = bodyOf(3000, 'x');
  std::string second = bodyOf(40, 'y');
  ASSERT_TRUE(c.send(post("/inline", first) + post("/async", second) + get("/inline")));
  for (const std::string& expected : {first, second, std::string()}) {
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == expected);
  }
}

TEST(HttpServerTest, BodyLimitKeepsTheStartAndDropsTheRest) {
  ServerOptions options;
  options.bodyLimit = 10;
  RunningServer s(
      [](const Request& r) { return text(r.body + (r.bodyTruncated ? "|cut" : "|whole")); },
      options);
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"at the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789",
       "0123456789|whole"},
      {"over by length",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 15\r\n\r\n0123456789abcde",
       "0123456789|cut"},
      {"over by chunks",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n",
       "0123456789|cut"},
  };
  // One connection: after a cut body the connection stays in step for the next request.
  RawConnection c(s.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, tc.answer);
  }
}

TEST(HttpServerTest, HugeBodyOverTheLimitIsAnsweredThenTheConnectionCloses) {
  ServerOptions options;
  options.bodyLimit = 16;
  RunningServer s([](const Request& r) { return text(std::to_string(r.body.size())); }, options);
  RawConnection c(s.port());
  constexpr std::size_t kTotal = 64 * 1024 * 1024;
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kTotal) +
                     "\r\n\r\n"));
  // Send a few MiB only; the server must answer without waiting for the rest.
  std::string chunk(1024 * 1024, 'x');
  for (int i = 0; i < 3; ++i) c.send(chunk);
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "16");
  EXPECT_EQ(r->header("Connection"), "close");
}

// A body that breaks off still reaches the handler, marked, with what arrived: the handler
// decides (the listener keeps it, the dispatcher refuses it). The connection is not reused.
TEST(HttpServerTest, BrokenBodyReachesTheHandlerMarkedThenTheConnectionCloses) {
  RunningServer s([](const Request& r) {
    return text(r.body + (r.bodyIncomplete ? "|incomplete" : "|whole"));
  });
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"ends early", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly this",
       "only this|incomplete"},
      {"chunks end early",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "hello|incomplete"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab",
       "|incomplete"},
      {"chunk without its line end",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n",
       "ab|incomplete"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(tc.request));
    c.shutdownWrite();
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, tc.answer);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedWithoutData());
  }
}

TEST(HttpServerTest, RejectsOversizedHeadersAndMalformedRequests) {
  ServerOptions options;
  options.maxHeaderBytes = 1024;
  RunningServer s([](const Request&) { return text("ok"); }, options);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"within the limit", get("/", "X-Pad: " + std::string(500, 'a') + "\r\n"), 200, "ok"},
      {"over the limit", get("/", "X-Pad: " + std::string(4000, 'a') + "\r\n"), 431,
       "431 Request Header Fields Too Large\n"},
      {"malformed", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400, "400 Bad Request\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    if (tc.status != 200) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(c.closedWithoutData());
    }
  }
}

// A folded header line and framing that two servers could read differently are refused and
// the connection is not reused; nothing reaches the handler.
TEST(HttpServerTest, RefusesFoldedHeadersAndAmbiguousFramingThenCloses) {
  std::atomic<int> calls = 0;
  RunningServer s([&](const Request&) {
    ++calls;
    return text("no");
  });
  const char* requests[] = {
      "GET / HTTP/1.1\r\nHost: t\r\nX-A: one\r\n two\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(std::string(request) + get("/smuggled")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "400 Bad Request\n");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedWithoutData());
  }
  EXPECT_EQ(calls, 0);
}

TEST(HttpServerTest, HandlersSeeThePeerAddress) {
  RunningServer s([](const Request& r) { return text(r.remoteAddress); });
  RawConnection c(s.port());
  ASSERT_TRUE(c.send(get("/")));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "127.0.0.1");

  // A dual-stack socket sees IPv4 clients as IPv4-mapped IPv6 addresses; they read as IPv4.
  Server dual([](const Request& r) { return text(r.remoteAddress); });
  if (!dual.listen(":0")) GTEST_SKIP() << "no dual-stack socket here";
  std::thread serving([&] { EXPECT_TRUE(dual.serve()); });
  RawConnection mapped(dual.port());
  ASSERT_TRUE(mapped.send(get("/")));
  r = mapped.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "127.0.0.1");
  dual.close();
  serving.join();
}

// Idle and slow connections cost no thread: with every worker busy on a blocked handler and
// many connections silent, an inline route still answers.
TEST(HttpServerTest, InlineRoutesAnswerWhileBlockingHandlersAreBlocked) {
  Gate release;
  Events events;
  Router router;
  router.handleBlocking("/slow", [&](const Request&) {
    events.add("slow");
    release.wait();
    return text("slow");
  });
  router.handle("/healthz", [](const Request&) { return text("ok"); });
  Server server(router);
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  std::thread serving([&] { EXPECT_TRUE(server.serve()); });
  std::vector<std::unique_ptr<RawConnection>> blocked;
  for (int i = 0; i < 8; ++i) {
    blocked.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(blocked.back()->send(get("/slow")));
  }
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(std::make_unique<RawConnection>(server.port()));
    silent.back()->send("GET /hea");
  }
  ASSERT_TRUE(events.waitFor("slow"));
  for (int i = 0; i < 5; ++i) {
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(get("/healthz")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  release.open();
  for (auto& c : blocked) EXPECT_TRUE(c->readResponse());
  server.close();
  serving.join();
}

TEST(HttpServerTest, ResponseHeaderValuesCannotAddHeaderLines) {
  RunningServer s([](const Request&) {
    return Response{200, {{"X-Echo", "a\r\nInjected: yes"}, {"Bad Name", "v"}}, "ok"};
  });
  RawConnection c(s.port());
  ASSERT_TRUE(c.send(get("/")));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("X-Echo"), "a  Injected: yes");
  EXPECT_EQ(r->header("Injected"), "");
  EXPECT_EQ(r->header("Bad Name"), "");
  EXPECT_EQ(r->body, "ok");
}

TEST(HttpServerTest, HeaderTimeoutClosesSilentConnections) {
  ServerOptions options;
  options.headerTimeout = 200ms;
  RunningServer s([](const Request&) { return text("ok"); }, options);

  RawConnection partial(s.port());
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(partial.closedWithoutData());

  RawConnection idle(s.port());
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.readResponse());
  EXPECT_TRUE(idle.closedWithoutData());
}

// Each answer gives the keep-alive wait its whole limit again, however often the deadline moved
// before; past it the connection closes.
TEST(HttpServerTest, EachAnswerRestartsTheKeepAliveLimit) {
  ServerOptions options;
  options.headerTimeout = 1s;
  RunningServer s([](const Request&) { return text("ok"); }, options);
  RawConnection c(s.port(), 5s);
  for (int i = 0; i < 5; ++i) {  // 1.6 s of pauses, beyond one limit
    ASSERT_TRUE(c.send(get("/"))) << i;
    ASSERT_TRUE(c.readResponse()) << i;
    if (i < 4) std::this_thread::sleep_for(400ms);
  }
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedWithoutData());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
}

// Bytes and the client's end arriving together, or more bytes than one read takes: the server
// reads on until it has seen them all, although no new event follows.
TEST(HttpServerTest, ReadsOnWhatArrivedAtOnce) {
  RunningServer s([](const Request& r) { return text(std::to_string(r.body.size())); });
  std::string large(200 * 1024, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    int answers;
    std::string last;
  } cases[] = {
      {"request then end", get("/"), 1, "0"},
      {"large body then end",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(large.size()) +
           "\r\n\r\n" + large,
       1, std::to_string(large.size())},
      {"many requests then end", [] {
         std::string all;
         for (int i = 0; i < 300; ++i) all += get("/" + std::string(100, 'p'));
         return all;
       }(), 300, "0"},
  };
  for (const Case& c : cases) {
    RawConnection conn(s.port(), 5s);
    ASSERT_TRUE(conn.send(c.bytes)) << c.name;
    conn.shutdownWrite();
    std::optional<RawResponse> response;
    for (int i = 0; i < c.answers; ++i) {
      response = conn.readResponse();
      ASSERT_TRUE(response) << c.name << ": answer " << i;
    }
    EXPECT_EQ(response->body, c.last) << c.name;
    EXPECT_TRUE(conn.closedWithoutData()) << c.name;
  }
}

// Empty lines between requests are skipped, but they are no request: sending them does not hold
// an idle connection open past its limit.
TEST(HttpServerTest, EmptyLinesDoNotKeepAnIdleConnectionOpen) {
  ServerOptions options;
  options.headerTimeout = 300ms;
  options.idleTimeout = 300ms;
  RunningServer s([](const Request&) { return text("ok"); }, options);
  RawConnection c(s.port(), 3s);
  ASSERT_TRUE(c.send(get("/") + "\r\n"));
  ASSERT_TRUE(c.readResponse());
  for (int i = 0; i < 15; ++i) {
    if (!c.send("\r\n")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(c.closedWithoutData());
}

TEST(HttpServerTest, ListenErrorsNameTheAddressAndTheReason) {
  RunningServer first([](const Request&) { return text(""); });
  std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Server server([](const Request&) { return text(""); });
    Status st = server.listen(c.address);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST(HttpServerTest, CloseOrShutdownBeforeListenEndsServingAtOnce) {
  Server closed([](const Request&) { return text(""); });
  closed.close();
  EXPECT_TRUE(closed.listenAndServe("127.0.0.1:0"));
  EXPECT_EQ(closed.port(), 0);

  Server drained([](const Request&) { return text(""); });
  EXPECT_TRUE(drained.shutdown(1s));
  EXPECT_TRUE(drained.listenAndServe("127.0.0.1:0"));
}

TEST(HttpServerTest, ABlockedHandlerDoesNotDelayOtherRoutes) {
  Gate fastServed;
  Router router;
  // /slow only returns once /fast has been answered: served one at a time, this would stall.
  router.handle("/slow", [&](const Request&) {
    return text(fastServed.wait() ? "after fast" : "fast never came");
  });
  router.handle("/fast", [&](const Request&) {
    fastServed.open();
    return text("fast");
  });
  RunningServer s([&](const Request& r) { return router.serve(r); });

  RawConnection slow(s.port());
  ASSERT_TRUE(slow.send(get("/slow")));
  RawConnection fast(s.port());
  ASSERT_TRUE(fast.send(get("/fast")));
  auto f = fast.readResponse();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "fast");
  auto r = slow.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "after fast");
}

TEST(HttpServerTest, CloseCutsOffRequestsInFlight) {
  Events events;
  Gate release;
  RunningServer s([&](const Request& r) {
    if (r.path != "/slow") return text("quick");
    events.add("entered");
    release.wait();
    events.add("finished");
    return text("late answer");
  });
  RawConnection idle(s.port());
  ASSERT_TRUE(idle.send(get("/quick")));
  ASSERT_TRUE(idle.readResponse());
  RawConnection inFlight(s.port());
  ASSERT_TRUE(inFlight.send(get("/slow")));
  ASSERT_TRUE(events.waitFor("entered"));

  s.server.close();
  EXPECT_TRUE(s.serveResult());
  EXPECT_TRUE(inFlight.closedWithoutData());
  EXPECT_TRUE(idle.closedWithoutData());
  EXPECT_FALSE(RawConnection(s.port()).connected());

  release.open();
  ASSERT_TRUE(events.waitFor("finished"));
}

TEST(HttpServerTest, ShutdownLetsRequestsInFlightFinish) {
  Events events;
  Gate release;
  RunningServer s([&](const Request& r) {
    if (r.path == "/slow") {
      events.add("entered");
      release.wait();
    }
    return text("answer " + r.path);
  });
  RawConnection idle(s.port());
  ASSERT_TRUE(idle.send(get("/quick")));
  ASSERT_TRUE(idle.readResponse());
  RawConnection inFlight(s.port());
  ASSERT_TRUE(inFlight.send(get("/slow")));
  ASSERT_TRUE(events.waitFor("entered"));

  Status shutdownResult;
  std::thread shutdown([&] { shutdownResult = s.server.shutdown(30s); });
  EXPECT_TRUE(s.serveResult());               // accepting stops at once
  EXPECT_TRUE(idle.closedWithoutData());      // idle connections are closed
  EXPECT_FALSE(RawConnection(s.port()).connected());

  release.open();
  auto r = inFlight.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "answer /slow");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(inFlight.closedWithoutData());
  shutdown.join();
  EXPECT_TRUE(shutdownResult);
}

TEST(HttpServerTest, ShutdownDeadlinePassesWithAStuckHandler) {
  Events events;
  Gate release;
  RunningServer s([&](const Request&) {
    events.add("entered");
    release.wait();
    return text("too late");
  });
  RawConnection stuck(s.port());
  ASSERT_TRUE(stuck.send(get("/")));
  ASSERT_TRUE(events.waitFor("entered"));

  Status st = s.server.shutdown(100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  EXPECT_EQ(st.error().kind(), ErrorKind::kTimeout);
  EXPECT_TRUE(stuck.closedWithoutData());
  release.open();
}

// Over the cap a connection is closed at once rather than left waiting in the backlog, where a
// flood of idle clients would hold everyone else off.
TEST(HttpServerTest, ClosesConnectionsOverTheCapAtOnce) {
  Events events;
  Gate release;
  ServerOptions options;
  options.maxConnections = 1;
  RunningServer s(
      [&](const Request& r) {
        events.add(r.path + " start");
        if (r.path == "/first") release.wait();
        return text(r.path);
      },
      options);
  RawConnection first(s.port());
  ASSERT_TRUE(first.send(get("/first", "Connection: close\r\n")));
  ASSERT_TRUE(events.waitFor("/first start"));
  RawConnection second(s.port());
  second.send(get("/second"));
  EXPECT_TRUE(second.closedWithoutData());
  release.open();
  auto r = first.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/first");
  EXPECT_TRUE(first.closedWithoutData());

  // Once the first connection is gone there is room again.
  for (int attempt = 0; attempt < 100 && s.server.connectionCount() > 0; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  RawConnection third(s.port());
  ASSERT_TRUE(third.send(get("/third")));
  r = third.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/third");
}

// Threads that hold responders for a while, joined before the test ends.
class Helpers {
 public:
  void run(std::function<void()> f) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(f));
  }
  ~Helpers() {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

TEST(HttpServerTest, RespondersAnswerOnceFromAnyThreadAndDroppedOnesAnswer500) {
  Helpers helpers;
  Router router;
  router.handleAsync("/later", [&](Request& r, Responder respond) {
    helpers.run([respond, body = std::move(r.body)] {
      std::this_thread::sleep_for(20ms);
      respond(text("later " + body));
      respond(text("a second answer is ignored"));
    });
  });
  router.handleAsync("/now", [](Request&, Responder respond) { respond(text("now")); });
  router.handleAsync("/dropped", [](Request&, Responder) {});
  router.handleAsync("/dropped-elsewhere", [&](Request&, Responder respond) {
    helpers.run([respond] { std::this_thread::sleep_for(20ms); });
  });
  router.handleAsync("/pool", [](Request&, Responder respond) {
    respond.block([] { return text("from the pool"); });
  });
  router.handleBlockingAsync("/blocking", [](Request&, Responder respond) {
    respond(text("blocking"));
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/later", 200, "later x"},
      {"/now", 200, "now"},
      {"/dropped", 500, "internal error\n"},
      {"/dropped-elsewhere", 500, "internal error\n"},
      {"/pool", 200, "from the pool"},
      {"/blocking", 200, "blocking"},
  };
  RunningServer s(router);
  RawConnection c(s.port());  // one keep-alive connection: each answer leaves it usable
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    ASSERT_TRUE(c.send("POST " + k.path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx"));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
  }

  // The same through Router::serve, which waits for a responder handed elsewhere.
  for (const auto& k : cases) {
    SCOPED_TRACE("serve " + k.path);
    Request request;
    request.path = k.path;
    request.body = "x";
    Response r = router.serve(request);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
  }
}

// Answers given together from another thread reach each connection once, whichever I/O thread
// it lives on; one already answered keeps its first answer, and a responder of Router::serve
// (no I/O thread) is answered as well.
TEST(HttpServerTest, AnswersGivenTogetherReachEachConnectionOnce) {
  constexpr int kConnections = 5;
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::pair<Responder, std::string>> held;  // guarded by mu
  Router router;
  router.handleAsync("/held", [&](Request& r, Responder respond) {
    if (r.body == "early") respond(text("first answer"));
    std::lock_guard lock(mu);
    held.emplace_back(std::move(respond), r.body);
    arrived.notify_all();
  });
  RunningServer s(router);
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawConnection>(s.port()));
    std::string body = i == 0 ? "early" : "c" + std::to_string(i);
    ASSERT_TRUE(clients.back()->send("POST /held HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  std::thread served([&] {
    Request request;
    request.path = "/held";
    request.body = "in process";
    EXPECT_EQ(router.serve(request).body, "answer to in process");
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(arrived.wait_for(lock, 30s, [&] { return held.size() == kConnections + 1; }));
  }
  std::thread answering([&] {
    std::vector<std::pair<Responder, Response>> answers;
    std::lock_guard lock(mu);
    for (auto& [respond, body] : held) answers.emplace_back(respond, text("answer to " + body));
    Responder::answerAll(answers);
    Responder::answerAll(answers);  // a second time: every responder was answered already
  });
  answering.join();
  served.join();
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    auto r = clients[i]->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, i == 0 ? "first answer" : "answer to c" + std::to_string(i));
    // Nothing else arrives, and the connection serves on.
    ASSERT_TRUE(clients[i]->send("POST /held HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nearly"));
    r = clients[i]->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "first answer");
  }
}

// A step queued with afterRound by an inline handler runs on the same I/O thread once the handler
// has returned and its answer is out; elsewhere it runs at once.
TEST(HttpServerTest, AfterRoundStepsRunOnTheIoThreadAfterTheRound) {
  Events events;
  Router router;
  router.handle("/round", [&](Request&) {
    afterRound([](void* e) { static_cast<Events*>(e)->add("after the round"); }, &events);
    events.add("handler returns");
    return text("ok");
  });
  RunningServer s(router);
  RawConnection c(s.port());
  ASSERT_TRUE(c.send(get("/round")));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  ASSERT_TRUE(events.waitFor("after the round"));
  EXPECT_EQ(events.list(), (std::vector<std::string>{"handler returns", "after the round"}));

  bool ran = false;
  afterRound([](void* flag) { *static_cast<bool*>(flag) = true; }, &ran);
  EXPECT_TRUE(ran);
}

// A responder may outlive its connection and even its server: calling it then sends nothing and
// touches nothing freed (ASan), and the server goes on serving others.
TEST(HttpServerTest, AResponderCalledAfterTheConnectionClosedDoesNothing) {
  std::mutex mu;
  std::vector<Responder> held;
  Events events;
  Router router;
  router.handleAsync("/hold", [&](Request&, Responder respond) {
    std::lock_guard lock(mu);
    held.push_back(respond);
    events.add("held " + std::to_string(held.size()));
  });
  router.handle("/ok", [](Request&) { return text("ok"); });
  {
    RunningServer s(router);
    {
      RawConnection gone(s.port());
      ASSERT_TRUE(gone.send(get("/hold")));
      ASSERT_TRUE(events.waitFor("held 1"));
    }  // the client hangs up
    {
      std::lock_guard lock(mu);
      held[0](text("to nobody"));
    }
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(get("/ok")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");

    ASSERT_TRUE(c.send(get("/hold")));
    ASSERT_TRUE(events.waitFor("held 2"));
    s.server.close();
    EXPECT_TRUE(c.closedWithoutData());
  }
  std::lock_guard lock(mu);
  held[1](text("after the server is gone"));
  held.clear();  // the last copies: their 500 goes nowhere either
}

// An exception escaping a handler is answered 500 "internal error" and logged with its text,
// wherever the handler runs; the connection stays usable.
TEST(HttpServerTest, AnExceptionFromAHandlerIsLoggedAndAnswered500) {
  Router router;
  router.handle("/inline", [](Request&) -> Response { throw std::runtime_error("inline boom"); });
  router.handleBlocking("/blocking",
                        [](Request&) -> Response { throw std::runtime_error("blocking boom"); });
  router.handleAsync("/async", [](Request&, Responder) { throw std::runtime_error("async boom"); });
  router.handleAsync("/pool", [](Request&, Responder respond) {
    respond.block([]() -> Response { throw std::runtime_error("pool boom"); });
  });
  router.handle("/odd", [](Request&) -> Response { throw 7; });
  RunningServer s(router);
  RawConnection c(s.port());
  testing::internal::CaptureStderr();
  for (std::string path : {"/inline", "/blocking", "/async", "/pool", "/odd"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c.send(get(path)));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "internal error\n");
  }
  Logger::standard().flush();
  std::string log = testing::internal::GetCapturedStderr();
  for (std::string what : {"inline boom", "blocking boom", "async boom", "pool boom",
                           "unknown exception"}) {
    std::size_t at = log.find(what);
    EXPECT_NE(at, std::string::npos) << what << " in " << log;
    EXPECT_EQ(log.find(what, at + 1), std::string::npos) << what << " logged twice";
  }
  EXPECT_NE(log.find("http: handler for GET \"/inline\" failed: inline boom"), std::string::npos)
      << log;
}

// A handler that has answered and then throws keeps its answer; the exception is still logged,
// once, and the connection serves the next request.
TEST(HttpServerTest, AnExceptionAfterTheAnswerIsLoggedAndTheAnswerStands) {
  Router router;
  router.handleAsync("/inline", [](Request&, Responder respond) {
    respond(text("answered inline"));
    throw std::runtime_error("late inline boom");
  });
  router.handleBlockingAsync("/pool", [](Request&, Responder respond) {
    respond(text("answered on the pool"));
    throw std::runtime_error("late pool boom");
  });
  RunningServer s(router);
  RawConnection c(s.port());
  // The log line may follow the answer, so standard error goes to a file that is read until both
  // lines are there.
  char logPath[] = "/tmp/norvo-late-throw-XXXXXX";
  const int logFd = mkstemp(logPath);
  ASSERT_GE(logFd, 0);
  const int savedStderr = dup(STDERR_FILENO);
  ASSERT_GE(dup2(logFd, STDERR_FILENO), 0);
  auto logText = [&] {
    std::ifstream file(logPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  for (auto [path, body] : {std::pair{"/inline", "answered inline"},
                            std::pair{"/pool", "answered on the pool"}}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c.send(get(path)));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, body);
  }
  norvo::test::eventually([&] {
    const std::string text = logText();
    return std::count(text.begin(), text.end(), '\n') >= 2;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong third line
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  close(logFd);
  const std::string log = logText();
  std::remove(logPath);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("http: handler for GET \"/inline\" failed: late inline boom"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("http: handler for GET \"/pool\" failed: late pool boom"), std::string::npos)
      << log;
}

// A large answer leaves as one gather write of head and body, whole and in order even when the
// client reads slowly (the socket fills and the write resumes), and the connection then serves
// the next request; a HEAD answer carries the length and no body.
// A large answer, in one body or in pieces (more than one gather write takes, some empty, cut
// mid-piece by the full socket), arrives whole; the next answer on the connection is its own.
TEST(HttpServerTest, LargeAnswersArriveWholeOverAFullSocket) {
  std::string big(24 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::vector<std::string> pieces;
  for (std::size_t at = 0, i = 0; at < big.size(); ++i) {
    const std::size_t size = std::min(big.size() - at, i % 5 == 3 ? 0 : 1 + (i * 4099) % 20000);
    pieces.push_back(big.substr(at, size));
    at += size;
  }
  ASSERT_GT(pieces.size(), 2 * std::size_t{IOV_MAX});
  Router router;
  router.handle("/big", [&](Request&) { return text(big); });
  router.handle("/pieces", [&](Request&) {
    Response response;
    response.bodyPieces = pieces;
    return response;
  });
  router.handle("/small", [](Request&) { return text("small"); });
  RunningServer s(router);
  for (const std::string target : {"/big", "/pieces"}) {
    SCOPED_TRACE(target);
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(get(target)));
    std::this_thread::sleep_for(200ms);  // the socket buffers fill; the server must wait and resume
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(big.size()));
    EXPECT_TRUE(r->body == big) << "the body differs";
    ASSERT_TRUE(c.send("HEAD " + target + " HTTP/1.1\r\nHost: t\r\n\r\n" + get("/small")));
    r = c.readResponse(/*headRequest=*/true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(big.size()));
    r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "small");
  }
  // In-process callers get the pieces joined.
  Request request;
  request.method = "GET";
  request.path = "/pieces";
  Response served = router.serve(request);
  EXPECT_TRUE(served.bodyPieces.empty());
  EXPECT_TRUE(served.body == big) << "the joined body differs";
}

// A body must keep a minimum rate: one that keeps it arrives whole however long it takes, one
// that stalls or trickles below it is cut at its deadline, and the handler learns it is partial.
TEST(HttpServerTest, BodiesMustKeepAMinimumRate) {
  ServerOptions options;
  options.bodyRate = BodyRate{.first = 500ms, .firstBytes = 1000, .bytesPerSecond = 20'000};
  RunningServer s(
      [](const Request& r) {
        return text(std::to_string(r.body.size()) + (r.bodyIncomplete ? " incomplete" : " whole"));
      },
      options);
  auto head = [](std::size_t length) {
    return "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };

  // 40 KB at 50 KB/s: past the first 500 ms, and whole.
  RawConnection steady(s.port());
  ASSERT_TRUE(steady.send(head(40'000) + std::string(1000, 'x')));
  for (int i = 0; i < 39; ++i) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(steady.send(std::string(1000, 'x')));
  }
  auto r = steady.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "40000 whole");

  // A few bytes, then silence: cut at the first deadline.
  auto start = std::chrono::steady_clock::now();
  RawConnection stalled(s.port());
  ASSERT_TRUE(stalled.send(head(40'000) + "0123456789"));
  r = stalled.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "10 incomplete");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Bytes that keep coming, but at 2 KB/s: cut too, though the client never stops.
  start = std::chrono::steady_clock::now();
  RawConnection trickle(s.port());
  ASSERT_TRUE(trickle.send(head(100'000) + std::string(1000, 'x')));
  std::atomic<bool> stop = false;
  std::thread sender([&] {
    while (!stop && std::chrono::steady_clock::now() - start < 10s) {
      std::this_thread::sleep_for(50ms);
      if (!trickle.send(std::string(100, 'x'))) return;
    }
  });
  r = trickle.readResponse();
  stop = true;
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.ends_with(" incomplete")) << r->body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Thousands of pipelined requests answered inline, each at once: every one gets its answer in
// order, and none starts inside the previous one's call chain (which would exhaust the stack).
TEST(HttpServerTest, ManyPipelinedInlineRequestsAreAnsweredInOrder) {
  Router router;
  router.handle("/p", [](Request& r) { return text(r.target); });
  RunningServer s(router);
  RawConnection c(s.port());
  constexpr int kRequests = 5000;
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += get("/p?" + std::to_string(i));
  std::thread sender([&] { c.send(all); });
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    auto r = c.readResponse();
    if (!r || r->body != "/p?" + std::to_string(answered)) break;
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

}  // namespace
}  // namespace norvo::http
