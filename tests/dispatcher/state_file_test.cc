// The state file: its format, how it is read at start-up, and the dispatcher writing it.

#include "src/dispatcher/state_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "src/common/os/atomic_file.h"
#include "src/dispatcher/dispatcher.h"
#include "tests/dispatcher/dispatcher_fixture.h"

namespace norvo::dispatcher::test {
namespace {

// Each test works in its own mkdtemp directory under the system temp path, so tests never share a
// state file. TearDown removes the directory recursively and ignores errors.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "norvo-state-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place inside the string's buffer, which is why pattern
    // holds the created path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/state.json";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Binary mode puts the text into the file byte for byte, and the temporary stream is flushed and
  // closed at the end of the statement.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string path_;
};

// A saved state with slot-1 busy on issue 144, slot-2 free, and issue 145 queued with an intent
// containing < and >. It serves both as the round-trip input and as the file a restarted
// dispatcher loads.
const std::string kBusy144 =
    R"({"version":1,"slots":{"slot-1":{"status":"busy","assigned_issue":144,)"
    R"("assigned_repo":"hollin/norvo","assigned_at":"2025-06-03T12:05:09.512733Z"},)"
    R"("slot-2":{"status":"free","assigned_at":"0001-01-01T00:00:00Z"}},)"
    R"("queue":[{"repo":"hollin/norvo","issue":145,"title":"T","user":"dev1","intent":"go <now>",)"
    R"("queued_at":"2025-06-03T12:06:00Z"}]})"
    "\n";

TEST_F(StateFileTest, EncodingReadsBackUnchanged) {
  Result<savedState> state = decodeState(kBusy144);
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_EQ(state->Slots.size(), 2u);
  EXPECT_EQ(state->Slots[0].AssignedIssue, 144);
  ASSERT_EQ(state->Queue.size(), 1u);
  EXPECT_EQ(state->Queue[0].Intent, "go <now>");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // The TZ variable is set to UTC0 before encoding and cleared afterwards, so the encoded times
  // cannot vary with the machine's zone.
  std::string encoded = encodeState(*state);
  // The JSON writer escapes "<" and ">"; otherwise the text is what was read.
  EXPECT_EQ(nlohmann::json::parse(encoded), nlohmann::json::parse(kBusy144));
  // Comparing parsed JSON ignores key order and escaping, so the raw text is checked separately
  // for its closing brace and trailing newline.
  EXPECT_TRUE(encoded.ends_with("}\n"));
  ::unsetenv("TZ");
  ::tzset();
}

// Each message starts with the quoted path, so the log names which file stopped the start. The
// last two cases pass every per-field check and fail only on the cross-checks between slots and
// queue.
TEST_F(StateFileTest, WhatCannotBeTrustedStopsTheStartNamingTheFile) {
  const std::string name = "loading state file \"" + path_ + "\": ";
  struct Case {
    const char* label;
    std::string text;
    std::string error;
  };
  // slot1 is a busy entry for o/r#1. Replacing its first 8 characters (the quoted "slot-1") with
  // "slot-2" yields a second busy slot for the same issue.
  const std::string slot1 = R"("slot-1":{"status":"busy","assigned_issue":1,"assigned_repo":"o/r",)"
                            R"("assigned_at":"2025-06-03T12:05:09Z"})";
  const std::vector<Case> cases = {
      {"empty", "", name + "the file is empty"},
      {"cut short", kBusy144.substr(0, 80), name + "unexpected end of JSON input"},
      {"not an object", "[]", name + "not a JSON object"},
      {"other version", R"({"version":2,"slots":{},"queue":[]})", name + "unknown version 2"},
      {"no slots", R"({"version":1,"queue":[]})", name + "slots: not an object"},
      {"no queue", R"({"version":1,"slots":{}})", name + "queue: not an array"},
      {"bad status",
       R"({"version":1,"slots":{"a":{"status":"idle","assigned_at":"0001-01-01T00:00:00Z"}},"queue":[]})",
       name + R"(slot "a": status "idle")"},
      {"bad time",
       R"({"version":1,"slots":{"a":{"status":"free","assigned_at":"yesterday"}},"queue":[]})",
       name + R"(slot "a": assigned_at: not an RFC 3339 time: "yesterday")"},
      {"two busy slots for one issue",
       "{\"version\":1,\"slots\":{" + slot1 + "," +
           std::string(slot1).replace(0, 8, "\"slot-2\"") + "},\"queue\":[]}",
       name + "two busy slots for issue o/r#1"},
      {"queued while a slot holds it",
       "{\"version\":1,\"slots\":{" + slot1 +
           R"(},"queue":[{"repo":"o/r","issue":1,"queued_at":"2025-06-03T12:05:09Z"}]})",
       name + "issue o/r#1 is queued twice or queued while a slot holds it"},
  };
  // The same path is rewritten for each case, and loadStateFile must return an error rather than a
  // partly filled state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write(c.text);
    Result<std::optional<savedState>> loaded = loadStateFile(path_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), c.error);
  }

  // A missing file is not an error: the result holds an empty optional.
  std::filesystem::remove(path_);
  Result<std::optional<savedState>> missing = loadStateFile(path_);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->has_value());  // a first start

  // A path that exists but is not a readable file still fails. The OS read error is nested after
  // the usual path prefix.
  std::filesystem::create_directory(path_);
  Result<std::optional<savedState>> directory = loadStateFile(path_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(),
            name + "reading \"" + path_ + "\": Is a directory");
}

