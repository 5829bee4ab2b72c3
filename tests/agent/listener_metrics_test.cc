// The wakeup listener's /metrics: notifications and bytes received and the pending list's length
// follow the requests, and promtool accepts the page.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "src/agent/wakeup_listener.h"
#include "tests/support/promtool.h"

namespace norvo::agent {
namespace {

http::Request request(std::string method, std::string path, std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

TEST(ListenerMetrics, FollowNotificationsAndThePendingList) {
  // The listener is handed /dev/null as its output descriptor, so whatever it writes there is
  // discarded.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  WakeupListener listener("norvo-slot-1", devNull);
  const http::Router router = listener.router();
  auto metrics = [&] { return router.serve(request("GET", "/metrics")).body; };

  // Each expected line is searched with a newline on both sides, so a longer metric name or a
  // value such as 07 cannot match it.
  const std::string fresh = metrics();
  EXPECT_NE(fresh.find("\nnorvo_listener_notifications_total 0\n"), std::string::npos) << fresh;

  // The seven-byte body and the empty one are each counted as a notification, so the totals become
  // 2 and 7 + 0 = 7.
  EXPECT_EQ(router.serve(request("POST", "/wakeup", "{\"a\":1}")).status, 200);  // 7 bytes
  EXPECT_EQ(router.serve(request("POST", "/wakeup", "")).status, 200);
  // A refused method changes no counter, which the next read confirms.
  EXPECT_EQ(router.serve(request("GET", "/wakeup")).status, 405);  // not counted
  const std::string two = metrics();
  for (const char* line :
       {"\nnorvo_listener_notifications_total 2\n", "\nnorvo_listener_received_bytes_total 7\n",
        "\nnorvo_listener_pending_notifications 2\n", "\nnorvo_listener_pending_bytes 7\n"}) {
    EXPECT_NE(two.find(line), std::string::npos) << line << two;
  }

  // Taking the pending list empties it: both pending gauges fall to 0 while the totals stay at 2.
  EXPECT_EQ(router.serve(request("GET", "/pending")).status, 200);
  const std::string taken = metrics();
  EXPECT_NE(taken.find("\nnorvo_listener_notifications_total 2\n"), std::string::npos) << taken;
  EXPECT_NE(taken.find("\nnorvo_listener_pending_notifications 0\n"), std::string::npos) << taken;
  EXPECT_NE(taken.find("\nnorvo_listener_pending_bytes 0\n"), std::string::npos) << taken;
  EXPECT_EQ(router.serve(request("POST", "/metrics")).status, 405);
  ::close(devNull);

  if (!test::havePromtool()) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  // promtool checks the page read after the two notifications, with nonzero values on it.
  test::PromtoolResult checked = test::promtoolCheck(two);
  EXPECT_EQ(checked.exitStatus, 0) << checked.output;
  EXPECT_EQ(checked.output, "");
}

}  // namespace
}  // namespace norvo::agent
