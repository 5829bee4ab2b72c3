#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/agent/pending_json.h"

namespace norvo::agent {
namespace {

// A pretty-printed body of about `size` bytes whose strings hold characters that escape to six
// bytes, tagged with its place in the list.
std::string taggedBody(int tag, std::size_t size) {
  std::string out = "{\n  \"tag\": " + std::to_string(tag) + ",\n  \"items\": [\n";
  while (out.size() < size) out += "    \"a <b> & c \xe2\x80\xa8 d\",\n";
  return out + "    \"end\"\n  ]\n}\n";
}

// An answer large enough to be built on two threads: each thread checks and writes its share
// of the bodies and releases them as it goes. The answer reads back body for body, in order,
// with bodies that are not JSON in both shares.
TEST(PendingJsonConcurrency, AnswerBuiltOnTwoThreadsReadsBackInOrder) {
  std::vector<std::string> bodies;
  std::size_t stored = 0;
  for (int i = 0; stored < (std::size_t{12} << 20); ++i) {
    bodies.push_back(i % 97 == 5 ? "not json <" + std::to_string(i) + ">" : taggedBody(i, 20000));
    stored += bodies.back().size();
  }
  const std::vector<std::string> kept = bodies;
  const std::string answer = pendingJson(std::move(bodies));
  ASSERT_TRUE(answer.ends_with("]\n"));
  const nlohmann::json array = nlohmann::json::parse(answer);
  ASSERT_EQ(array.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 97 == 5) {
      EXPECT_EQ(array[i], kept[i]);
    } else {
      EXPECT_EQ(array[i]["tag"], i);
      EXPECT_EQ(array[i], nlohmann::json::parse(kept[i]));
    }
  }
  EXPECT_EQ(answer.find_first_of("<>&"), std::string::npos);
}

}  // namespace
}  // namespace norvo::agent
