// Events, stops, slot-free requests and closed pull requests racing with a queue and a state
// file: never two busy slots for one issue, never an issue both busy and queued.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/dispatcher/dispatcher.h"
#include "src/dispatcher/state_file.h"
#include "tests/dispatcher/dispatcher_fixture.h"

namespace norvo::dispatcher::test {
namespace {

// No two busy rows of one /slots snapshot share a repository and issue.
void checkSlots(const std::string& body) {
  nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(json.is_object()) << body;
  std::set<std::string> busy;
  for (const auto& [name, row] : json.items()) {
    if (row["status"] != "busy") continue;
    std::string key = row.value("assigned_repo", "") + "#" +
                      std::to_string(row.value("assigned_issue", std::int64_t{0}));
    EXPECT_TRUE(busy.insert(key).second) << "two busy slots for " << key << ": " << body;
  }
}

// The state file is one consistent snapshot of table and queue; decodeState refuses any that
// breaks the rules.
void checkStateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;  // not written yet
  std::stringstream text;
  text << in.rdbuf();
  Result<savedState> state = decodeState(text.str());
  EXPECT_TRUE(state) << state.error().text() << "\n" << text.str();
}

TEST(QueueConcurrencyTest, RacingRequestsKeepOneSlotPerIssue) {
  std::string dir = (std::filesystem::temp_directory_path() / "norvo-qc-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string statePath = dir + "/state.json";

  std::vector<std::unique_ptr<StandInSlot>> slots;
  std::vector<SlotConfig> configs;
  for (int i = 1; i <= 3; ++i) {
    slots.push_back(std::make_unique<StandInSlot>("slot-" + std::to_string(i)));
    slots.back()->setWakeupDelay(std::chrono::milliseconds(2));
    configs.push_back({"slot-" + std::to_string(i), slots.back()->url()});
  }
  auto commenter = std::make_shared<RecordingCommenter>();
  LogCapture log;
  {
    DispatcherOptions options;
    options.queueLimit = 4;
    options.queueRetry = std::chrono::milliseconds(20);
    options.stateFile = statePath;
    ServedDispatcher d(configs, commenter, std::move(options), log.logger());

    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) {
        checkSlots(d.snapshot());
        checkStateFile(statePath);
      }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) {
      workers.emplace_back([&d, w] {
        for (int round = 0; round < 10; ++round) {
          std::int64_t issue = 100 + (w * 3 + round) % 8;
          switch ((w + round) % 4) {
            case 0:
            case 1:
              d.post("/wakeup", commentEvent(issue, "/claude work " + std::to_string(round)));
              break;
            case 2:
              d.post("/slot/free", R"({"slot":"slot-)" + std::to_string(round % 3 + 1) + R"("})");
              break;
            case 3:
              if (round % 2 == 0) {
                d.post("/wakeup", commentEvent(issue, "/claude stop"));
              } else {
                d.post("/wakeup", R"({"event":"pull_request_closed","repo":"hollin/norvo",)"
                                  R"("issue":)" + std::to_string(issue) + "}");
              }
              break;
          }
        }
      });
    }
    for (std::thread& t : workers) t.join();
    // Keep freeing the slots; the worker drains what is left into them.
    EXPECT_TRUE(eventually([&] {
      for (int i = 1; i <= 3; ++i) {
        d.post("/slot/free", R"({"slot":"slot-)" + std::to_string(i) + R"("})");
      }
      return d.send("GET", "/queue").body == "[]\n";
    }));
    done = true;
    reader.join();
    checkSlots(d.snapshot());
  }  // the dispatcher's worker stops here
  checkStateFile(statePath);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace norvo::dispatcher::test
