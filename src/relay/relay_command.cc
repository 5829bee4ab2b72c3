// `relay run`: the webhook relay. Forgejo webhooks in, forge events out to registered URLs.
#include "src/relay/relay_command.h"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/common/http/http_server.h"
#include "src/common/log/logger.h"
#include "src/common/os/first_signal.h"
#include "src/common/os/process_setup.h"
#include "src/common/text.h"
#include "src/relay/delivery.h"
#include "src/relay/relay_service.h"
#include "src/relay/store/relay_store.h"

namespace norvo::relay {
namespace {

constexpr std::size_t kMaxConnections = 4096;
// Descriptors kept from the connection cap for the database, its journal and deliveries.
constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kTrimAfterBodyBytes = 1024 * 1024;

constexpr std::string_view kLongText =
    "Receives Forgejo (or Gitea) webhooks on /webhook, checks their signature, and forwards\n"
    "comments, closed pull requests and CI runs as forge events to every URL registered for\n"
    "the repository (POST/DELETE /register, as the dispatcher and the wakeup listeners do).\n"
    "\n"
    "Accepted events are kept in an SQLite database until delivered, so a restart loses none.\n"
    "The webhook secret comes from --secret-file or NORVO_WEBHOOK_SECRET; without one the\n"
    "relay does not start.\n"
    "\n"
    "Examples:\n"
    "  NORVO_WEBHOOK_SECRET=... norvo relay run --port 18080 --db /var/lib/norvo/relay.db";

// The secret: the file's content without one trailing line end (LF or CRLF, as an editor on
// either system leaves it), else the environment. The value never appears in an error: only the
// file name does.
Result<std::string> readSecret(const std::string& file) {
  std::string secret;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      return fail(fmt::format("reading secret file {}: {}", file, systemErrorMessage(errno)));
    }
    std::ostringstream content;
    content << in.rdbuf();
    secret = content.str();
    if (secret.ends_with("\r\n")) {
      secret.resize(secret.size() - 2);
    } else if (secret.ends_with('\n')) {
      secret.pop_back();
    }
  } else if (const char* env = std::getenv("NORVO_WEBHOOK_SECRET"); env != nullptr) {
    secret = env;
  }
  if (secret.empty()) {
    return fail("no webhook secret: set --secret-file or NORVO_WEBHOOK_SECRET");
  }
  return secret;
}

// Limits for intake that no client can stall: a head within 10 s, a body at a minimum rate (a
// 10 MiB body from a slow network still arrives), a connection cap in the thousands within the
// open-file limit (descriptors stay for the database and deliveries), and memory that goes back
// after large bodies.
http::ServerOptions serverOptions() {
  return http::ServerOptions{
      .bodyLimit = kMaxWebhookBytes,
      .headerTimeout = std::chrono::seconds(10),
      .maxConnections = connectionCapWithin(kMaxConnections, kReservedDescriptors),
      .bodyRate = http::BodyRate{},
      .trimAfterBodyBytes = kTrimAfterBodyBytes,
      .writeTimeout = std::chrono::seconds(30),
  };
}

