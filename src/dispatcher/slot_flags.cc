// Reading the dispatcher's --slot values. Apart from the Dispatcher so that it builds alone.
#include "src/dispatcher/dispatcher.h"

#include "src/common/quote.h"

namespace norvo::dispatcher {

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> result;
  result.reserve(values.size());
  for (const std::string& value : values) {
    std::size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
      return fail("invalid --slot " + quote(value) + ": expected name=URL");
    }
    result.push_back(SlotConfig{value.substr(0, eq), value.substr(eq + 1)});
  }
  return result;
}

}  // namespace norvo::dispatcher
