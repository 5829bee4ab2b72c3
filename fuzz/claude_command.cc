// Finding the "/claude" command in a comment.
//
// A command is found exactly when the comment holds "/claude" in some letter case; its intent
// never holds a line feed, has no white space at either end, is a piece of the comment as
// written, and is empty for a stop. "stop" and "cancel" in any letter case, alone on the
// command's line, are the stops.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "src/common/text.h"
#include "src/dispatcher/event_intake.h"

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), asciiLower);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view comment(reinterpret_cast<const char*>(data), size);
  const norvo::dispatcher::ClaudeCommand command = norvo::dispatcher::parseClaudeCommand(comment);
  const std::size_t at = lowered(comment).find("/claude");
  FUZZ_CHECK(command.found == (at != std::string::npos));
  if (!command.found) {
    FUZZ_CHECK(!command.stop && command.intent.empty());
    return 0;
  }
  const std::string& intent = command.intent;
  FUZZ_CHECK(intent.find('\n') == std::string::npos);
  FUZZ_CHECK(norvo::trimSpace(intent) == intent);
  FUZZ_CHECK(comment.substr(at + 7).find(intent) != std::string_view::npos);
  if (command.stop) {
    FUZZ_CHECK(intent.empty());
  } else {
    FUZZ_CHECK(!norvo::equalFold(intent, "stop") && !norvo::equalFold(intent, "cancel"));
  }
  // The command's line: the first one after the word that holds more than white space.
  std::string_view rest = comment.substr(at + 7);
  std::string_view line;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    line = norvo::trimSpace(rest.substr(0, lf));
    if (!line.empty() || lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  const bool stopWord = norvo::equalFold(line, "stop") || norvo::equalFold(line, "cancel");
  FUZZ_CHECK(command.stop == stopWord);
  if (!command.stop) FUZZ_CHECK(intent == line);
  return 0;
}