Status runRelay(const cli::Invocation& flags) {
  // Everything that can be checked without side effects comes first.
  Result<std::string> secret = readSecret(flags.string("secret-file"));
  if (!secret) return fail(std::move(secret.error()));

  std::vector<IpNetwork> allowFrom;
  for (const std::string& text : flags.list("allow-from")) {
    Result<IpNetwork> network = IpNetwork::parse(text);
    if (!network) return fail(Error::wrap("--allow-from", std::move(network.error())));
    allowFrom.push_back(std::move(*network));
  }
  if (allowFrom.empty()) allowFrom = defaultAllowedNetworks();

  const std::int64_t timeoutSeconds = flags.integer("delivery-timeout");
  if (timeoutSeconds <= 0 || timeoutSeconds > 24 * 3600) {
    return fail("--delivery-timeout must be between 1 and 86400 seconds");
  }
  const std::int64_t port = flags.integer("port");
  if (port < 0 || port > 65535) return fail("--port must be between 0 and 65535");

  const std::int64_t forgetHours = flags.integer("forget-after");
  if (forgetHours < 0 || forgetHours > 24 * 365) {
    return fail("--forget-after must be between 0 (never) and 8760 hours");
  }

  raiseOpenFileLimit();
  returnLargeAllocationsToTheSystem();

  Logger& logger = Logger::standard();
  Result<std::unique_ptr<RelayStore>> store =
      openStore(flags.string("db"),
                StoreOptions{.fsync = flags.boolean("fsync"), .logger = &logger});
  if (!store) {
    if (store.error().text().ends_with(RelayStore::kInUse)) return fail(std::move(store.error()));
    return fail(Error::wrap("opening database", std::move(store.error())));
  }

  auto recorder = std::make_shared<RelayRecorder>();
  DeliveryOptions options;
  options.timeout = std::chrono::seconds(timeoutSeconds);
  options.forgetAfter = std::chrono::hours(forgetHours);
  options.recorder = recorder;
  Deliverer deliverer(**store, logger, options);
  const RelayService service(
      **store, logger,
      RelayServiceConfig{.secret = std::move(*secret),
                         .allowFrom = std::move(allowFrom),
                         .resolver = systemResolve,
                         .onQueued = [&deliverer](const std::vector<std::string>& urls) {
                           deliverer.notify(urls);
                         }},
      recorder);
  // Declared after everything its handlers use: destroying it joins them. Its non-blocking
  // routes (/healthz, the status page, /events, /metrics) run on the I/O threads.
  http::Server server(service.Router(), serverOptions());

  Result<std::unique_ptr<FirstSignal>> signal = FirstSignal::watch([&logger, &server] {
    logger.log("relay: shutting down...");
    server.close();
  });
  if (!signal) return fail(std::move(signal.error()));

  // No host: one dual-stack socket for IPv6 and IPv4 (the allowed networks name both), or IPv4
  // alone where the system has no IPv6.
  Status served = server.listen(fmt::format(":{}", port));
  if (served) {
    logger.logf("relay: listening on :{}", server.port());
    served = deliverer.start();
    if (served) served = server.serve();
  }
  (*signal)->stop();
  // Attempts in flight are cut off; their events stay in the outbox for the next start.
  deliverer.stop();
  return served;
}

}  // namespace

cli::Command relayCommand() {
  cli::Command group;
  group.use = "relay";
  group.shortText = "Webhook relay: Forgejo webhooks in, forge events out to registered URLs";

  cli::Command run;
  run.use = "run";
  run.shortText = "Start the webhook relay";
  run.longText = std::string(kLongText);
  run.flags = {
      {.name = "port",
       .type = cli::FlagType::kInt,
       .defaultValue = "18080",
       .help = "Port to listen on (all addresses, IPv6 and IPv4)"},
      {.name = "db",
       .type = cli::FlagType::kString,
       .defaultValue = "norvo-relay.db",
       .help = "SQLite database file for registrations and undelivered events"},
      {.name = "secret-file",
       .type = cli::FlagType::kString,
       .defaultValue = "",
       .help = "File holding the webhook secret (or set NORVO_WEBHOOK_SECRET)"},
      {.name = "allow-from",
       .type = cli::FlagType::kStringList,
       .defaultValue = "",
       .help = "Network in CIDR form allowed to use every path but /webhook and /healthz "
               "(repeatable; default: loopback and private ranges)"},
      {.name = "delivery-timeout",
       .type = cli::FlagType::kInt,
       .defaultValue = "600",
       .help = "Time-out of one delivery attempt in seconds"},
      {.name = "fsync",
       .type = cli::FlagType::kBool,
       .defaultValue = "false",
       .help = "Sync every commit to disk (survives power loss; slower)"},
      {.name = "forget-after",
       .type = cli::FlagType::kInt,
       .defaultValue = "0",
       .help = "Deregister a URL whose deliveries have failed for this many hours "
               "(default 0: never)"},
  };
  run.run = runRelay;
  group.add(std::move(run));
  return group;
}

}  // namespace norvo::relay
