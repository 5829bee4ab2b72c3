#include "src/relay/target.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvo::relay {
namespace {

// Names resolve from a table; anything else does not resolve.
Resolver tableResolver(std::map<std::string, std::vector<std::string>> table) {
  return [table](const std::string& host) -> Result<std::vector<IpAddress>> {
    auto it = table.find(host);
    if (it == table.end()) return fail("Name or service not known");
    std::vector<IpAddress> out;
    for (const std::string& text : it->second) out.push_back(*IpAddress::parse(text));
    return out;
  };
}

TEST(TargetTest, RefusesLinkLocalInEveryWrittenForm) {
  const Resolver resolver = tableResolver({
      {"metadata.internal", {"169.254.169.254"}},
      {"mixed.example", {"10.0.0.5", "fe80::1"}},
      {"slot.example", {"10.0.0.5", "fd00::5"}},
  });
  struct Case {
    const char* url;
    TargetProblem problem;  // ignored when address is set
    const char* address;    // the address to connect to, or nullptr for a refusal
  };
  const std::vector<Case> cases = {
      {"http://169.254.169.254/latest/meta-data", TargetProblem::kLinkLocal, nullptr},
      {"http://169.254.1.1:8080/x", TargetProblem::kLinkLocal, nullptr},
      {"http://2852039166/", TargetProblem::kLinkLocal, nullptr},        // decimal
      {"http://0xa9fea9fe/", TargetProblem::kLinkLocal, nullptr},        // hex
      {"http://0xA9.0xFE.0xA9.0xFE/", TargetProblem::kLinkLocal, nullptr},
      {"http://0251.0376.0251.0376/", TargetProblem::kLinkLocal, nullptr},  // octal
      {"http://169.254.43518/", TargetProblem::kLinkLocal, nullptr},     // short form
      {"http://[::ffff:169.254.169.254]/", TargetProblem::kLinkLocal, nullptr},
      {"http://[::ffff:a9fe:a9fe]/", TargetProblem::kLinkLocal, nullptr},
      {"http://[fe80::1]:19999/wakeup", TargetProblem::kLinkLocal, nullptr},
      {"http://[FEBF::1]/", TargetProblem::kLinkLocal, nullptr},
      {"http://metadata.internal/", TargetProblem::kLinkLocal, nullptr},
      {"http://METADATA.internal/", TargetProblem::kLinkLocal, nullptr},
      {"http://mixed.example/", TargetProblem::kLinkLocal, nullptr},  // any address counts
      {"http://user:pw@169.254.169.254/", TargetProblem::kLinkLocal, nullptr},
      {"http://unknown.example/", TargetProblem::kUnresolved, nullptr},
      {"ftp://10.0.0.5/", TargetProblem::kInvalid, nullptr},
      {"/wakeup", TargetProblem::kInvalid, nullptr},
      {"http:///x", TargetProblem::kInvalid, nullptr},
      {"http://a%2eb/", TargetProblem::kInvalid, nullptr},
      {"http://[fe80::1%25eth0]/", TargetProblem::kInvalid, nullptr},
      {"http://10.0.0.5:99999/", TargetProblem::kInvalid, nullptr},
      {"http://10.0.0.5 /", TargetProblem::kInvalid, nullptr},
      {"http://10.0.0.5:19999/wakeup", {}, "10.0.0.5"},
      {"HTTPS://slot.example/wakeup", {}, "10.0.0.5"},
      {"http://[fd00::5]:18081/wakeup", {}, "fd00::5"},
      {"http://169.253.255.255/", {}, "169.253.255.255"},
      {"http://[fec0::1]/", {}, "fec0::1"},
  };
  for (const Case& c : cases) {
    std::expected<IpAddress, TargetError> checked = checkTarget(c.url, resolver);
    if (c.address != nullptr) {
      ASSERT_TRUE(checked.has_value()) << c.url << ": " << checked.error().message;
      EXPECT_EQ(checked->text(), c.address) << c.url;
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.url;
    EXPECT_EQ(checked.error().problem, c.problem) << c.url << ": " << checked.error().message;
    if (c.problem == TargetProblem::kLinkLocal) {
      EXPECT_EQ(checked.error().message, "link-local target refused") << c.url;
    }
  }
}

TEST(TargetTest, SystemResolverReadsNumberFormsLikeUrlParsers) {
  // The real resolver: a name it knows locally, and the decimal form of a link-local address.
  std::expected<IpAddress, TargetError> local = checkTarget("http://localhost:1/", systemResolve);
  ASSERT_TRUE(local.has_value()) << local.error().message;
  std::expected<IpAddress, TargetError> decimal =
      checkTarget("http://2852039166:80/", systemResolve);
  ASSERT_FALSE(decimal.has_value());
  EXPECT_EQ(decimal.error().problem, TargetProblem::kLinkLocal);
}

TEST(TargetTest, DisplayUrlDropsUserInformation) {
  EXPECT_EQ(displayUrl("http://bot:secret@10.0.0.5:1/w"), "http://10.0.0.5:1/w");
  EXPECT_EQ(displayUrl("http://10.0.0.5:1/w@x"), "http://10.0.0.5:1/w@x");
}

}  // namespace
}  // namespace norvo::relay
