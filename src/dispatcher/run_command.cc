// `dispatcher run`: start-up checks, relay registration, serving, and the signal-driven stop.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/common/build_config.h"
#include "src/common/http/http_client.h"
#include "src/common/http/http_server.h"
#include "src/common/log/logger.h"
#include "src/common/net/ip.h"
#include "src/common/net/lan_address.h"
#include "src/common/os/first_signal.h"
#include "src/common/os/process_setup.h"
#include "src/common/quote.h"
#include "src/dispatcher/dispatcher.h"
#include "src/dispatcher/dispatcher_command.h"
#include "src/dispatcher/run_options.h"
#include "src/forgejo/comment_poster.h"
#include "src/forgejo/token.h"
#include "src/relay/relay_client.h"

namespace norvo::dispatcher {
namespace {

constexpr std::string_view kLongText =
    "Registers a wildcard listener with the webhook relay for the given repo,\n"
    "then routes incoming events to configured Claude agent slots.\n"
    "\n"
    "On receiving a Forgejo comment containing /claude <intent>, the "
    "dispatcher:\n"
    "  1. Finds a free slot whose wakeup listener is reachable.\n"
    "  2. POSTs a dispatch message to that slot's /wakeup endpoint.\n"
    "  3. Posts an acknowledgement comment on the Forgejo issue/PR.\n"
    "\n"
    "On /claude stop, the dispatcher signals the working slot and marks it "
    "free.\n"
    "\n"
    "Slots are specified as --slot name=http://127.0.0.1:PORT pairs.\n"
    "\n"
    "Examples:\n"
    "  norvo dispatcher run \\\n"
    "    --repo hollin/norvo \\\n"
    "    --slot slot-1=http://127.0.0.1:19999 \\\n"
    "    --slot slot-2=http://127.0.0.1:20000 \\\n"
    "    --forgejo-token $TOKEN";

constexpr std::chrono::seconds kCommentTimeout{10};

// The server's limits (see runDispatcher).
constexpr std::chrono::seconds kHeaderTimeout{10};
constexpr std::chrono::seconds kBodyTimeout{30};
constexpr std::chrono::seconds kIdleTimeout{120};
constexpr std::chrono::seconds kWriteTimeout{30};
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxConnections = 4096;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The host name under which a token is looked up for a Forgejo base URL. Only the exact lower-case
// schemes are removed; a port, a path or a trailing slash stays, so such a value matches no tea
// login.
std::string tokenLookupHost(std::string_view forgejoURL) {
  if (startsWith(forgejoURL, "https://")) forgejoURL.remove_prefix(8);
  if (startsWith(forgejoURL, "http://")) forgejoURL.remove_prefix(7);
  return std::string(forgejoURL);
}

Status runDispatcher(const cli::Invocation& flags) {
  // Every check that needs no network comes before the first request to the relay.
  Result<std::vector<SlotConfig>> slots = parseSlotFlags(flags.list("slot"));
  if (!slots) return fail(std::move(slots.error()));
  if (slots->empty()) return fail("at least one --slot is required");
  Result<optInSettings> optIn = parseOptInFlags(flags);
  if (!optIn) return fail(std::move(optIn.error()));
  // An IPv6 network as wide as "::/0" reads as if it admitted every peer, yet admits no IPv4 one,
  // and this server's peers are all IPv4 (it listens on 0.0.0.0): say so at start rather than let
  // /wakeup refuse the relay without a word.
  for (const IpNetwork& network : optIn->wakeupAllowFrom) {
    if (!network.coversMappedRange()) continue;
    Logger::standard().logf(
        "dispatcher: warning: --wakeup-allow-from {} admits IPv6 peers only (no longer IPv4 "
        "ones); add an IPv4 network such as 0.0.0.0/0 to admit those",
        quote(network.text()));
  }

  const std::string& forgejoURL = flags.string("forgejo-url");
  std::string token = flags.string("forgejo-token");
  if (token.empty()) {
    Result<std::string> resolved = forgejo::resolveToken(tokenLookupHost(forgejoURL));
    if (!resolved) {
      return fail(Error::wrapAround("no Forgejo token: ", std::move(resolved.error()),
                                    " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)"));
    }
    token = std::move(*resolved);
  }

  raiseOpenFileLimit();
  ignoreBrokenPipes();

  Result<std::string> ip = lanIP();
  if (!ip) return fail(Error::wrap("detecting LAN IP", std::move(ip.error())));

  const std::string& repo = flags.string("repo");
  const std::string& relay = flags.string("relay");
  const std::int64_t port = flags.integer("port");
  const std::string selfURL = fmt::format("http://{}:{}", *ip, port);
  const std::string wakeupURL = selfURL + "/wakeup";

  Result<DispatcherOptions> options = buildDispatcherOptions(std::move(*optIn), forgejoURL, token);
  if (!options) return fail(std::move(options.error()));
  options->forgejoURL = forgejoURL;

  // Every command answered on an issue posts a comment before the relay gets its answer: a kept
  // connection saves a connection set-up (and a TLS handshake) on each. Forgejo (Go's net/http)
  // answers in one write with Nagle's algorithm off, so a reused connection does not stall.
  auto commenter = std::make_shared<forgejo::HTTPCommenter>(
      forgejoURL, std::move(token),
      std::make_shared<const http::Client>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kCommentTimeout),
          http::Client::Connections::kKeep));
  std::unique_ptr<Dispatcher> dispatcher =
      NewDispatcher(repo, selfURL, relay, std::move(commenter), *slots, std::move(*options),
                    Logger::standard());

