// The pure half of forge event intake: finding the "/claude" command. Kept apart from the
// handlers so that it builds without the server and the HTTP client.
#include "src/dispatcher/event_intake.h"

#include "src/common/text.h"

namespace norvo::dispatcher {
namespace {

constexpr std::string_view kCommandWord = "/claude";

// Position of the first "/claude" in any letter case. The match is made on the text as written,
// so the command's remainder keeps its bytes and letter case. Every match starts with the slash,
// which find() looks for a block at a time; only there are the letters compared.
std::size_t findCommandWord(std::string_view text) {
  const std::string_view letters = kCommandWord.substr(1);
  for (std::size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at + 1)) {
    if (text.size() - at < kCommandWord.size()) break;
    if (equalsIgnoreCase(text.substr(at + 1, letters.size()), letters)) return at;
  }
  return std::string_view::npos;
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
