// The network pieces of the failover tests: the round-robin forwarder standing in for a load
// balancer, and a relay in a network namespace whose link is taken down under it.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/relay/relay_fixture.h"
#include "tests/support/binary_runner.h"
#include "tests/support/build_paths.h"
#include "tests/support/network_namespace.h"
#include "tests/support/stub_server.h"
#include "tests/support/tcp_forwarder.h"

namespace norvo::test {
namespace {

using namespace std::chrono_literals;

std::optional<RawResponse> getOnce(int port, const std::string& path,
                                   std::chrono::milliseconds timeout = 5s) {
  RawConnection connection(static_cast<std::uint16_t>(port), timeout);
  if (!connection.connected() ||
      !connection.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path))) {
    return std::nullopt;
  }
  return connection.readResponse();
}

TEST(TcpForwarderTest, HandsConnectionsToBackendsInTurnPassingOverDeadOnes) {
  StubServer first;
  StubServer second;
  first.setResponse(200, "first");
  second.setResponse(200, "second");
  const int dead = freeLoopbackPort();  // nobody listens there
  TcpForwarder forwarder({{"127.0.0.1", first.port()}, {"127.0.0.1", dead},
                          {"127.0.0.1", second.port()}});
  ASSERT_TRUE(forwarder.listening());
  std::string bodies;
  for (int i = 0; i < 4; ++i) {
    std::optional<RawResponse> response = getOnce(forwarder.port(), "/x");
    ASSERT_TRUE(response) << i;
    bodies += response->body + " ";
  }
  // The dead backend's turn goes to the one after it.
  EXPECT_EQ(bodies, "first second second first ");
  EXPECT_EQ(forwarder.forwarded(), (std::vector<std::size_t>{2, 0, 2}));

  // A request larger than any buffer passes whole (its turn goes past the dead one to the second).
  const std::string big(3 << 20, 'b');
  second.setHandler([](http::Request& request) {
    return http::Response{200, {}, std::to_string(request.body.size())};
  });
  RawConnection connection(static_cast<std::uint16_t>(forwarder.port()));
  ASSERT_TRUE(connection.send(
      fmt::format("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", big.size(), big)));
  std::optional<RawResponse> response = connection.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, std::to_string(big.size()));
}

TEST(NetworkNamespaceTest, LinkDownCutsARelayOffWithoutClosingItsConnections) {
  Result<std::unique_ptr<NetworkNamespace>> made = NetworkNamespace::create();
  if (!made) GTEST_SKIP() << made.error().text();
  NetworkNamespace& ns = **made;
  relay::test::TempDir dir;
  const int port = freeLoopbackPort();
  auto [program, args] =
      ns.command(norvoBinary(), {"relay", "run", "--port", std::to_string(port), "--db",
                                 dir.file("relay.db")});
  RunOptions options;
  options.env = {{"NORVO_WEBHOOK_SECRET", "s3cret"}};
  NorvoProcess relay;
  ASSERT_TRUE(relay.startProgram(program, args, options)) << relay.err();
  TcpForwarder front({{ns.innerAddress(), port}});
  auto healthy = [&] {
    std::optional<RawResponse> response = getOnce(front.port(), "/healthz", 2s);
    return response && response->status == 200;
  };
  for (int i = 0; i < 200 && !healthy(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(healthy()) << relay.err();

  RawConnection held(static_cast<std::uint16_t>(front.port()), 10s);
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(held.send(request));
  std::optional<RawResponse> before = held.readResponse();
  ASSERT_TRUE(before && before->status == 200);

  ASSERT_TRUE(ns.linkDown());
  EXPECT_FALSE(healthy()) << "a new connection gets through a link that is down";
  EXPECT_TRUE(relay.running());
  ASSERT_TRUE(ns.linkUp());
  // The connection made before the cut is still open at both ends.
  ASSERT_TRUE(held.send(request));
  std::optional<RawResponse> after = held.readResponse();
  ASSERT_TRUE(after) << "the held connection was closed by the cut";
  EXPECT_EQ(after->status, 200);
  EXPECT_TRUE(healthy());
  relay.sendSignal(SIGTERM);
  EXPECT_EQ(relay.wait(10s), 0) << relay.err();
}

}  // namespace
}  // namespace norvo::test
