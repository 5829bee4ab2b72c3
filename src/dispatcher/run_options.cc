/*
 * Declares the opt-in flags of `dispatcher run` and turns their values first into optInSettings,
 * then into DispatcherOptions. runDispatcher calls parseOptInFlags before resolving the token or
 * touching the network; that step checks every value and reads any state file.
 * buildDispatcherOptions comes later and may ask Forgejo for the token's login; the settings are
 * moved into it. Flags left at their defaults give an unset policy, an empty network list, a queue
 * limit of 0 and no state file.
 */
#include "src/dispatcher/run_options.h"

#include <memory>
#include <utility>

#include "src/common/quote.h"
#include "src/dispatcher/state_file.h"

namespace norvo::dispatcher {

std::vector<cli::Flag> optInRunFlags() {
  return {
      {.name = "allow-user",
       .type = cli::FlagType::kStringList,
       .defaultValue = "",
       .help = "Only comments by this user act as commands (repeatable)"},
      {.name = "ignore-user",
       .type = cli::FlagType::kStringList,
       .defaultValue = "",
       .help = "Comments by this user never act as commands, e.g. bots (repeatable)"},
      {.name = "ignore-self",
       .type = cli::FlagType::kBool,
       .defaultValue = "false",
       .help = "Ignore comments by the token's own user (asks Forgejo at start-up)"},
      {.name = "min-permission",
       .type = cli::FlagType::kString,
       .defaultValue = "",
       .help = "Least repository permission a commenter needs: read, write, admin or owner"},
      {.name = "wakeup-allow-from",
       .type = cli::FlagType::kStringList,
       .defaultValue = "",
       .help = "Network allowed to post events to /wakeup, e.g. the relay's address (repeatable)"},
      {.name = "queue",
       .type = cli::FlagType::kInt,
       .defaultValue = "0",
       .help = "Queue up to N new requests while every slot is busy (0: no queue)"},
      {.name = "state-file",
       .type = cli::FlagType::kString,
       .defaultValue = "",
       .help = "JSON file keeping slot assignments and the queue across restarts"},
  };
}

Result<optInSettings> parseOptInFlags(const cli::Invocation& flags) {
  optInSettings settings;
  // Every name in both lists is checked before either list is stored; an empty one fails as
  // `invalid --ignore-user "": empty user name`.
  for (const char* name : {"allow-user", "ignore-user"}) {
    for (const std::string& user : flags.list(name)) {
      if (user.empty()) return fail(std::string("invalid --") + name + " \"\": empty user name");
    }
  }
  settings.rules.allowUsers = flags.list("allow-user");
  settings.rules.ignoreUsers = flags.list("ignore-user");
  settings.ignoreSelf = flags.boolean("ignore-self");
  if (const std::string& level = flags.string("min-permission"); !level.empty()) {
    std::optional<Permission> permission = parsePermission(level);
    // A level that parses to kNone is refused just like an unknown one, so a stored minimum is
    // always above kNone.
    if (!permission || *permission == Permission::kNone) {
      return fail("invalid --min-permission " + quote(level) +
                  ": expected read, write, admin or owner");
    }
    settings.rules.minPermission = permission;
  }
  // Only the trigger rules count here, not --wakeup-allow-from, --queue or --state-file; for
  // example, giving only --queue 5 leaves it false, and no policy is built.
  settings.policyActive = !settings.rules.allowUsers.empty() ||
                          !settings.rules.ignoreUsers.empty() || settings.ignoreSelf ||
                          settings.rules.minPermission.has_value();

  // The first network that fails to parse stops the parse; valid ones are kept in the order given.
  for (const std::string& text : flags.list("wakeup-allow-from")) {
    Result<IpNetwork> block = IpNetwork::parse(text);
    if (!block) return fail(Error::wrap("invalid --wakeup-allow-from", std::move(block.error())));
    settings.wakeupAllowFrom.push_back(*block);
  }

  const std::int64_t queue = flags.integer("queue");
  // Checked before the cast, because -1 cast to size_t would become the largest possible limit;
  // --queue 3 gives queueLimit 3.
  if (queue < 0) return fail("invalid --queue " + std::to_string(queue) + ": must not be negative");
  settings.queueLimit = static_cast<std::size_t>(queue);

  settings.stateFile = flags.string("state-file");
  if (!settings.stateFile.empty()) {
    // A corrupt file stops start-up before the relay is contacted; a missing file leaves restored
    // as nullopt.
    Result<std::optional<savedState>> restored = loadStateFile(settings.stateFile);
    if (!restored) return fail(std::move(restored.error()));
    settings.restored = std::move(*restored);
  }
  return settings;
}

Result<DispatcherOptions> buildDispatcherOptions(optInSettings settings,
                                                 const std::string& forgejoURL,
                                                 const std::string& token) {
  DispatcherOptions options;
  if (settings.policyActive) {
    // One accounts client serves both the own-login lookup below and the policy's later permission
    // checks, each call bounded by kAccountsTimeout.
    auto accounts = std::make_shared<HTTPForgejoAccounts>(
        forgejoURL, token, std::chrono::duration_cast<std::chrono::milliseconds>(kAccountsTimeout));
    if (settings.ignoreSelf) {
      // Never run silently unguarded: without the login the bot could answer itself.
      Result<std::string> login = accounts->OwnLogin();
      if (!login) return fail(Error::wrap("learning own login", std::move(login.error())));
      settings.rules.selfLogin = std::move(*login);
    }
    // settings is held by value, so its rules can be moved into the policy; selfLogin is filled in
    // first, and only under --ignore-self.
    options.policy = std::make_shared<TriggerPolicy>(std::move(settings.rules), accounts);
  }
  // These fields pass through unchanged whether or not a policy was built.
  options.wakeupAllowFrom = std::move(settings.wakeupAllowFrom);
  options.queueLimit = settings.queueLimit;
  options.stateFile = std::move(settings.stateFile);
  options.restored = std::move(settings.restored);
  return options;
}

}  // namespace norvo::dispatcher
