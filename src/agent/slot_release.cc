#include "src/agent/agent_commands.h"

namespace norvo::agent {

void addDoneCommand(cli::Command&) {}

}  // namespace norvo::agent