// The failure message below shows the write goes to path + ".tmp" first. Afterwards that temporary
// is gone and the file mode is 0600: owner read and write only.
TEST_F(StateFileTest, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
  write("old");
  ASSERT_TRUE(writeFileAtomically(path_, "new"));
  EXPECT_EQ(read(), "new");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // When the parent directory is missing, the error names the temporary file, because creating it
  // is the step that fails.
  Status failed = writeFileAtomically(dir_ + "/missing/state.json", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "creating \"" + dir_ + "/missing/state.json.tmp\": No such file or directory");
}

// The first argument orders the snapshots. A write numbered below one already written still
// reports success but leaves the file unchanged, so snapshots written out of order cannot roll the
// file back.
TEST_F(StateFileTest, AnOlderSnapshotNeverReplacesANewerOne) {
  StateWriter writer(path_);
  ASSERT_TRUE(writer.write(2, "two"));
  ASSERT_TRUE(writer.write(1, "one"));
  EXPECT_EQ(read(), "two");
  ASSERT_TRUE(writer.write(3, "three"));
  EXPECT_EQ(read(), "three");
}

// A restarted dispatcher takes its table and queue from the file, drops a slot it no longer
// has, and writes every change before answering.
TEST_F(StateFileTest, DispatcherRestoresAndRecordsItsState) {
  // The file says slot-1 is busy with 144, slot-2 is free and 145 is queued. The dispatcher is
  // configured with slot-1 and slot-3 only.
  write(kBusy144);
  StandInSlot slot1("slot-1");
  StandInSlot slot3("slot-3");
  auto commenter = std::make_shared<RecordingCommenter>();
  LogCapture log;
  Result<std::optional<savedState>> loaded = loadStateFile(path_);
  ASSERT_TRUE(loaded && *loaded);
  DispatcherOptions options;
  options.queueLimit = 2;
  options.stateFile = path_;
  options.restored = std::move(*loaded);
  ServedDispatcher d({{"slot-1", slot1.url()}, {"slot-3", slot3.url()}}, commenter,
                     std::move(options), log.logger());
  // slot-2 is not configured, so it is dropped, and this is the first line logged.
  EXPECT_EQ(log.lines().at(0),
            "dispatcher: state file names slot slot-2, which is not configured; dropping it");

  // The busy assignment survives the restart, including its original assigned_at.
  nlohmann::json slots = nlohmann::json::parse(d.snapshot());
  EXPECT_EQ(slots["slot-1"]["status"], "busy");
  EXPECT_EQ(slots["slot-1"]["assigned_issue"], 144);
  EXPECT_EQ(slots["slot-1"]["assigned_at"].get<std::string>().substr(0, 4), "2025");
  // The restored queue is drained at once: slot-3 is free.
  ASSERT_TRUE(eventually([&] { return slot3.wakeups().size() == 1; }));
  // The restored intent reaches slot-3 with < and > escaped.
  EXPECT_NE(slot3.wakeups()[0].find(R"("intent":"go \u003cnow\u003e","issue":145)"),
            std::string::npos);

  // A follow-up goes to the restored slot, without an identity check.
  ASSERT_EQ(d.post("/wakeup", commentEvent(144, "/claude more")).status, 200);
  // Exactly one request reached slot-1, the wakeup itself, so the follow-up sent no health call
  // before it.
  EXPECT_EQ(slot1.wakeups().size(), 1u);
  EXPECT_EQ(slot1.requests().size(), 1u);

  // By the time the 200 answer arrives, freeing slot-1 has already been written. The file then
  // lists slot-1 free and slot-3 holding 145 from the drained queue; slot-2 is gone and the queue
  // is empty.
  ASSERT_EQ(d.post("/slot/free", R"({"slot":"slot-1"})").status, 200);
  Result<savedState> onDisk = decodeState(read());
  ASSERT_TRUE(onDisk) << onDisk.error().text();
  ASSERT_EQ(onDisk->Slots.size(), 2u);
  EXPECT_EQ(onDisk->Slots[0].Name, "slot-1");
  EXPECT_EQ(onDisk->Slots[0].Status, SlotStatus::kFree);
  EXPECT_EQ(onDisk->Slots[1].Name, "slot-3");
  EXPECT_EQ(onDisk->Slots[1].AssignedIssue, 145);
  EXPECT_TRUE(onDisk->Queue.empty());
}

// The state file's directory does not exist, so the write fails. The failure is logged before the
// free message, and the client still gets 200.
TEST_F(StateFileTest, AFailedWriteIsLoggedAndTheRequestAnswered) {
  StandInSlot slot("slot-1");
  auto commenter = std::make_shared<RecordingCommenter>();
  LogCapture log;
  DispatcherOptions options;
  options.stateFile = dir_ + "/gone/state.json";
  ServedDispatcher d({{"slot-1", slot.url()}}, commenter, std::move(options), log.logger());
  EXPECT_EQ(d.post("/slot/free", R"({"slot":"slot-1"})").status, 200);
  EXPECT_EQ(log.lines(), (Lines{"dispatcher: writing state file: creating \"" + dir_ +
                                    "/gone/state.json.tmp\": No such file or directory",
                                "dispatcher: slot slot-1 marked free"}));
}

}  // namespace
}  // namespace norvo::dispatcher::test
