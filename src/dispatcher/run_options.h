// The opt-in flags of `dispatcher run`: who may trigger an agent, who may post events, the
// queue and the state file. Without them the dispatcher behaves as it always has.
//
// Plain functions run once on the command's thread at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "src/cli/command.h"
#include "src/common/error.h"
#include "src/common/net/ip.h"
#include "src/dispatcher/dispatcher.h"
#include "src/dispatcher/trigger_policy.h"

namespace norvo::dispatcher {

// Time-out of each call to Forgejo's account API (own login, permission checks).
inline constexpr std::chrono::seconds kAccountsTimeout{10};

// The flags, declared after the long-standing ones of `dispatcher run`.
std::vector<cli::Flag> optInRunFlags();

// What the flags ask for, checked without any network call. The state file is read here.
struct optInSettings {
  TriggerRules rules;
  bool ignoreSelf = false;
  bool policyActive = false;  // any trigger rule given
  std::vector<IpNetwork> wakeupAllowFrom;
  std::size_t queueLimit = 0;
  std::string stateFile;
  std::optional<savedState> restored;
};

// Fails on a bad value (e.g. `invalid --min-permission "root": expected read, write, admin or
// owner`) or with the error of loadStateFile.
Result<optInSettings> parseOptInFlags(const cli::Invocation& flags);

// Builds the Dispatcher's options. Under --ignore-self it first learns the token's own login
// from Forgejo and fails with "learning own login: %w" when it cannot.
Result<DispatcherOptions> buildDispatcherOptions(optInSettings settings,
                                                 const std::string& forgejoURL,
                                                 const std::string& token);

}  // namespace norvo::dispatcher