  // The same record registers and deregisters: the relay drops only what matches it.
  const relay::agentRegistration record{.Repo = repo, .Issue = 0, .Branch = "", .URL = wakeupURL};
  if (Status registered = relay::relayRegister(relay, record); !registered) {
    return fail(Error::wrap("registering with relay", std::move(registered.error())));
  }
  Logger& logger = Logger::standard();
  logger.logf("dispatcher: registered wildcard with relay relay={} repo={} url={}", relay, repo,
              wakeupURL);

  // Limits for a service on a network with hostile clients: no client may hold a connection
  // for long without sending, and idle connections cost memory, not threads. Handlers own the
  // dispatcher, so an immediate close may leave them running until the process ends.
  std::shared_ptr<Dispatcher> shared = std::move(dispatcher);
  http::ServerOptions serverOptions{
      .bodyLimit = kMaxEventBytes,
      .headerTimeout = kHeaderTimeout,
      .maxHeaderBytes = kMaxHeaderBytes,
      .maxConnections = connectionCapWithin(kMaxConnections),
      .idleTimeout = kIdleTimeout,
      .bodyTimeout = kBodyTimeout,
      .writeTimeout = kWriteTimeout,
      .abandonHandlersOnDestroy = true,
      .handlerState = shared,
  };
  http::Server server(shared->Router(), std::move(serverOptions));

  // Only the first signal counts. The relay is told while the server still serves, then
  // everything is cut off at once.
  Result<std::unique_ptr<FirstSignal>> signal =
      FirstSignal::watch([&logger, &server, &relay, &record] {
        logger.log("dispatcher: shutting down...");
        if (Status deregistered = relay::relayDeregister(relay, record); !deregistered) {
          logger.logf("dispatcher: deregister failed: {}", deregistered.error().text());
        }
        server.close();
      });
  if (!signal) return fail(std::move(signal.error()));

  logger.logf("dispatcher: listening on :{}", port);
  Status served = server.listen(fmt::format("0.0.0.0:{}", port));
  if (served) served = server.serve();
  // Without a signal the registration stays at the relay; the task must not outlive what it uses.
  (*signal)->stop();
  return served;
}


cli::Command runCommand() {
  cli::Command run;
  run.use = "run";
  run.shortText = "Start the dispatcher: register with the relay and route events to slots";
  run.longText = std::string(kLongText);
  run.flags = {
      {.name = "repo",
       .type = cli::FlagType::kString,
       .defaultValue = "hollin/norvo",
       .help = "Forgejo repo in owner/name form"},
      {.name = "relay",
       .type = cli::FlagType::kString,
       .defaultValue = config::kRelayUrl,
       .help = "Relay base URL"},
      {.name = "port",
       .type = cli::FlagType::kInt,
       .defaultValue = "18081",
       .help = "Local port for the dispatcher HTTP server"},
      {.name = "slot",
       .type = cli::FlagType::kStringList,
       .defaultValue = "",
       .help = "Slot in name=URL form (repeatable)"},
      {.name = "forgejo-url",
       .type = cli::FlagType::kString,
       .defaultValue = config::kForgejoUrl,
       .help = "Forgejo base URL"},
      {.name = "forgejo-token",
       .type = cli::FlagType::kString,
       .defaultValue = "",
       .help = "Forgejo API token (or set FORGEJO_TOKEN)"},
  };
  for (cli::Flag& flag : optInRunFlags()) run.flags.push_back(std::move(flag));
  run.run = runDispatcher;
  return run;
}

}  // namespace

cli::Command dispatcherCommand() {
  cli::Command group{
      .use = "dispatcher",
      .shortText = "Non-LLM dispatcher that routes Forgejo events to Claude agent slots",
  };
  group.add(runCommand());
  return group;
}

}  // namespace norvo::dispatcher
