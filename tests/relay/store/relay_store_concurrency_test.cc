// Concurrent webhook intake (group commit) beside a running deliverer, on each store.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/relay/delivery.h"
#include "tests/relay/relay_fixture.h"
#include "tests/relay/store_kinds.h"
#include "tests/support/stub_server.h"

namespace norvo::relay {
namespace {

using namespace std::chrono_literals;

class RelayStoreConcurrencyTest : public test::StoreKindTest {};

// Six threads each accept 15 delivery ids twice, giving 90 new events and 90 duplicates; every new
// event is queued for both stub servers, so each should receive exactly 90 requests.
TEST_P(RelayStoreConcurrencyTest, ConcurrentIntakeQueuesEveryEventOnceAndDeliversAll) {
  std::unique_ptr<RelayStore> opened = openTestStore();
  ASSERT_TRUE(opened);
  RelayStore& store = *opened;
  StubServer first;
  StubServer second;
  // Both targets register with issue 0 and an empty branch, the form the store tests use as a
  // wildcard for the repository, so every event of any issue is queued for both URLs.
  for (StubServer* target : {&first, &second}) {
    ASSERT_TRUE(store.addRegistration(
        {.Repo = "hollin/norvo", .Issue = 0, .Branch = "", .URL = target->url() + "/wakeup"}));
  }
  test::RecordingLogger log;
  Deliverer deliverer(store, log.logger());
  ASSERT_TRUE(deliverer.start());

  // Real time: the deliverer forgets delivery ids older than a week.
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread copies t because the loop variable moves on before the thread runs; everything
    // else is shared by reference, which is why failures is atomic.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every delivery id twice: the second is a duplicate wherever it lands in a batch.
        for (int copy = 0; copy < 2; ++copy) {
          // The id t*1000+i is distinct across threads while kEach stays below 1000; for example,
          // thread 2 and i 4 give "2004". Thread t always posts to issue t+1, so each issue has
          // one writer.
          Result<AcceptResult> accepted = store.acceptEvent(
              std::to_string(t * 1000 + i),
              {.Event = "issue_comment", .Repo = "hollin/norvo", .Issue = t + 1,
               .Comment = std::to_string(i)},
              nowMs);
          if (!accepted) {
            ADD_FAILURE() << accepted.error().text();
            ++failures;
          } else if (accepted->duplicate != (copy == 1)) {
            ADD_FAILURE() << "delivery " << t * 1000 + i << " copy " << copy
                          << (accepted->duplicate ? " seen as a duplicate" : " queued again");
            ++failures;
          }
          // A duplicate comes back with no URLs, so notifying on it wakes nothing.
          if (accepted) deliverer.notify(accepted->urls);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(first.waitForRequests(kThreads * kEach, 30s));
  EXPECT_TRUE(second.waitForRequests(kThreads * kEach, 30s));
  deliverer.stop();
  // The short sleep after stopping gives any extra request time to land, so the size check below
  // catches an event delivered twice.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first.requests().size(), static_cast<std::size_t>(kThreads * kEach));

  // Per issue (one thread each), the comments arrived in the order they were accepted.
  std::vector<int> last(kThreads + 1, -1);
  for (const http::Request& r : first.requests()) {
    // In the body the issue is a bare number and the comment is a quoted string of digits; 8 and
    // 11 are the lengths of the two keys with their punctuation, and stoi stops at the following
    // comma or quote.
    const auto issueAt = r.body.find("\"issue\":") + 8;
    const int issue = std::stoi(r.body.substr(issueAt));
    const auto commentAt = r.body.find("\"comment\":\"") + 11;
    const int comment = std::stoi(r.body.substr(commentAt));
    EXPECT_EQ(comment, last[issue] + 1) << r.body;
    last[issue] = comment;
  }
}

// This runs every test above once for each store kind.
INSTANTIATE_STORE_KINDS(RelayStoreConcurrencyTest);

}  // namespace
}  // namespace norvo::relay
