// The registration record as the dispatcher and the listener write it and the relay reads it.
#include "src/protocol/registration.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvo::protocol {
namespace {

TEST(RegistrationJsonTest, KeysInFieldOrderWithIssueAndBranchOnlyWhenSet) {
  struct Case {
    const char* name;
    agentRegistration record;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"wildcard",
       {.Repo = "hollin/norvo", .Issue = 0, .Branch = "", .URL = "http://10.0.0.5:18081/wakeup"},
       R"({"repo":"hollin/norvo","url":"http://10.0.0.5:18081/wakeup"})"},
      {"issue",
       {.Repo = "hollin/norvo", .Issue = 144, .Branch = "", .URL = "http://h:19999/wakeup"},
       R"({"repo":"hollin/norvo","issue":144,"url":"http://h:19999/wakeup"})"},
      {"branch",
       {.Repo = "hollin/norvo", .Issue = 0, .Branch = "main", .URL = "u"},
       R"({"repo":"hollin/norvo","branch":"main","url":"u"})"},
      {"issue and branch",
       {.Repo = "o/r", .Issue = 7, .Branch = "fix/x", .URL = "u"},
       R"({"repo":"o/r","issue":7,"branch":"fix/x","url":"u"})"},
      {"negative issue",
       {.Repo = "o/r", .Issue = -3, .Branch = "", .URL = "u"},
       R"({"repo":"o/r","issue":-3,"url":"u"})"},
      {"empty repo and url are still written",
       {.Repo = "", .Issue = 0, .Branch = "", .URL = ""},
       R"({"repo":"","url":""})"},
      {"escaping",
       {.Repo = "a\"b", .Issue = 0, .Branch = "<x&y>", .URL = "http://h/?a=1&b=2"},
       R"({"repo":"a\"b","branch":"\u003cx\u0026y\u003e","url":"http://h/?a=1\u0026b=2"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registrationJson(c.record), c.expected);
  }
}

// What a writer sends, the reader takes back whole; the reader also takes keys in any letter case
// and null for an absent member, and refuses a member of the wrong type.
TEST(RegistrationDecodingTest, ReadsWhatIsWrittenAndRefusesWrongTypes) {
  for (const agentRegistration& record : {
           agentRegistration{.Repo = "hollin/norvo", .Issue = 0, .Branch = "", .URL = "u"},
           agentRegistration{.Repo = "o/r", .Issue = -3, .Branch = "<x&y>", .URL = "http://h/?a&b"},
       }) {
    SCOPED_TRACE(registrationJson(record));
    Result<agentRegistration> read = decodeRegistration(registrationJson(record));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->Repo, record.Repo);
    EXPECT_EQ(read->Issue, record.Issue);
    EXPECT_EQ(read->Branch, record.Branch);
    EXPECT_EQ(read->URL, record.URL);
  }

  // Keys match in any letter case, a null issue reads as 0, and the unknown "extra" member is
  // skipped even though it holds an array.
  Result<agentRegistration> read =
      decodeRegistration(R"({"REPO":"o/r","Issue":null,"branch":null,"Url":"u","extra":[1]})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->Repo, "o/r");
  EXPECT_EQ(read->Issue, 0);
  EXPECT_EQ(read->URL, "u");

  // A string issue, a numeric repo, an array, an empty body and a second value after the object
  // are all refused. Each gives the same "invalid JSON" text, so the message does not say which
  // member was wrong.
  for (const char* body : {R"({"repo":"o/r","issue":"7","url":"u"})", R"({"repo":1})", "[]", "",
                           R"({"repo":"o/r"} {})"}) {
    SCOPED_TRACE(body);
    Result<agentRegistration> refused = decodeRegistration(body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid JSON");
  }
}

}  // namespace
}  // namespace norvo::protocol
