#include "src/agent/agent_commands.h"

namespace norvo::agent {

void addRelayCommands(cli::Command&) {}

}  // namespace norvo::agent
