/*
 * Tests the wakeup listener in two ways: first by calling its router and handlers directly, or
 * through an in-process http::Server, and then by running the built agent wakeup command as a
 * child process against stub relay and dispatcher servers. The direct tests cover the three
 * routes: /wakeup prints one WAKEUP line on the output descriptor and stores the body, /pending
 * hands stored bodies out once as a JSON array, and /healthz reports the slot. The process tests
 * check the start-up lines on standard error, registration and deregistration with the relay, the
 * slot-free request, and the exit status. They also check behaviour when standard output is full
 * or closed, and when many slow clients are connected.
 */
#include "src/agent/wakeup_listener.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/http/http_client.h"
#include "src/common/http/http_server.h"
#include "tests/support/binary_runner.h"
#include "tests/support/slow_clients.h"
#include "tests/support/stub_server.h"

namespace norvo::agent {
namespace {

// A pipe standing in for standard output; drain() returns what was written since the last call.
class CapturedOutput {
 public:
  // The read end is made non-blocking so drain() stops as soon as the pipe is empty instead of
  // waiting for more output.
  CapturedOutput() {
    if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe failed";
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~CapturedOutput() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // Reads until read() returns 0 or -1, so on an empty pipe this returns an empty string rather
  // than blocking.
  std::string drain() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The path doubles as the request target, so these requests never carry a query string.
http::Request request(std::string method, std::string path, std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

// The /pending answer with its body joined, as a client reads it.
http::Response servePending(WakeupListener& listener, const http::Request& r) {
  // Calls the handler directly rather than through the router, so the method checks below reach
  // handlePending itself.
  http::Response response = listener.handlePending(r);
  response.flattenBody();
  return response;
}

// A plain error body is the message followed by one line feed.
void expectPlainError(const http::Response& response, int status, const std::string& message) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.body, message + "\n");
  EXPECT_EQ(http::findHeader(response.headers, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(http::findHeader(response.headers, "X-Content-Type-Options"), "nosniff");
}

// Each body is printed byte for byte after "WAKEUP ", even an empty one or one with embedded line
// feeds, so the third body spreads over three output lines.
TEST(WakeupListener, PostPrintsOneWakeupLinePerBodyUnchanged) {
  CapturedOutput out;
  WakeupListener listener("", out.fd());
  const std::string bodies[] = {
      R"({"event":"dispatch","issue":144})",
      "",
      "{\n  \"a\": 1\n}",
      "\xff\xfe not <utf-8> & \\u0000",
  };
  std::string expected;
  for (const std::string& body : bodies) {
    const http::Response response = listener.router().serve(request("POST", "/wakeup", body));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    expected += "WAKEUP " + body + "\n";
  }
  EXPECT_EQ(out.drain(), expected);
}

TEST(WakeupListener, WakeupRefusesOtherMethodsAndStoresNothing) {
  CapturedOutput out;
  WakeupListener listener("", out.fd());
  // Method matching is case-sensitive: lowercase "post" is refused like any other method.
  for (const char* method : {"GET", "PUT", "HEAD", "post"}) {
    SCOPED_TRACE(method);
    expectPlainError(listener.router().serve(request(method, "/wakeup", "{}")), 405,
                     "method not allowed");
  }
  EXPECT_EQ(out.drain(), "");
  // A refused POST stores nothing, so the pending list is still the empty array.
  EXPECT_EQ(servePending(listener, request("GET", "/pending")).body, "[]\n");
}

TEST(WakeupListener, PendingAnswersCompactedBodiesOnceInArrivalOrder) {
  CapturedOutput out;
  WakeupListener listener("", out.fd());

  http::Response fresh = servePending(listener, request("GET", "/pending"));
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, "[]\n");
  EXPECT_EQ(http::findHeader(fresh.headers, "Content-Type"), "application/json");

  listener.router().serve(request("POST", "/wakeup", R"({"event":"stop","issue":144})"));
  listener.router().serve(request("POST", "/wakeup",
                                "{\n  \"b\" : [ 1.50, 2e3 ],\n  \"a\": \"x <y> & \xe2\x80\xa8\"\n}\n"));
  const http::Response first = servePending(listener, request("GET", "/pending"));
  EXPECT_EQ(first.body,
            "[{\"event\":\"stop\",\"issue\":144},"
            "{\"b\":[1.50,2e3],\"a\":\"x \\u003cy\\u003e \\u0026 \\u2028\"}]\n");
  // A second GET gets the empty array, because one answer drains the list.
  EXPECT_EQ(servePending(listener, request("GET", "/pending")).body, "[]\n");
}

// A body that is not one JSON text must not be lost, nor break the array for its neighbours.
TEST(WakeupListener, PendingKeepsBodiesThatAreNotOneJsonTextAsStrings) {
  CapturedOutput out;
  WakeupListener listener("", out.fd());
  for (const char* body : {"", "not json", "{} {}", "{\"a\":", "a\xffz", "[1]"}) {
    listener.router().serve(request("POST", "/wakeup", body));
  }
  const std::string answer = servePending(listener, request("GET", "/pending")).body;
  EXPECT_EQ(answer, "[\"\",\"not json\",\"{} {}\",\"{\\\"a\\\":\",\"a\\ufffdz\",[1]]\n");
  // Even with string fallbacks, the whole answer must parse as JSON.
  EXPECT_TRUE(nlohmann::json::accept(answer));
}

TEST(WakeupListener, PendingRefusesOtherMethodsAndKeepsTheList) {
  CapturedOutput out;
  WakeupListener listener("", out.fd());
  listener.router().serve(request("POST", "/wakeup", "{}"));
  // POST is refused here as well, and none of these refusals empty the list.
  for (const char* method : {"POST", "HEAD", "DELETE"}) {
    SCOPED_TRACE(method);
    expectPlainError(servePending(listener, request(method, "/pending")), 405,
                     "method not allowed");
  }
  EXPECT_EQ(servePending(listener, request("GET", "/pending")).body, "[{}]\n");
}

TEST(WakeupListener, HealthzAnswersTheSlotIdentityToAnyMethod) {
  CapturedOutput out;
  WakeupListener named("norvo-slot-2", out.fd());
  for (const char* method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    const http::Response response = named.handleHealthz(request(method, "/healthz"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"slot\":\"norvo-slot-2\",\"status\":\"ok\"}\n");
    EXPECT_EQ(http::findHeader(response.headers, "Content-Type"), "application/json");
  }

  WakeupListener odd("a\"<b>", out.fd());
  EXPECT_EQ(odd.handleHealthz(request("GET", "/healthz")).body,
            "{\"slot\":\"a\\\"\\u003cb\\u003e\",\"status\":\"ok\"}\n");

  // With an empty slot name the answer is still 200, but with an empty body and no Content-Type
  // header.
  WakeupListener anonymous("", out.fd());
  const http::Response bare = anonymous.handleHealthz(request("GET", "/healthz"));
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, "");
  EXPECT_EQ(http::findHeader(bare.headers, "Content-Type"), "");
}

// The router is copied out of the listener and still serves that listener's state: the POST here
// shows up in /pending.
TEST(WakeupListener, RouterMatchesPathsExactly) {
  CapturedOutput out;
  WakeupListener listener("norvo-slot-1", out.fd());
  const http::Router router = listener.router();
  EXPECT_EQ(router.serve(request("POST", "/wakeup", "{}")).status, 200);
  EXPECT_EQ(router.serve(request("GET", "/healthz")).status, 200);
  EXPECT_EQ(router.serve(request("GET", "/pending")).body, "[{}]\n");
  // A trailing slash, another case, the root or an unknown path all give 404.
  for (const char* path : {"/wakeup/", "/status", "/", "/Pending"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(router.serve(request("POST", path, "{}")).status, 404);
  }
  // Only the one accepted POST printed a line; the 404 answers printed nothing.
  EXPECT_EQ(out.drain(), "WAKEUP {}\n");
}

// The command as a process: start-up, serving, and the end after a signal.

using namespace std::chrono_literals;

// Extra flags are appended after the fixed ones; the --url given to the relay points back at this
// listener's own /wakeup.
std::vector<std::string> wakeupArgs(const StubServer& relay, int port,
                                    std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"agent",   "wakeup",    "--port", std::to_string(port),
                                   "--relay", relay.url(), "--issue", "144",
                                   "--url",   fmt::format("http://127.0.0.1:{}/wakeup", port)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The two lines the command writes to standard error before it serves; later tests prefix their
// expected stderr with them.
std::string startupLines(const StubServer& relay, int port) {
  return fmt::format(
      "registered: relay={} repo=hollin/norvo url=http://127.0.0.1:{}/wakeup\n"
      "wakeup listener ready on :{}\n",
      relay.url(), port, port);
}

// The ready line comes before the port opens: wait until the listener answers.
bool waitUntilServing(int port) {
  // Up to 200 probes 50 ms apart, each with a 2 s client timeout, before giving up.
  const http::Client client(2s);
  for (int i = 0; i < 200; ++i) {
    http::ClientRequest probe;
    probe.url = fmt::format("http://127.0.0.1:{}/healthz", port);
    if (client.send(probe)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Each call builds a fresh client with a 10 s timeout.
Result<http::ClientResponse> send(int port, std::string method, std::string path,
                                  std::string body = "") {
  http::ClientRequest request;
  request.method = std::move(method);
  request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  request.body = std::move(body);
  return http::Client(10s).send(request);
}

// The listener loses no notification to a sender that breaks off: what arrived is stored,
// printed and answered.
TEST(WakeupListener, ABodyThatBreaksOffCountsAsWhatArrived) {
  CapturedOutput out;
  WakeupListener listener("", out.fd());
  http::ServerOptions options;
  options.headerTimeout = std::nullopt;
  http::Server server(listener.router(), options);
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  std::thread serving([&] { EXPECT_TRUE(server.serve()); });

  RawConnection c(server.port());
  ASSERT_TRUE(c.send("POST /wakeup HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"half\":"));
  // Closing the write side gives the server end-of-file on the body.
  c.shutdownWrite();
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(out.drain(), "WAKEUP {\"half\":\n");
  EXPECT_EQ(servePending(listener, request("GET", "/pending")).body, "[\"{\\\"half\\\":\"]\n");
  server.close();
  serving.join();
}

// A listener served on 127.0.0.1 the way the command serves it.
class ServedListener {
 public:
  // listener_ is declared before server_, so it is already constructed when its router() is handed
  // to the server.
  explicit ServedListener(int outFd)
      : listener_("norvo-slot-1", outFd), server_(listener_.router(), options()) {
    if (!server_.listen("127.0.0.1:0")) ADD_FAILURE() << "listen failed";
    serving_ = std::thread([this] { EXPECT_TRUE(server_.serve()); });
  }
  // Closing the server makes serve() return, so the join cannot wait forever; members are then
  // destroyed with serving_ first and listener_ last.
  ~ServedListener() {
    server_.close();
    serving_.join();
  }
  WakeupListener& listener() { return listener_; }
  int port() { return server_.port(); }

 private:
  // No body limit and no header timeout apply to this server.
  static http::ServerOptions options() {
    http::ServerOptions o;
    o.bodyLimit = std::nullopt;
    o.headerTimeout = std::nullopt;
    return o;
  }
  WakeupListener listener_;
  http::Server server_;
  std::thread serving_;
};

// Even n gives a 200 000-byte pad and odd n gives n bytes, so wakeupBody(1) is {"n":1,"pad":"x"};
// the doubled braces are fmt's escape for literal braces.
std::string wakeupBody(int n) {
  // Some bodies far larger than a pipe's buffer, so a line needs several writes.
  return fmt::format(R"({{"n":{},"pad":"{}"}})", n, std::string(n % 2 == 0 ? 200'000 : n, 'x'));
}

// A full standard output holds only the requests whose lines wait: /healthz answers meanwhile,
// no 200 leaves before its line, and once the output drains every line is out whole.
TEST(WakeupListener, BlockedOutputHoldsOnlyWaitingRequestsAndEveryLineLeavesWhole) {
  struct Case {
    const char* name;
    bool pipe;
  };
  // The test runs the same scenario twice: with a pipe the writes really block, and with a regular
  // file they never block but each answer must still follow its line.
  for (const Case& c : {Case{"pipe", true}, Case{"regular file", false}}) {
    SCOPED_TRACE(c.name);
    int fds[2] = {-1, -1};
    char path[] = "/tmp/norvo-wakeup-XXXXXX";
    if (c.pipe) {
      ASSERT_EQ(::pipe(fds), 0);
      // Fill the pipe so the next write blocks.
      ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
      const std::string filler(4096, 'f');
      std::size_t filled = 0;
      // Writes until the non-blocking pipe refuses more; filled records how many filler bytes lead
      // the pipe so they can be stripped later.
      for (ssize_t n; (n = ::write(fds[1], filler.data(), filler.size())) > 0;) filled += n;
      ::fcntl(fds[1], F_SETFL, 0);
      std::string drained;
      {
        ServedListener served(fds[1]);
        constexpr int kSenders = 4;
        std::atomic<int> answered = 0;
        std::vector<std::optional<int>> statuses(kSenders);
        std::vector<std::thread> senders;
        for (int i = 0; i < kSenders; ++i) {
          // A sender that gets no result leaves its slot as nullopt, which then fails the 200
          // check below.
          senders.emplace_back([&, i] {
            Result<http::ClientResponse> r =
                send(served.port(), "POST", "/wakeup", wakeupBody(i));
            if (r) statuses[i] = r->status;
            ++answered;
          });
        }
        // The lines wait on the full pipe; other routes do not.
        std::this_thread::sleep_for(300ms);
        Result<http::ClientResponse> health = send(served.port(), "GET", "/healthz");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        // Even the short bodies wait here, since the full pipe blocks every write.
        EXPECT_EQ(answered.load(), 0) << "a 200 left before its line";

        // Draining the pipe unblocks the waiting writes; the loop ends when read() returns 0 after
        // the write end is closed.
        std::thread monitor([&] {
          char buffer[65536];
          ssize_t n;
          while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) drained.append(buffer, n);
        });
        for (std::thread& t : senders) t.join();
        for (int i = 0; i < kSenders; ++i) EXPECT_EQ(statuses[i], 200) << i;
        // Every line is out: closing the write end lets the monitor see the end of the pipe.
        ::close(fds[1]);
        monitor.join();
      }
      ::close(fds[0]);
      // The filler leaves first, since it was already queued in the pipe.
      ASSERT_GE(drained.size(), filled);
      std::string printed = drained.substr(filled);
      std::vector<std::string> lines;
      // Splits the output at line feeds and fails on any trailing piece without one, which would
      // mean a line was cut or interleaved.
      for (std::size_t start = 0, end; start < printed.size(); start = end + 1) {
        end = printed.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "output ends inside a line";
        lines.push_back(printed.substr(start, end - start));
      }
      ASSERT_EQ(lines.size(), 4u);
      // Concurrent senders finish in no fixed order, so both lists are sorted before comparing.
      std::sort(lines.begin(), lines.end());
      std::vector<std::string> want;
      for (int i = 0; i < 4; ++i) want.push_back("WAKEUP " + wakeupBody(i));
      std::sort(want.begin(), want.end());
      EXPECT_EQ(lines, want);
    } else {
      // mkstemp replaces the XXXXXX in path, which the unlink call below relies on.
      const int fd = ::mkstemp(path);
      ASSERT_GE(fd, 0);
      {
        ServedListener served(fd);
        std::vector<std::thread> senders;
        for (int i = 0; i < 4; ++i) {
          senders.emplace_back([&, i] {
            Result<http::ClientResponse> r =
                send(served.port(), "POST", "/wakeup", wakeupBody(i));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            // Answered only once the line is in the file.
            std::string file;
            char buffer[65536];
            ssize_t n;
            // pread reads from offset 0 without moving the descriptor's file offset, so these
            // reads leave the listener's writes where they were.
            for (off_t at = 0; (n = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += n) {
              file.append(buffer, n);
            }
            EXPECT_NE(file.find("WAKEUP " + wakeupBody(i) + "\n"), std::string::npos) << i;
          });
        }
        for (std::thread& t : senders) t.join();
      }
      ::close(fd);
      ::unlink(path);
    }
  }
}

// A closed standard output: the waiting request is answered 503, the cause is kept and the
// listener's owner is told, so it can end the orderly way.
TEST(WakeupListener, ClosedOutputAnswers503AndReportsTheCause) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  {
    WakeupListener listener("", fds[1]);
    std::atomic<int> told = 0;
    listener.onOutputClosed([&told] { ++told; });
    expectPlainError(listener.router().serve(request("POST", "/wakeup", "{}")), 503,
                     "standard output closed");
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(listener.outputError(), std::optional<std::string>("broken pipe"));
    // The notification still waits for /pending.
    EXPECT_EQ(servePending(listener, request("GET", "/pending")).body, "[{}]\n");
    // told is declared after listener and so is destroyed first; clearing the callback leaves the
    // listener nothing that refers to it.
    listener.onOutputClosed(nullptr);
  }
  ::close(fds[1]);
}

TEST(WakeupCommand, StartupFailuresLeaveNothingRegistered) {
  StubServer refusingRelay;
  refusingRelay.setResponse(500, "boom\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
    std::size_t relayRequests;
  };
  // The first case fails on its arguments before any relay contact, so it expects 0 relay
  // requests; the second reaches the relay once. The relay's error text ends in two line feeds
  // because the body "boom\n" is followed by a line feed.
  const Case cases[] = {
      {"neither issue nor branch",
       {"agent", "wakeup", "--relay", refusingRelay.url(), "--url", "http://127.0.0.1:1/wakeup"},
       "one of --issue or --branch is required\n",
       0},
      {"relay refuses",
       wakeupArgs(refusingRelay, test::freeLoopbackPort()),
       "registering with relay: relay returned HTTP 500: boom\n\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refusingRelay.clearRequests();
    const test::RunResult run = test::runNorvo(c.args);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    // The error appears twice on standard error: once as the first line after "Error: " and once
    // again at the very end.
    EXPECT_TRUE(run.err.starts_with("Error: " + c.error)) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n" + c.error)) << run.err;
    EXPECT_EQ(refusingRelay.requests().size(), c.relayRequests);
  }
}

TEST(WakeupCommand, ServesNotificationsOverHttp) {
  StubServer relay;
  const int port = test::freeLoopbackPort();
  test::NorvoProcess listener;
  ASSERT_TRUE(listener.start(wakeupArgs(relay, port, {"--slot", "norvo-slot-2"})));
  ASSERT_TRUE(waitUntilServing(port)) << listener.err();

  const std::string message = R"({"event":"dispatch","intent":"fix <it>","issue":144})";
  Result<http::ClientResponse> posted = send(port, "POST", "/wakeup", message);
  ASSERT_TRUE(posted.has_value()) << posted.error().text();
  EXPECT_EQ(posted->status, 200);
  // The line is out before the answer leaves.
  EXPECT_EQ(listener.readStdoutLine(10s), "WAKEUP " + message);
  // An empty body is still a notification: it prints "WAKEUP " and is stored as "".
  EXPECT_EQ(send(port, "POST", "/wakeup", "")->status, 200);
  EXPECT_EQ(listener.readStdoutLine(10s), "WAKEUP ");

  EXPECT_EQ(send(port, "GET", "/pending")->body,
            "[{\"event\":\"dispatch\",\"intent\":\"fix \\u003cit\\u003e\",\"issue\":144},\"\"]\n");
  EXPECT_EQ(send(port, "GET", "/healthz")->body, "{\"slot\":\"norvo-slot-2\",\"status\":\"ok\"}\n");
  EXPECT_EQ(send(port, "GET", "/wakeup/")->status, 404);

  ASSERT_TRUE(listener.sendSignal(SIGTERM));
  EXPECT_EQ(listener.wait(30s), 0);
  // After exit, out() holds everything printed, one line per POST.
  EXPECT_EQ(listener.out(), "WAKEUP " + message + "\nWAKEUP \n");
}

// The bodies a /pending answer hands out are freed piece by piece as they leave; once it is out
// their pages go back to the system (32 MiB arrive; well under half of it may stay).
TEST(WakeupCommand, PendingGivesItsMemoryBackOnceAnswered) {
  // A negative result means resident size cannot be read here, so the test is skipped.
  if (test::residentKiB(::getpid()) < 0) GTEST_SKIP() << "no /proc";
  StubServer relay;
  const int port = test::freeLoopbackPort();
  test::NorvoProcess listener;
  ASSERT_TRUE(listener.start(wakeupArgs(relay, port, {"--slot", "norvo-slot-2"})));
  ASSERT_TRUE(waitUntilServing(port)) << listener.err();
  const std::string body = "{\"pad\": \"" + std::string(10 * 1024, 'x') + "\"}";
  const long before = test::residentKiB(listener.pid());
  constexpr int kBodies = 3200;
  for (int i = 0; i < kBodies; ++i) ASSERT_EQ(send(port, "POST", "/wakeup", body)->status, 200);
  Result<http::ClientResponse> answer = send(port, "GET", "/pending");
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  // Each body one space shorter, a comma between two, "[" and "]\n" around.
  EXPECT_EQ(answer->body.size(), kBodies * (body.size() - 1) + (kBodies - 1) + 3);
  const long after = test::residentKiB(listener.pid());
  // The memory bound is checked only where kResidentShowsFreeing is set; 12 * 1024 KiB is 12 MiB.
  if (test::kResidentShowsFreeing) {
    EXPECT_LT(after - before, 12 * 1024) << "resident KiB before " << before << ", after " << after;
  }
  ASSERT_TRUE(listener.sendSignal(SIGTERM));
  EXPECT_EQ(listener.wait(30s), 0);
}

TEST(WakeupCommand, SignalDeregistersAndFreesTheSlot) {
  struct Case {
    std::string name;
    int signal;
    std::vector<std::string> flags;
    int deleteStatus;
    std::string deleteBody;
    int freeStatus;
    std::string freeBody;
    std::string endLines;  // standard error after the start-up lines
  };
  const Case cases[] = {
      {"SIGTERM with slot and dispatcher", SIGTERM,
       {"--slot", "norvo-slot-2", "--dispatcher-url", "DISPATCHER"}, 200, "", 200, "",
       "shutting down...\nderegistered\nnotified dispatcher: slot=norvo-slot-2 free\n"},
      {"SIGINT with slot only", SIGINT, {"--slot", "norvo-slot-2"}, 200, "", 200, "",
       "shutting down...\nderegistered\n"},
      {"relay refuses the DELETE", SIGTERM,
       {"--slot", "norvo-slot-2", "--dispatcher-url", "DISPATCHER"}, 500, "gone\n", 200, "",
       "shutting down...\nwarning: deregister failed: relay returned HTTP 500: gone\n\n"
       "notified dispatcher: slot=norvo-slot-2 free\n"},
      {"dispatcher refuses", SIGINT,
       {"--slot", "norvo-slot-2", "--dispatcher-url", "DISPATCHER"}, 204, "", 404,
       "unknown slot\n",
       "shutting down...\nderegistered\n"
       "warning: dispatcher notify failed: HTTP 404: unknown slot\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer relay;
    StubServer dispatcher;
    dispatcher.setResponse(c.freeStatus, c.freeBody);
    // The registration POST gets the default response; only the DELETE gets the case's status and
    // body.
    relay.setHandler([&c](const http::Request& request) {
      http::Response response;
      if (request.method == "DELETE") {
        response.status = c.deleteStatus;
        response.body = c.deleteBody;
      }
      return response;
    });
    // The placeholder becomes the dispatcher's URL, which exists only once that stub server has
    // started.
    std::vector<std::string> flags = c.flags;
    for (std::string& flag : flags) {
      if (flag == "DISPATCHER") flag = dispatcher.url();
    }
    const int port = test::freeLoopbackPort();
    test::NorvoProcess listener;
    ASSERT_TRUE(listener.start(wakeupArgs(relay, port, flags)));
    ASSERT_TRUE(waitUntilServing(port)) << listener.err();
    ASSERT_TRUE(listener.sendSignal(c.signal));
    EXPECT_EQ(listener.wait(30s), 0);

    EXPECT_EQ(listener.err(), startupLines(relay, port) + c.endLines);
    EXPECT_EQ(listener.out(), "");
    const std::vector<http::Request> relayed = relay.requests();
    // Registration and deregistration use the same target and body, so the DELETE names the same
    // registration as the POST.
    ASSERT_EQ(relayed.size(), 2u);
    EXPECT_EQ(relayed[0].method, "POST");
    EXPECT_EQ(relayed[1].method, "DELETE");
    for (const http::Request& r : relayed) {
      EXPECT_EQ(r.target, "/register");
      EXPECT_EQ(r.body, fmt::format(R"({{"repo":"hollin/norvo","issue":144,"url":"http://127.0.0.1:{}/wakeup"}})", port));
    }
    const std::vector<http::Request> freed = dispatcher.requests();
    // A case contacts the dispatcher exactly when its expected stderr mentions it. The slot-only
    // case has no --dispatcher-url, so no slot-free request is sent.
    if (c.endLines.find("dispatcher") == std::string::npos) {
      EXPECT_TRUE(freed.empty());
    } else {
      ASSERT_EQ(freed.size(), 1u);
      EXPECT_EQ(freed[0].target, "/slot/free");
      EXPECT_EQ(freed[0].body, R"({"slot":"norvo-slot-2"})");
    }
  }
}

// A pipe for the listener's standard output whose reader the test controls: it may never read
// (a monitor that stopped draining) or go away (a monitor that exited).
class OutputPipe {
 public:
  OutputPipe() {
    if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe failed";
    // FD_CLOEXEC keeps these descriptors themselves from surviving an exec, so closing them here
    // drops every end the test holds.
    for (int fd : fds_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ~OutputPipe() {
    closeReader();
    closeWriter();
  }
  int writer() const { return fds_[1]; }
  void closeWriter() { closeEnd(1); }
  void closeReader() { closeEnd(0); }
  // FIONREAD gives the number of bytes in the pipe not yet read.
  std::size_t unread() const {
    int n = 0;
    ::ioctl(fds_[0], FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }

 private:
  void closeEnd(int i) {
    if (fds_[i] >= 0) ::close(fds_[i]);
    fds_[i] = -1;
  }
  int fds_[2] = {-1, -1};
};

// A stuck handler (its WAKEUP line waits for a reader that never reads) holds up neither the
// deregistration nor the slot-free request, nor the end of the process.
TEST(WakeupCommand, SignalEndsTheProcessWhileAHandlerIsStuckOnStandardOutput) {
  StubServer relay;
  StubServer dispatcher;
  OutputPipe output;
  test::RunOptions options;
  options.stdoutFd = output.writer();
  const int port = test::freeLoopbackPort();
  test::NorvoProcess listener;
  ASSERT_TRUE(listener.start(
      wakeupArgs(relay, port, {"--slot", "norvo-slot-2", "--dispatcher-url", dispatcher.url()}),
      options));
  // The test drops its copy of the write end once the child has started.
  output.closeWriter();
  ASSERT_TRUE(waitUntilServing(port)) << listener.err();

  // More than any pipe holds: the handler blocks in its write.
  RawConnection stuck(port);
  std::string body(1024 * 1024, 'x');
  ASSERT_TRUE(stuck.send(fmt::format(
      "POST /wakeup HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", body.size(), body)));
  // The test waits up to 5 s for at least 4096 unread bytes, then 200 ms more, so the handler is
  // known to be inside its blocked write when the signal arrives.
  for (int i = 0; i < 500 && output.unread() < 4096; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  ASSERT_GE(output.unread(), 4096u);

  auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(listener.sendSignal(SIGTERM));
  EXPECT_EQ(listener.wait(30s), 0) << listener.err();
  // The end must come in under eight seconds, well inside the 30 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s + 3s);
  EXPECT_EQ(listener.err(), startupLines(relay, port) +
                                "shutting down...\nderegistered\n"
                                "notified dispatcher: slot=norvo-slot-2 free\n");
  ASSERT_EQ(relay.requests().size(), 2u);
  EXPECT_EQ(relay.requests()[1].method, "DELETE");
  EXPECT_EQ(dispatcher.requests().size(), 1u);
}

// A monitor that exited takes the notification with it: the sender hears so, and the listener
// ends the orderly way (deregistered, slot freed) with an error, never by SIGPIPE.
TEST(WakeupCommand, ClosedStandardOutputEndsTheListenerInOrder) {
  StubServer relay;
  StubServer dispatcher;
  OutputPipe output;
  test::RunOptions options;
  options.stdoutFd = output.writer();
  const int port = test::freeLoopbackPort();
  test::NorvoProcess listener;
  ASSERT_TRUE(listener.start(
      wakeupArgs(relay, port, {"--slot", "norvo-slot-2", "--dispatcher-url", dispatcher.url()}),
      options));
  output.closeWriter();
  // With no reader left, the listener's first write fails.
  output.closeReader();
  ASSERT_TRUE(waitUntilServing(port)) << listener.err();

  Result<http::ClientResponse> posted = send(port, "POST", "/wakeup", R"({"event":"dispatch"})");
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_EQ(posted->status, 503);
  EXPECT_EQ(posted->body, "standard output closed\n");
  // Exit status 1 follows the closed output even though deregistration and slot freeing succeeded.
  EXPECT_EQ(listener.wait(30s), 1) << listener.err();
  const std::string err = listener.err();
  EXPECT_TRUE(err.starts_with(startupLines(relay, port) +
                              "shutting down...\nderegistered\n"
                              "notified dispatcher: slot=norvo-slot-2 free\n"))
      << err;
  EXPECT_TRUE(err.ends_with("\nstandard output closed: broken pipe\n")) << err;
  ASSERT_EQ(relay.requests().size(), 2u);
  EXPECT_EQ(relay.requests()[1].method, "DELETE");
  EXPECT_EQ(dispatcher.requests().size(), 1u);
}

// An empty string from healthzKeepsAnswering is the expected result while 1000 slow connections
// are open.
TEST(WakeupCommand, SlowClientsDoNotStallTheListener) {
  std::string why;
  if (!test::SlowClients::canOpen(1000, why)) GTEST_SKIP() << why;
  StubServer relay;
  const int port = test::freeLoopbackPort();
  test::NorvoProcess listener;
  ASSERT_TRUE(listener.start(wakeupArgs(relay, port, {"--slot", "norvo-slot-2"})));
  ASSERT_TRUE(waitUntilServing(port)) << listener.err();
  test::SlowClients slow;
  ASSERT_EQ(slow.open(static_cast<std::uint16_t>(port), 1000), 1000u);
  EXPECT_EQ(test::healthzKeepsAnswering(static_cast<std::uint16_t>(port), 3s, 100ms, 1s), "");
  // A notification still gets through.
  EXPECT_EQ(send(port, "POST", "/wakeup", "{}")->status, 200);
  ASSERT_TRUE(listener.sendSignal(SIGTERM));
  EXPECT_EQ(listener.wait(30s), 0);
}

// Because the relay already holds the port, the bind fails. Registration and the ready line still
// happen first, and no DELETE is sent, so the relay sees only the POST.
TEST(WakeupCommand, PortInUseFailsAfterTheReadyLineAndKeepsTheRegistration) {
  StubServer relay;  // also holds the port the listener asks for
  const int port = relay.port();
  const test::RunResult run = test::runNorvo(
      wakeupArgs(relay, port, {"--slot", "norvo-slot-1", "--dispatcher-url", relay.url()}));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  const std::string error =
      fmt::format("listen tcp 0.0.0.0:{}: bind: address already in use\n", port);
  EXPECT_TRUE(run.err.starts_with(startupLines(relay, port) + "Error: " + error)) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n" + error)) << run.err;
  EXPECT_EQ(run.err.find("deregistered"), std::string::npos);
  const std::vector<http::Request> relayed = relay.requests();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].method, "POST");
}

}  // namespace
}  // namespace norvo::agent
