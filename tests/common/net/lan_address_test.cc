// lanIP against real interface layouts: each case builds its interfaces in a private network
// namespace (veth pairs; `unshare -n` needs root) and re-runs this test binary there in probe
// mode, which prints what lanIP() returns.
#include "src/common/net/lan_address.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/binary_runner.h"

namespace norvo {
namespace {

constexpr const char* kProbeVariable = "NORVO_LANIP_PROBE";
constexpr const char* kUnshare = "/usr/bin/unshare";

// Probe mode runs before any test: print the result and leave.
[[maybe_unused]] const bool kProbeMode = [] {
  if (std::getenv(kProbeVariable) == nullptr) return false;
  Result<std::string> ip = lanIP();
  if (ip) {
    std::printf("ok %s\n", ip->c_str());
  } else {
    std::printf("error %s\n", ip.error().text().c_str());
  }
  std::fflush(stdout);
  _exit(0);
}();

std::string selfPath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, n) : std::string();
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `setup` in a fresh network namespace, then (when it succeeded) this binary in probe mode.
Outcome inNamespace(const std::string& setup) {
  test::NorvoProcess process;
  test::RunOptions options;
  options.env[kProbeVariable] = "1";
  std::string script = "set -e\n" + setup + "\nexec \"$0\"";
  if (!process.startProgram(kUnshare, {"-n", "sh", "-c", script, selfPath()}, options)) {
    return Outcome{.status = -1, .out = "", .err = process.err()};
  }
  std::optional<int> status = process.wait(std::chrono::seconds(60));
  return Outcome{.status = status.value_or(-1), .out = process.out(), .err = process.err()};
}

class LanIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kUnshare, X_OK) != 0 || selfPath().empty()) {
      GTEST_SKIP() << "needs " << kUnshare << " and /proc/self/exe";
    }
    // Creating a veth pair in a new namespace needs root (or CAP_NET_ADMIN) and veth support.
    test::NorvoProcess check;
    if (!check.startProgram(kUnshare,
                            {"-n", "sh", "-c", "ip link add a0 type veth peer name a1"}) ||
        check.wait(std::chrono::seconds(60)).value_or(-1) != 0) {
      GTEST_SKIP() << "network namespaces with veth pairs are not available here: " << check.err();
    }
  }
};

// Two veth pairs: the a-pair gets lower interface indexes than the b-pair, so the system lists a0
// and a1 before b0 and b1. Only a0 and b0 are used; their peers stay down and bare.
constexpr const char* kPairs =
    "ip link add a0 type veth peer name a1\n"
    "ip link add b0 type veth peer name b1\n";

TEST_F(LanIpTest, PicksTheFirstQualifyingAddressInSystemOrder) {
  struct Case {
    const char* name;
    const char* setup;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"loopback only", "ip link set lo up", "error no non-loopback IPv4 address found"},
      {"loopback interface with a non-127 address",
       "ip link set lo up\nip addr add 10.9.9.9/32 dev lo",
       "error no non-loopback IPv4 address found"},
      {"an interface that is down is skipped",
       "ip addr add 10.0.0.1/24 dev a0\n"
       "ip link set b0 up\nip addr add 10.0.1.1/24 dev b0",
       "ok 10.0.1.1"},
      {"an IPv6-only interface is skipped",
       "ip link set a0 up\n"
       "ip addr add 2001:db8::1/64 dev a0 nodad\nip addr add fe80::1/64 dev a0 nodad\n"
       "ip link set b0 up\nip addr add 10.0.1.1/24 dev b0",
       "ok 10.0.1.1"},
      {"127.x on a non-loopback interface is skipped, the next address of it is used",
       "ip link set a0 up\n"
       "ip addr add 127.5.0.1/8 dev a0\nip addr add 10.0.0.1/24 dev a0\n"
       // The layout only shows the rule when the system lists the 127.x address first.
       "ip -4 -o addr show dev a0 | head -n 1 | grep -q 127.5.0.1\n"
       "ip link set b0 up\nip addr add 10.0.1.1/24 dev b0",
       "ok 10.0.0.1"},
      {"an IPv4-mapped IPv6 address yields its IPv4 address",
       "ip link set a0 up\nip addr add ::ffff:10.1.2.3/128 dev a0 nodad\n"
       "ip link set b0 up\nip addr add 10.0.1.1/24 dev b0",
       "ok 10.1.2.3"},
      {"a mapped loopback address is skipped",
       "ip link set a0 up\nip addr add ::ffff:127.0.0.9/128 dev a0 nodad\n"
       "ip link set b0 up\nip addr add 10.0.1.1/24 dev b0",
       "ok 10.0.1.1"},
      {"of two qualifying interfaces the first listed wins",
       "ip link set a0 up\nip addr add 10.0.0.1/24 dev a0\n"
       "ip link set b0 up\nip addr add 10.0.1.1/24 dev b0",
       "ok 10.0.0.1"},
      {"of two addresses on one interface the first listed wins",
       "ip link set a0 up\nip addr add 10.0.0.1/24 dev a0\nip addr add 10.0.2.1/24 dev a0\n"
       "ip -4 -o addr show dev a0 | head -n 1 | grep -q 10.0.0.1",
       "ok 10.0.0.1"},
      {"a link-local IPv4 address qualifies",
       "ip link set a0 up\nip addr add 169.254.7.8/16 dev a0\n"
       "ip link set b0 up\nip addr add 10.0.1.1/24 dev b0",
       "ok 169.254.7.8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = inNamespace(std::string(kPairs) + c.setup);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, std::string(c.expected) + "\n");
  }
}

}  // namespace
}  // namespace norvo
