// Events, stops, slot-free requests and snapshots arriving at once.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/dispatcher/dispatcher.h"
#include "tests/dispatcher/dispatcher_fixture.h"

namespace norvo::dispatcher::test {
namespace {

// Checks one snapshot: every row is well-formed, and no two busy slots share a repository and
// issue. Returns the busy rows as "repo#issue" -> slot name.
std::map<std::string, std::string> checkSnapshot(const std::string& body) {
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

std::vector<SlotConfig> configs(const std::vector<std::unique_ptr<StandInSlot>>& slots) {
  std::vector<SlotConfig> result;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    result.push_back({"slot-" + std::to_string(i + 1), slots[i]->url()});
  }
  return result;
}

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

}  // namespace
}  // namespace norvo::dispatcher::test
