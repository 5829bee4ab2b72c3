#include "src/agent/pending_json.h"

#include "src/common/error.h"
#include "src/common/json_compact.h"
#include "src/common/json_writer.h"

namespace norvo::agent {

std::string pendingJson(const std::vector<std::string>& bodies) {
  std::string out = "[";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (Result<std::string> compact = compactJson(bodies[i])) {
      out += *compact;
    } else {
      appendJsonString(out, bodies[i]);
    }
  }
  out += "]\n";
  return out;
}

}  // namespace norvo::agent
