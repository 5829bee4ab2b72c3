#include "src/relay/registration_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvo::relay {
namespace {

TEST(NormalizeTargetUrlTest, OneSpellingPerTarget) {
  struct Case {
    std::string url;
    std::string want;  // the normalised URL, or the whole error text
  };
  const std::string longPath = "http://h/" + std::string(2048 - 9, 'p');
  const std::vector<Case> cases = {
      {"http://10.0.0.7:18081/wakeup", "http://10.0.0.7:18081/wakeup"},
      {"HTTP://Slot.Example:18081/Wake/Up?A=B", "http://slot.example:18081/Wake/Up?A=B"},
      {"http://slot.example:80/wakeup", "http://slot.example/wakeup"},
      {"https://slot.example:443/", "https://slot.example/"},
      {"https://slot.example:80/", "https://slot.example:80/"},  // not https's default
      {"http://slot.example:0080/w", "http://slot.example/w"},
      {"http://slot.example:/w", "http://slot.example/w"},
      {"http://slot.example", "http://slot.example"},
      {"http://slot.example?x=1", "http://slot.example?x=1"},
      {"http://[FD00:0:0::7]:80/w", "http://[fd00::7]/w"},
      {"http://[::1]:19999/w", "http://[::1]:19999/w"},
      // User information is kept as written: it is the target's, and may be case-sensitive.
      {"HTTP://Bot:PassWord@Slot.Example:80/w", "http://Bot:PassWord@slot.example/w"},
      {longPath, longPath},
      {longPath + "p", "url must be at most 2048 bytes"},
      {"http://slot.example/wakeup#x", "url must not have a fragment"},
      {"http://slot.example/wakeup#", "url must not have a fragment"},
      {"http://slot.example#/w", "url must not have a fragment"},
      {"", "url must be an absolute http or https URL"},
      {"ftp://slot.example/", "url must be an absolute http or https URL"},
      {"http://slot example/", "url must be an absolute http or https URL"},
      {"http://slot.example:65536/", "url must be an absolute http or https URL"},
      {"http://[fe80::1%25eth0]/", "url must be an absolute http or https URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    Result<std::string> got = normalizeTargetUrl(c.url);
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
    // Normalising is idempotent: what is stored normalises to itself.
    if (got) {
      EXPECT_EQ(*normalizeTargetUrl(*got), *got);
    }
  }
}

TEST(CheckRepoTest, OwnerAndNameOfForgejosCharacters) {
  const std::string longest = std::string(127, 'o') + "/" + std::string(127, 'n');
  struct Case {
    std::string repo;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"hollin/norvo", ""},
      {"Hollin-2/my_repo.v2", ""},
      {"a/.github", ""},
      {longest, ""},
      {longest + "n", "repo must be at most 255 bytes"},
      {"", "repo must be in owner/name form"},
      {"norvo", "repo must be in owner/name form"},
      {"/norvo", "repo must be in owner/name form"},
      {"hollin/", "repo must be in owner/name form"},
      {"a/b/c", "repo must be in owner/name form"},
      {"hollin/nor\nvo", "repo must be in owner/name form"},  // a forged log line
      {"hollin/nor vo", "repo must be in owner/name form"},
      {"hollin/n%C3%B6rvo", "repo must be in owner/name form"},
      {"hollin/n\xc3\xb6rvo", "repo must be in owner/name form"},
      {"../norvo", "repo must be in owner/name form"},
      {"hollin/.", "repo must be in owner/name form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo.substr(0, 80));
    Status got = checkRepo(c.repo);
    EXPECT_EQ(got ? std::string() : got.error().text(), c.error);
  }
  EXPECT_TRUE(checkBranch(""));
  EXPECT_TRUE(checkBranch("feature/x-1"));
  EXPECT_TRUE(checkBranch(std::string(255, 'b')));
  EXPECT_EQ(checkBranch(std::string(256, 'b')).error().text(), "branch must be at most 255 bytes");
  EXPECT_EQ(checkBranch("main\r\nrelay: forged").error().text(),
            "branch must not contain control characters");
}

TEST(HasMediaTypeTest, TypeComparedWithoutCaseAndParameters) {
  struct Case {
    const char* contentType;
    bool json;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {" application/json ;charset=UTF-8", true},
      {"", false},
      {"text/plain", false},
      {"text/plain; x=application/json", false},
      {"application/json-seq", false},
      {"application/jsonx", false},
      {"application/x-www-form-urlencoded", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasMediaType(c.contentType, "application/json"), c.json) << c.contentType;
  }
}

}  // namespace
}  // namespace norvo::relay
