/*
 * Creates an isolated network namespace for tests, with a veth pair that connects it to the host.
 * Addresses and link changes are made by running the ip tool through runProgram, one command at a
 * time. The made_ and linked_ flags record each step that succeeded, so the destructor undoes only
 * those steps, including after a failed create().
 */
#include "tests/support/network_namespace.h"

#include <unistd.h>

#include <atomic>
#include <random>
#include <set>

#include <fmt/format.h>

#include "tests/support/binary_runner.h"

namespace norvo::test {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";

// The /30 blocks of 10.213.0.0/16 some interface already uses, by their third and fourth octet.
std::set<int> usedBlocks() {
  std::set<int> used;
  RunResult listed = runProgram(kIp, {"-o", "-4", "addr", "show"});
  std::size_t at = 0;
  while ((at = listed.out.find("inet 10.213.", at)) != std::string::npos) {
    at += 12;
    int third = 0;
    int fourth = 0;
    if (std::sscanf(listed.out.c_str() + at, "%d.%d", &third, &fourth) == 2) {
      used.insert(third * 64 + fourth / 4);
    }
  }
  return used;
}

}  // namespace

Result<std::unique_ptr<NetworkNamespace>> NetworkNamespace::create() {
  if (::geteuid() != 0) {
    return fail("making a network namespace needs root: skipping");
  }
  if (::access(kIp, X_OK) != 0) {
    return fail(fmt::format("{} (iproute2) is missing: cannot make a network namespace", kIp));
  }
  static std::atomic<int> made{0};
  const int number = made++;
  std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace);
  ns->name_ = fmt::format("norvo-test-{}-{}", ::getpid(), number);
  // Interface names have at most 15 characters.
  const std::string tag = fmt::format("{:x}{:x}", ::getpid() & 0xffffff, number & 0xff);
  ns->hostLink_ = "nvh" + tag;
  ns->innerLink_ = "nvn" + tag;

  const std::set<int> used = usedBlocks();
  std::mt19937 random(std::random_device{}());
  int block = -1;
  for (int tries = 0; tries < 1000 && block < 0; ++tries) {
    // The 16384 candidates cover every /30 in the /16, which is 256 third octets times 64 blocks
    // each; the search gives up after 1000 random picks that are all in use.
    const int candidate = static_cast<int>(random() % 16384);
    if (!used.contains(candidate)) block = candidate;
  }
  if (block < 0) return fail("no free /30 in 10.213.0.0/16 for a network namespace");
  const int third = block / 64;
  const int base = (block % 64) * 4;
  ns->hostAddress_ = fmt::format("10.213.{}.{}", third, base + 1);
  ns->innerAddress_ = fmt::format("10.213.{}.{}", third, base + 2);

  if (Status s = ns->ip({"netns", "add", ns->name_}); !s) return fail(s.error());
  // The flag is set right after the namespace exists, so an error in a later step still deletes it
  // when the returned failure drops ns.
  ns->made_ = true;
  if (Status s = ns->ip({"link", "add", ns->hostLink_, "type", "veth", "peer", "name",
                         ns->innerLink_});
      !s) {
    return fail(s.error());
  }
  ns->linked_ = true;
  // The inner end is moved into the namespace first; its address can then only be set there with
  // -n.
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"link", "set", ns->innerLink_, "netns", ns->name_},
           {"addr", "add", ns->hostAddress_ + "/30", "dev", ns->hostLink_},
           {"link", "set", ns->hostLink_, "up"},
           {"-n", ns->name_, "link", "set", "lo", "up"},
           {"-n", ns->name_, "addr", "add", ns->innerAddress_ + "/30", "dev", ns->innerLink_}}) {
    if (Status s = ns->ip(step); !s) return fail(s.error());
  }
  if (Status s = ns->linkUp(); !s) return fail(s.error());
  return ns;
}

NetworkNamespace::~NetworkNamespace() {
  // Deleting one end of a veth pair deletes both.
  if (linked_) (void)ip({"link", "del", hostLink_});
  // The veth pair is removed before the namespace it reaches into.
  if (made_) (void)ip({"netns", "del", name_});
}

std::pair<std::string, std::vector<std::string>> NetworkNamespace::command(
    const std::string& program, std::vector<std::string> args) const {
  std::vector<std::string> all = {"netns", "exec", name_, program};
  all.insert(all.end(), args.begin(), args.end());
  // The result runs as ip netns exec, followed by the program and its arguments.
  return {kIp, std::move(all)};
}

Status NetworkNamespace::linkDown() {
  return ip({"-n", name_, "link", "set", innerLink_, "down"});
}

Status NetworkNamespace::linkUp() {
  return ip({"-n", name_, "link", "set", innerLink_, "up"});
}

Status NetworkNamespace::ip(std::vector<std::string> args) const {
  std::string shown = "ip";
  for (const std::string& arg : args) shown += " " + arg;
  RunResult result = runProgram(kIp, std::move(args));
  if (result.exitStatus != 0) {
    // The error text shows the command that was run, then standard error, or standard output when
    // standard error is empty.
    return fail(fmt::format("{}: {}", shown, result.err.empty() ? result.out : result.err));
  }
  return {};
}

}  // namespace norvo::test
