#include "src/dispatcher/dispatcher_commands.h"

namespace norvo::dispatcher {

void addRunCommand(cli::Command&) {}

}  // namespace norvo::dispatcher
