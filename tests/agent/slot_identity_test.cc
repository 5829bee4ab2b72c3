/*
 * Checks how a slot name and port are derived from a path, from the working directory and by the
 * `agent slot-info` command. slotInfoFromPath walks the path's elements lexically and takes the
 * innermost one that starts with the exact prefix and whose leading number parses as a positive
 * signed 64-bit value whose port, the number plus 19998, still fits. currentSlotInfo applies that
 * to the working directory, using PWD only when it is absolute and names the same directory.
 * WorkingDirectoryTest changes the process's working directory and PWD, so its tests must restore
 * both in TearDown before the temporary tree is removed.
 */
#include "src/agent/slot_identity.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/binary_runner.h"

namespace norvo::agent {
namespace {

namespace fs = std::filesystem;

struct PathCase {
  std::string path;
  // The port is a signed 64-bit value, so it can exceed 65535; see the "45538" row.
  std::string name;  // "" when the walk finds no slot
  std::int64_t port = 0;
};

TEST(SlotInfoFromPath, Table) {
  // Worked rows: "007" parses as 7, giving 20005; "1.5" stops at the dot and gives 1, port 19999;
  // "9223372036854755809" plus 19998 is exactly INT64_MAX and is accepted, while INT64_MAX itself
  // would overflow and is rejected; 45538 gives 65536, so the port is not capped at a 16-bit
  // range. A line feed anywhere before the digits makes the element fail.
  const PathCase cases[] = {
      {"/home/u/norvo-slot-1", "norvo-slot-1", 19999},
      {"/home/u/norvo-slot-3/tools/sub", "norvo-slot-3", 20001},
      {"/w/norvo-slot-4/", "norvo-slot-4", 20002},
      {"norvo-slot-2/src", "norvo-slot-2", 20000},
      {"//w//norvo-slot-6//sub//", "norvo-slot-6", 20004},
      // The innermost matching element wins; a subdirectory that looks like a slot is taken
      // for one.
      {"/w/norvo-slot-2/norvo-slot-5", "norvo-slot-5", 20003},
      {"/w/norvo-slot-2/norvo-slot-9-notes", "norvo-slot-9-notes", 20007},
      // Elements that fail the scan or carry a number of 0 or below are skipped.
      {"/w/norvo-slot-2/norvo-slot-0/src", "norvo-slot-2", 20000},
      {"/w/norvo-slot-1/norvo-slot--2", "norvo-slot-1", 19999},
      // Whatever follows the digits is not examined; the name is the whole element.
      {"/w/norvo-slot-3-old", "norvo-slot-3-old", 20001},
      {"/w/norvo-slot-3x", "norvo-slot-3x", 20001},
      {"/w/norvo-slot-007", "norvo-slot-007", 20005},
      {"/w/norvo-slot-1.5", "norvo-slot-1.5", 19999},
      {"/w/norvo-slot-+2", "norvo-slot-+2", 20000},
      // White space other than a line feed is skipped before the number, Unicode spaces too.
      {"/w/norvo-slot- 4", "norvo-slot- 4", 20002},
      {"/w/norvo-slot-\t\r\u00a0\u30004", "norvo-slot-\t\r\u00a0\u30004", 20002},
      {"/w/norvo-slot-\n4", "", 0},
      {"/w/norvo-slot-\r\n4", "", 0},
      {"/w/norvo-slot-+ 4", "", 0},
      // The prefix is exact and case-sensitive.
      {"/w/Norvo-slot-1", "", 0},
      {"/w/my-norvo-slot-1", "", 0},
      {"/w/norvo-slot-", "", 0},
      {"/w/norvo-slot", "", 0},
      {"/w/norvo-slot-x", "", 0},
      {"/w/norvo-slot-0", "", 0},
      {"/w/norvo-slot--2", "", 0},
      // The signed 64-bit range, and a port that must stay inside it.
      {"/w/norvo-slot-99999999999999999999", "", 0},
      {"/w/norvo-slot-9223372036854775807", "", 0},
      {"/w/norvo-slot-9223372036854755809", "norvo-slot-9223372036854755809", INT64_MAX},
      {"/w/norvo-slot-45538", "norvo-slot-45538", 65536},
      // The walk is lexical: ".." removes the element before it without looking at the disk.
      {"/w/norvo-slot-2/x/..", "norvo-slot-2", 20000},
      {"/w/norvo-slot-2/../x", "", 0},
      {"norvo-slot-2/../x", "", 0},
      {"", "", 0},
      {"/", "", 0},
      {".", "", 0},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE("path: \"" + c.path + "\"");
    const Result<SlotInfo> info = slotInfoFromPath(c.path);
    if (c.name.empty()) {
      // The error message echoes the path exactly as given, even when it is empty, "/" or ".".
      ASSERT_FALSE(info.has_value()) << info->name;
      EXPECT_EQ(info.error().text(),
                "not inside a norvo-slot-N worktree (current path: " + c.path + ")");
    } else {
      ASSERT_TRUE(info.has_value()) << info.error().text();
      EXPECT_EQ(info->name, c.name);
      EXPECT_EQ(info->port, c.port);
    }
  }
}

// slotPort does no range check on its input: -19998 maps to 0.
TEST(SlotPort, IsSlotNumberPlus19998) {
  EXPECT_EQ(slotPort(1), 19999);
  EXPECT_EQ(slotPort(3), 20001);
  EXPECT_EQ(slotPort(-19998), 0);
}

// Runs the binary in dir without touching this process's working directory.
test::RunOptions inDirectory(const fs::path& dir) {
  test::RunOptions options;
  options.workingDirectory = dir.string();
  return options;
}

// Each test gets a fresh directory and leaves the working directory and PWD as it found them.
class WorkingDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, so pattern holds the created
    // directory's path afterwards.
    std::string pattern = (fs::temp_directory_path() / "slot-identity-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    savedCwd_ = fs::current_path();
    // PWD may be absent; savedPwd_ records that, so TearDown can unset it again instead of setting
    // an empty value.
    if (const char* pwd = getenv("PWD")) savedPwd_ = pwd;
  }
  void TearDown() override {
    // The working directory is restored before remove_all, because tests cd into root_ and one of
    // them deletes the directory it is in.
    fs::current_path(savedCwd_);
    if (savedPwd_) {
      setenv("PWD", savedPwd_->c_str(), 1);
    } else {
      unsetenv("PWD");
    }
    fs::remove_all(root_);
  }

