/*
 * Builds the `agent` command group on root, adding its wakeup, relay, slot-info and done leaves in
 * that order.
 */
#include "src/agent/agent_commands.h"

namespace norvo::agent {

void registerAgentCommands(cli::Command& root) {
  cli::Command& agent = root.add(cli::Command{
      .use = "agent",
      .shortText = "Agent session utilities (relay registration, wakeup listener)",
  });
  addWakeupCommand(agent);
  addRelayCommands(agent);
  addSlotInfoCommand(agent);
  addDoneCommand(agent);
}

}  // namespace norvo::agent
