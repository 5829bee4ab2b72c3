#include "src/agent/agent_commands.h"

namespace norvo::agent {

void addSlotInfoCommand(cli::Command&) {}

}  // namespace norvo::agent
