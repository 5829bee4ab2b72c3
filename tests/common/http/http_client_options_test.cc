// The client's options for delivering on behalf of others: no redirects, a pinned address, a
// cancel flag, and telling a request that never left from one that did.
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/http/http_client.h"
#include "tests/support/binary_runner.h"
#include "tests/support/stub_server.h"

namespace norvo::http {
namespace {

using namespace std::chrono_literals;

TEST(HttpClientOptionsTest, RedirectsAreReturnedWhenNotFollowed) {
  StubServer target;
  target.respond("/moved", 307, "", {{"Location", target.url() + "/there"}});
  const Client client(5s);
  Result<ClientResponse> answer =
      client.send({"POST", target.url() + "/moved", {}, "{}"}, SendOptions{.followRedirects = false});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 307);
  EXPECT_EQ(target.requests().size(), 1u);
}

TEST(HttpClientOptionsTest, ConnectAddressPinsTheConnectionWithoutALookup) {
  StubServer target;
  const Client client(5s);
  // The name does not resolve anywhere: reaching the stub proves no lookup happened.
  const std::string url = fmt::format("http://slot.invalid:{}/wakeup", target.port());
  Result<ClientResponse> answer =
      client.send({"POST", url, {}, "{}"}, SendOptions{.connectAddress = "127.0.0.1"});
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].header("Host"), fmt::format("slot.invalid:{}", target.port()));

  Result<ClientResponse> unpinned = client.send({"POST", url, {}, "{}"}, SendOptions{});
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().kind(), ErrorKind::kNotSent);
}

TEST(HttpClientOptionsTest, FailuresBeforeSendingAreMarkedAndCancelCutsOff) {
  const Client client(5s);
  const std::string refused = fmt::format("http://127.0.0.1:{}/x", test::freeLoopbackPort());
  Result<ClientResponse> answer = client.send({"POST", refused, {}, "{}"}, SendOptions{});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ErrorKind::kNotSent);
  EXPECT_EQ(answer.error().text(), "Post \"" + refused + "\": connection refused");

  StubServer slow;
  slow.setHandler([](const Request&) {
    std::this_thread::sleep_for(3s);
    return Response{};
  });
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  answer = client.send({"POST", slow.url() + "/x", {}, "{}"}, SendOptions{.cancel = &cancel});
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "Post \"" + slow.url() + "/x\": cancelled");
  EXPECT_NE(answer.error().kind(), ErrorKind::kNotSent) << "the request had been sent";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

}  // namespace
}  // namespace norvo::http