  fs::path root_;
  fs::path savedCwd_;
  std::optional<std::string> savedPwd_;
};

// getcwd would report the real path ending in "checkout". PWD, which is absolute and names the
// same directory, keeps the link name, so the slot is norvo-slot-7 and the port is 7 + 19998 =
// 20005.
TEST_F(WorkingDirectoryTest, PwdThroughSymbolicLinkKeepsTheLinkName) {
  fs::create_directory(root_ / "checkout");
  fs::create_directory_symlink(root_ / "checkout", root_ / "norvo-slot-7");
  fs::current_path(root_ / "norvo-slot-7");
  setenv("PWD", (root_ / "norvo-slot-7").c_str(), 1);

  const Result<SlotInfo> info = currentSlotInfo();
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->name, "norvo-slot-7");
  EXPECT_EQ(info->port, 20005);
}

// Each PWD value is rejected and the real directory norvo-slot-8 is used: another existing
// directory, a relative name, and a path that does not exist.
TEST_F(WorkingDirectoryTest, PwdIgnoredUnlessAbsoluteAndNamingTheDirectory) {
  fs::create_directory(root_ / "norvo-slot-8");
  fs::create_directory(root_ / "norvo-slot-9");
  fs::current_path(root_ / "norvo-slot-8");
  for (const std::string& pwd : {(root_ / "norvo-slot-9").string(), std::string("norvo-slot-9"),
                                (root_ / "missing").string()}) {
    SCOPED_TRACE("PWD=" + pwd);
    setenv("PWD", pwd.c_str(), 1);
    const Result<SlotInfo> info = currentSlotInfo();
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->name, "norvo-slot-8");
  }
}

TEST_F(WorkingDirectoryTest, RemovedDirectoryIsAnError) {
  fs::create_directory(root_ / "norvo-slot-2");
  fs::current_path(root_ / "norvo-slot-2");
  // Removing the current directory makes getcwd fail with ENOENT. PWD is unset, so there is no
  // fallback, and the error wraps the system message.
  fs::remove(root_ / "norvo-slot-2");
  unsetenv("PWD");

  const Result<SlotInfo> info = currentSlotInfo();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().text(), "getting working directory: getcwd: No such file or directory");
}

TEST_F(WorkingDirectoryTest, SlotInfoCommandPrintsNameAndPort) {
  // The command runs from a subdirectory, so the walk has to pass "src" to reach the slot element.
  fs::create_directories(root_ / "norvo-slot-1" / "src");
  const test::RunResult run =
      test::runNorvo({"agent", "slot-info"}, inDirectory(root_ / "norvo-slot-1" / "src"));
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "slot=norvo-slot-1\nport=19999\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(WorkingDirectoryTest, SlotInfoCommandOutsideASlotFails) {
  // root_ is named from the "slot-identity-" pattern, so no element of its path has the slot
  // prefix.
  const test::RunResult run = test::runNorvo({"agent", "slot-info"}, inDirectory(root_));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  const std::string message =
      "not inside a norvo-slot-N worktree (current path: " + root_.string() + ")";
  EXPECT_TRUE(run.err.starts_with("Error: " + message + "\n")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
}

}  // namespace
}  // namespace norvo::agent
