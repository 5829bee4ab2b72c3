/*
 * Runs the HTTP server under concurrent clients with echo handlers, so a client that reads back a
 * body other than its own shows answers crossed between connections. The tests cover many parallel
 * keep-alive clients, close and graceful shutdown while traffic runs, and leaving scope while
 * handlers are still running.
 */
#include "src/common/http/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stub_server.h"

namespace norvo::http {
namespace {

using namespace std::chrono_literals;

std::string post(std::string_view body, std::string_view extra = "") {
  return "POST /echo HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(HttpServerConcurrencyTest, ManyClientsAtOnceEachGetTheirOwnAnswers) {
  StubServer stub;
  stub.setHandler([](const Request& r) { return Response{200, {}, r.body}; });
  constexpr int kClients = 16;
  constexpr int kRequests = 20;
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawConnection conn(stub.port());
      for (int i = 0; i < kRequests; ++i) {
        std::string body = "client " + std::to_string(c) + " request " + std::to_string(i);
        // A failed send yields no answer without reading, and it counts as a mismatch.
        auto r = conn.send(post(body)) ? conn.readResponse() : std::nullopt;
        if (!r || r->body != body) ++mismatches;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(mismatches, 0);
  // The stub records every request: 16 clients × 20 requests = 320.
  EXPECT_EQ(stub.requests().size(), static_cast<std::size_t>(kClients * kRequests));
}

// Clients that keep sending until the server goes away; every request either gets its own
// answer or sees the connection end.
void hammer(std::uint16_t port, std::atomic<bool>& stop, std::atomic<int>& wrong) {
  // The counter runs on across reconnections, so each body this client sends is distinct.
  int n = 0;
  while (!stop) {
    RawConnection conn(port, 30s);
    if (!conn.connected()) return;  // the server stopped listening
    for (int i = 0; i < 5 && !stop; ++i, ++n) {
      std::string body = std::to_string(n);
      auto r = conn.send(post(body)) ? conn.readResponse() : std::nullopt;
      // No answer means the connection ended, so the client reconnects in the outer loop without
      // counting it wrong.
      if (!r) break;
      if (r->body != body) ++wrong;
    }
  }
}

TEST(HttpServerConcurrencyTest, CloseAndShutdownDuringTrafficEndEveryConnection) {
  for (bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "shutdown" : "close");
    std::atomic<int> handled = 0;
    Server server([&](const Request& r) {
      ++handled;
      // Every seventh request sleeps 2 ms, so some handlers are mid-run when close or shutdown
      // arrives.
      if (handled % 7 == 0) std::this_thread::sleep_for(2ms);
      return Response{200, {}, r.body};
    });
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    Status served;
    std::thread serving([&] { served = server.serve(); });

    std::atomic<bool> stop = false;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] { hammer(server.port(), stop, wrong); });
    }
    while (handled < 200) std::this_thread::sleep_for(1ms);
    if (graceful) {
      Status st = server.shutdown(30s);
      EXPECT_TRUE(st) << st.error().text();
    } else {
      server.close();
    }
    // serve() must return success in both modes, and it is joined before stop is set, so clients
    // see the server end while still sending.
    serving.join();
    EXPECT_TRUE(served);
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong, 0);
  }
}

TEST(HttpServerConcurrencyTest, DestroyingTheServerWaitsForRunningHandlers) {
  std::atomic<int> entered = 0;
  std::atomic<int> finished = 0;
  std::vector<std::thread> clients;
  {
    Server server([&](const Request&) {
      ++entered;
      std::this_thread::sleep_for(100ms);
      ++finished;
      return Response{};
    });
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    std::thread serving([&] { EXPECT_TRUE(server.serve()); });
    for (int c = 0; c < 4; ++c) {
      // The port is copied, because the server object leaves scope before these client threads are
      // joined.
      clients.emplace_back([port = server.port()] {
        RawConnection conn(port);
        conn.send(post("x"));
        conn.readResponse();
      });
    }
    while (entered < 4) std::this_thread::sleep_for(1ms);
    server.close();
    serving.join();
  }  // the destructor joins the handler threads
  // Every handler that started has also finished by the time the server's scope ends.
  EXPECT_EQ(finished, entered);
  for (auto& t : clients) t.join();
}

}  // namespace
}  // namespace norvo::http
