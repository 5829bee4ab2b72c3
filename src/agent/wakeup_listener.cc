#include "src/agent/agent_commands.h"

namespace norvo::agent {

void addWakeupCommand(cli::Command&) {}

}  // namespace norvo::agent
