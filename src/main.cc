// norvo: one executable for the dispatcher, the agent-side utilities and the CI tools.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "src/agent/agent_command.h"
#include "src/build_version.h"
#include "src/cli/command.h"
#include "src/cli/man_page.h"
#include "src/cli/version.h"
#include "src/common/http/http_server.h"
#include "src/common/log/logger.h"
#include "src/dispatcher/dispatcher_command.h"
#include "src/forgejo/ci_command.h"
#include "src/relay/relay_command.h"

int main(int argc, char** argv) {
  norvo::cli::Command root = norvo::cli::makeRoot();
  // The command groups, in the order help lists them; each subsystem builds its whole group.
  using MakeGroup = norvo::cli::Command (*)();
  constexpr MakeGroup kGroups[] = {
      norvo::agent::agentCommand,
      norvo::forgejo::ciCommand,
      norvo::dispatcher::dispatcherCommand,
      norvo::relay::relayCommand,
  };
  for (MakeGroup makeGroup : kGroups) root.add(makeGroup());
  norvo::cli::addVersionCommand(root, std::string(norvo::build::kVersion) + " (" +
                                          norvo::build::kGitDescription + ")");
  norvo::cli::addManCommand(root, std::string("norvo ") + norvo::build::kVersion);
  int status = norvo::cli::execute(root, std::vector<std::string>(argv + 1, argv + argc));
  if (norvo::http::Server::handlersAbandoned()) {
    // A server closed at once left handlers running (blocked in an outgoing call, or on a full
    // standard output). They must not see static objects destroyed under them: flush what was
    // written and end here, without the destructors an ordinary return would run.
    std::cout.flush();
    norvo::Logger::flushStandard();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
