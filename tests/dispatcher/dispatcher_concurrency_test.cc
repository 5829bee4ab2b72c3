// Events, stops, slot-free requests and snapshots arriving at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/common/http/http_client.h"
#include "src/common/http/http_server.h"
#include "src/dispatcher/dispatcher.h"
#include "tests/dispatcher/dispatcher_fixture.h"

namespace norvo::dispatcher::test {
namespace {

// Checks one snapshot: every row is well-formed, and no two busy slots share a repository and
// issue. Returns the busy rows as "repo#issue" -> slot name.
std::map<std::string, std::string> checkSnapshot(const std::string& body) {
  // Parses without exceptions, so a malformed body fails the EXPECT instead of throwing. A free
  // row must lack an issue and a repository, and a busy row must have an assignment time past the
  // zero time. The emplace into busy catches two busy rows with the same repo#issue key.
  std::map<std::string, std::string> busy;
  nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(json.is_object()) << body;
  if (!json.is_object()) return busy;
  for (const auto& [name, row] : json.items()) {
    EXPECT_EQ(row["Config"]["Name"], name);
    const std::string status = row["status"];
    if (status == "free") {
      EXPECT_FALSE(row.contains("assigned_issue")) << body;
      EXPECT_FALSE(row.contains("assigned_repo")) << body;
      continue;
    }
    EXPECT_EQ(status, "busy") << body;
    EXPECT_NE(row["assigned_at"], "0001-01-01T00:00:00Z") << body;
    std::string key = row.value("assigned_repo", "") + "#" +
                      std::to_string(row.value("assigned_issue", std::int64_t{0}));
    auto [it, inserted] = busy.emplace(key, name);
    EXPECT_TRUE(inserted) << "two busy slots for " << key << ": " << body;
  }
  return busy;
}

// Names the slots slot-1, slot-2 and so on in vector order, matching the names each StandInSlot
// was built with so their identity checks pass.
std::vector<SlotConfig> configs(const std::vector<std::unique_ptr<StandInSlot>>& slots) {
  std::vector<SlotConfig> result;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    result.push_back({"slot-" + std::to_string(i + 1), slots[i]->url()});
  }
  return result;
}

// Twenty-four threads each post one comment, twelve per issue for two issues, while a reader keeps
// checking snapshots; the wakeup delay keeps dispatches overlapping. Exactly one slot must end up
// holding each issue and receive all twelve of its wakeups, and two pick-up comments must appear
// among one comment per event.
TEST(DispatcherConcurrencyTest, SimultaneousEventsForOneIssueTakeOneSlot) {
  std::vector<std::unique_ptr<StandInSlot>> slots;
  for (int i = 1; i <= 4; ++i) {
    slots.push_back(std::make_unique<StandInSlot>("slot-" + std::to_string(i)));
    slots.back()->setWakeupDelay(std::chrono::milliseconds(5));
  }
  auto commenter = std::make_shared<RecordingCommenter>();
  LogCapture log;
  ServedDispatcher d(configs(slots), commenter, log.logger());

  constexpr int kEventsPerIssue = 12;
  std::atomic<bool> done{false};
  // Checks snapshots the whole time, so an inconsistent table in the middle of the run would be
  // caught, not just the final one.
  std::thread reader([&] {
    while (!done) checkSnapshot(d.snapshot());
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < kEventsPerIssue; ++i) {
    for (std::int64_t issue : {144, 145}) {
      senders.emplace_back([&d, issue, i] {
        http::ClientResponse r =
            d.post("/wakeup", commentEvent(issue, "/claude step " + std::to_string(i)));
        EXPECT_EQ(r.status, 200);
      });
    }
  }
  for (std::thread& t : senders) t.join();
  done = true;
  reader.join();

  std::map<std::string, std::string> busy = checkSnapshot(d.snapshot());
  // Two issues on four slots must leave exactly two busy rows.
  ASSERT_EQ(busy.size(), 2u);
  // Every message for an issue reached the one slot that holds it.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    std::string name = "slot-" + std::to_string(i + 1);
    std::size_t expected = 0;
    for (const auto& [key, holder] : busy) expected += holder == name ? kEventsPerIssue : 0;
    EXPECT_EQ(slots[i]->wakeups().size(), expected) << name;
  }
  std::size_t pickedUp = 0;
  for (const PostedComment& c : commenter->comments()) {
    pickedUp += c.body.starts_with("Picked up by") ? 1 : 0;
  }
  EXPECT_EQ(pickedUp, 2u);
  EXPECT_EQ(commenter->comments().size(), 2u * kEventsPerIssue);
}

// Six workers each run eight rounds, and (w + round) picks the issue modulo 4 and the action
// modulo 3. For example, w 0 in round 0 dispatches issue 100, and w 1 in round 0 stops issue 101.
// Only the table's consistency is checked, since the outcome depends on timing.
TEST(DispatcherConcurrencyTest, DispatchStopAndFreeInterleavedKeepTheTableConsistent) {
  std::vector<std::unique_ptr<StandInSlot>> slots;
  for (int i = 1; i <= 3; ++i) {
    slots.push_back(std::make_unique<StandInSlot>("slot-" + std::to_string(i)));
  }
  auto commenter = std::make_shared<RecordingCommenter>();
  LogCapture log;
  ServedDispatcher d(configs(slots), commenter, log.logger());

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) checkSnapshot(d.snapshot());
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&d, w] {
      for (int round = 0; round < 8; ++round) {
        std::int64_t issue = 100 + (w + round) % 4;
        switch ((w + round) % 3) {
          case 0:
            d.post("/wakeup", commentEvent(issue, "/claude work"));
            break;
          case 1:
            d.post("/wakeup", commentEvent(issue, "/claude stop"));
            break;
          default:
            d.post("/slot/free", "{\"slot\":\"slot-" + std::to_string(1 + round % 3) + "\"}");
            break;
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  done = true;
  reader.join();
  checkSnapshot(d.snapshot());
}

// Reads of the table are answered on the I/O thread when the lock is free, and wait for a
// dispatch that holds it on the pool: a dispatch holding the lock for 5 s delays /slots callers
// no longer than that, and /healthz not at all.
TEST(DispatcherConcurrencyTest, ADispatchHoldingTheLockDelaysSnapshotsOnlyThatLongAndHealthNever) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kHold = std::chrono::seconds(5);
  StandInSlot slot("slot-1");
  slot.setWakeupDelay(std::chrono::duration_cast<std::chrono::milliseconds>(kHold));
  LogCapture log;
  // Built with NewDispatcher and its own http::Server, so individual requests can be timed through
  // one client.
  std::unique_ptr<Dispatcher> dispatcher =
      NewDispatcher("hollin/norvo", ServedDispatcher::kSelfURL, "https://relay.invalid",
                    std::make_shared<RecordingCommenter>(), {{"slot-1", slot.url()}}, log.logger());
  http::Server server(dispatcher->Router());
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  std::thread serving([&] { EXPECT_TRUE(server.serve()); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  const http::Client client(std::chrono::seconds(30));
  auto get = [&](const std::string& path) {
    Result<http::ClientResponse> r = client.send({"GET", url + path, {}, ""});
    return r ? r->status : 0;
  };
  // While no dispatch runs, /slots answers at once.
  EXPECT_EQ(get("/slots"), 200);  // the lock is free: answered inline

  const auto holdStart = Clock::now();
  std::thread dispatch([&] {
    Result<http::ClientResponse> r = client.send({"POST", url + "/wakeup",
                                                  {{"Content-Type", "application/json"}},
                                                  commentEvent(144, "/claude fix it")});
    EXPECT_TRUE(r && r->status == 200);
  });
  // Once the slot has seen a wakeup request, the dispatch is waiting the full hold for its answer
  // while holding the table lock.
  ASSERT_TRUE(eventually([&] {  // the dispatch waits for the slot's answer, holding the lock
    for (const http::Request& r : slot.requests()) {
      if (r.path == "/wakeup") return true;
    }
    return false;
  }));
  // Gives the dispatch time to settle into that wait before the readers start.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::thread> readers;
  std::atomic<int> slotsAnswered = 0;
  for (int i = 0; i < 6; ++i) {
    // Each /slots reader may wait for the lock, but must finish within the hold plus two seconds.
    readers.emplace_back([&] {
      if (get("/slots") == 200) ++slotsAnswered;
      EXPECT_LT(Clock::now() - holdStart, kHold + std::chrono::seconds(2));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Each health check must return within a second while the lock is held, since it must not wait
  // for the table lock.
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(get("/healthz"), 200);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "healthz waited";
  }
  // If the hold time has already passed, the health checks may have run after the lock was
  // released, and they prove nothing.
  EXPECT_LT(Clock::now() - holdStart, kHold) << "the test itself was too slow to tell";
  for (auto& t : readers) t.join();
  // All six readers get 200 once the dispatch releases the lock.
  EXPECT_EQ(slotsAnswered, 6);
  dispatch.join();
  server.close();
  serving.join();
}

}  // namespace
}  // namespace norvo::dispatcher::test
