/*
 * Load tests for WakeupListener, served over HTTP on a loopback port. Each POST /wakeup body is
 * written to the listener's file descriptor as one "WAKEUP <body>" line and is also queued for GET
 * /pending, which returns the queued bodies as a JSON array and removes them, so a body is handed
 * out by only one drain. The first test posts from many threads while one thread reads the pipe
 * and another drains /pending, then checks for torn lines, duplicates, losses and per-sender
 * order. The second test leaves the pipe unread at first, so writes stall while /pending is taken.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/agent/wakeup_listener.h"
#include "src/common/http/http_client.h"
#include "src/common/http/http_server.h"

namespace norvo::agent {
namespace {

// 16 senders times 150 posts gives 2400 distinct bodies, each identified by its sender and n
// fields.
constexpr int kSenders = 16;
constexpr int kPerSender = 150;

// Mostly small bodies, with some far larger than a pipe's buffer so that a WAKEUP line needs
// several write calls and could be torn apart by a concurrent one.
std::string bodyFor(int sender, int n) {
  // When n is a multiple of 25 the pad is 100,000 plus the sender number, so sender 3 at n 50 gets
  // 100,003 bytes; otherwise the pad is n % 7, from 0 to 6 bytes.
  const std::size_t pad = (n % 25 == 0) ? 100'000 + sender : static_cast<std::size_t>(n % 7);
  // The doubled braces are fmt escapes for the literal braces of the JSON object.
  return fmt::format(R"({{"sender":{},"n":{},"pad":"{}"}})", sender, n, std::string(pad, 'x'));
}

TEST(WakeupListenerLoad, EveryBodyArrivesOnceAsAWholeLineAndOnceInPending) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The monitor's side: reads standard output while the listener writes it.
  std::string printed;
  std::thread monitor([&printed, fd = pipeFds[0]] {
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) printed.append(buffer, n);
  });

  // The listener writes its WAKEUP lines to the pipe's write end.
  WakeupListener listener("norvo-slot-1", pipeFds[1]);
  const http::Router router = listener.router();
  // bodyLimit is left unset because some bodies exceed 100,000 bytes. maxConnections of 256 is
  // above the 17 client threads that run at once.
  http::Server server([&router](const http::Request& r) { return router.serve(r); },
                      http::ServerOptions{.bodyLimit = std::nullopt,
                                          .headerTimeout = std::nullopt,
                                          .maxHeaderBytes = 64 * 1024,
                                          .maxConnections = 256});
  // Port 0 lets the system pick a free port, and server.port() then reports it.
  ASSERT_TRUE(server.listen("127.0.0.1:0").has_value());
  std::thread serving([&server] { EXPECT_TRUE(server.serve().has_value()); });
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  const http::Client client(std::chrono::seconds(60));

  // Drains /pending again and again while the senders post.
  std::atomic<bool> sending = true;
  // drains is touched only by the drainer thread until it is joined, so it needs no lock.
  std::vector<std::string> drains;
  std::thread drainer([&] {
    while (sending.load()) {
      Result<http::ClientResponse> answer = client.send({.method = "GET",
                                                         .url = base + "/pending",
                                                         .headers = {},
                                                         .body = ""});
      ASSERT_TRUE(answer.has_value()) << answer.error().text();
      drains.push_back(answer->body);
    }
  });

  std::vector<std::thread> senders;
  std::atomic<int> failures = 0;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int n = 0; n < kPerSender; ++n) {
        Result<http::ClientResponse> answer = client.send({.method = "POST",
                                                           .url = base + "/wakeup",
                                                           .headers = {},
                                                           .body = bodyFor(s, n)});
        if (!answer || answer->status != 200) ++failures;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  sending = false;
  drainer.join();
  // After the drainer stops, a final GET collects bodies queued after its last pass.
  Result<http::ClientResponse> last =
      client.send({.method = "GET", .url = base + "/pending", .headers = {}, .body = ""});
  ASSERT_TRUE(last.has_value());
  drains.push_back(last->body);

  // Shutdown order matters: stop the server, then close the write end so the monitor's read sees
  // end of file, then join the monitor.
  server.close();
  serving.join();
  ::close(pipeFds[1]);
  monitor.join();
  ::close(pipeFds[0]);
  ASSERT_EQ(failures.load(), 0);

  std::map<std::string, int> expected;
  for (int s = 0; s < kSenders; ++s) {
    for (int n = 0; n < kPerSender; ++n) expected[bodyFor(s, n)] = 0;
  }

  // Standard output: nothing but whole WAKEUP lines, each body exactly once.
  std::map<std::string, int> lines;
  std::size_t start = 0;
  while (start < printed.size()) {
    const std::size_t end = printed.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "output ends inside a line";
    const std::string line = printed.substr(start, end - start);
    ASSERT_TRUE(line.starts_with("WAKEUP ")) << line.substr(0, 80);
    // Dropping the seven-character "WAKEUP " prefix leaves the body text, which must match a
    // posted body exactly.
    ++lines[line.substr(7)];
    start = end + 1;
  }
  EXPECT_EQ(lines.size(), expected.size());
  for (const auto& [body, count] : lines) {
    ASSERT_TRUE(expected.contains(body)) << "torn or foreign line: " << body.substr(0, 80);
    EXPECT_EQ(count, 1) << body.substr(0, 80);
  }

  // /pending: every body exactly once over all the drains, each sender's in the order sent.
  std::map<std::string, int> pending;
  std::map<int, int> nextN;
  for (const std::string& drain : drains) {
    ASSERT_TRUE(drain.ends_with("\n"));
    // ordered_json keeps key order, so dump() reproduces the compact posted text for comparison
    // with expected.
    const nlohmann::ordered_json array = nlohmann::ordered_json::parse(drain);
    ASSERT_TRUE(array.is_array());
    for (const auto& entry : array) {
      ++pending[entry.dump()];
      const int sender = entry["sender"].get<int>();
      // nextN starts at 0 for an unseen sender, so each sender's bodies must appear in order 0, 1,
      // 2 and so on across all drains in sequence.
      EXPECT_EQ(entry["n"].get<int>(), nextN[sender]) << "sender " << sender;
      nextN[sender] = entry["n"].get<int>() + 1;
    }
  }
  EXPECT_EQ(pending.size(), expected.size());
  for (const auto& [body, count] : pending) {
    ASSERT_TRUE(expected.contains(body)) << body.substr(0, 80);
    EXPECT_EQ(count, 1) << body.substr(0, 80);
  }
}

// /pending taken while lines wait on a full pipe: the writer still reads bodies the list hands
// out, and each notification is printed once and handed out once.
TEST(WakeupListenerLoad, PendingTakenWhileLinesWaitLosesNothing) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The slot name is left empty here; this test looks only at the pipe and /pending.
  WakeupListener listener("", pipeFds[1]);
  http::Server server(listener.router(), http::ServerOptions{.bodyLimit = std::nullopt,
                                                             .headerTimeout = std::nullopt});
  ASSERT_TRUE(server.listen("127.0.0.1:0").has_value());
  std::thread serving([&server] { EXPECT_TRUE(server.serve().has_value()); });
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  const http::Client client(std::chrono::seconds(60));

  constexpr int kPosters = 4;
  constexpr int kPosts = 40;
  std::atomic<int> failures = 0;
  std::vector<std::thread> posters;
  for (int s = 0; s < kPosters; ++s) {
    posters.emplace_back([&, s] {
      for (int n = 0; n < kPosts; ++n) {
        Result<http::ClientResponse> answer = client.send(
            {.method = "POST", .url = base + "/wakeup", .headers = {}, .body = bodyFor(s, n)});
        if (!answer || answer->status != 200) ++failures;
      }
    });
  }
  // Nobody reads at first, so lines pile up behind the full pipe while /pending is taken.
  std::vector<std::string> drains;
  // About 100 ms of drains while nobody reads the pipe. The 100,000-byte bodies fill the pipe's
  // buffer, so line writes stall while bodies are already queued and handed out.
  for (int i = 0; i < 5; ++i) {
    Result<http::ClientResponse> answer =
        client.send({.method = "GET", .url = base + "/pending", .headers = {}, .body = ""});
    ASSERT_TRUE(answer.has_value());
    drains.push_back(answer->body);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string printed;
  // The reader starts only after the drains, which releases the writes waiting on the full pipe.
  std::thread monitor([&printed, fd = pipeFds[0]] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) printed.append(buffer, n);
  });
  for (std::thread& t : posters) t.join();
  Result<http::ClientResponse> last =
      client.send({.method = "GET", .url = base + "/pending", .headers = {}, .body = ""});
  ASSERT_TRUE(last.has_value());
  drains.push_back(last->body);
  server.close();
  serving.join();
  ::close(pipeFds[1]);
  monitor.join();
  ::close(pipeFds[0]);
  ASSERT_EQ(failures.load(), 0);

  // Multisets keep duplicates, so a body printed or handed out twice makes the comparison fail,
  // and so does a missing one.
  std::multiset<std::string> expected;
  for (int s = 0; s < kPosters; ++s) {
    for (int n = 0; n < kPosts; ++n) expected.insert(bodyFor(s, n));
  }
  std::multiset<std::string> handedOut;
  for (const std::string& drain : drains) {
    for (const auto& entry : nlohmann::ordered_json::parse(drain)) handedOut.insert(entry.dump());
  }
  EXPECT_EQ(handedOut, expected);
  std::multiset<std::string> lines;
  for (std::size_t start = 0, end; start < printed.size(); start = end + 1) {
    end = printed.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "output ends inside a line";
    // Each line must start with "WAKEUP "; the body is what follows up to the line feed.
    ASSERT_TRUE(printed.compare(start, 7, "WAKEUP ") == 0);
    lines.insert(printed.substr(start + 7, end - start - 7));
  }
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace norvo::agent
