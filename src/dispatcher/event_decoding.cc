// The pure half of forge event intake: finding the "/claude" command. Kept apart from the
// handlers so that it builds without the server and the HTTP client.
#include "src/dispatcher/event_intake.h"

#include <algorithm>

#include "src/common/text.h"

namespace norvo::dispatcher {
namespace {

constexpr std::string_view kCommandWord = "/claude";

// Position of the first "/claude" in any letter case. The match is made on the text as written,
// so the command's remainder keeps its bytes and letter case.
std::size_t findCommandWord(std::string_view text) {
  auto it = std::search(text.begin(), text.end(), kCommandWord.begin(), kCommandWord.end(),
                        [](char a, char b) { return asciiLower(a) == b; });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

}  // namespace

ClaudeCommand parseClaudeCommand(std::string_view comment) {
  std::size_t at = findCommandWord(comment);
  if (at == std::string_view::npos) {
    return {};
  }
  std::string_view rest = trimSpace(comment.substr(at + kCommandWord.size()));
  if (std::size_t lf = rest.find('\n'); lf != std::string_view::npos) {
    rest = trimSpace(rest.substr(0, lf));
  }
  if (equalFold(rest, "stop") || equalFold(rest, "cancel")) {
    return ClaudeCommand{.found = true, .stop = true, .intent = {}};
  }
  return ClaudeCommand{.found = true, .stop = false, .intent = std::string(rest)};
}

}  // namespace norvo::dispatcher
