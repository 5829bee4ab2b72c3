// `relay run`: the webhook relay. Forgejo webhooks in, forge events out to registered URLs.
#include "src/relay/relay_command.h"

#include <sys/resource.h>
#include <unistd.h>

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
#include "src/relay/store/postgres_store.h"
#include "src/relay/store/relay_store.h"
#include "src/relay/store/sqlite_store.h"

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
    "Accepted events are kept in a database until delivered, so a restart loses none: an SQLite\n"
    "file by default, or a PostgreSQL database (--db postgres://...) that two or more relays\n"
    "share behind one address, so that one can restart while the others take the webhooks.\n"
    "The webhook secret comes from --secret-file or NORVO_WEBHOOK_SECRET; without one the\n"
    "relay does not start.\n"
    "\n"
    "Examples:\n"
    "  NORVO_WEBHOOK_SECRET=... norvo relay run --port 18080 --db /var/lib/norvo/relay.db\n"
    "  norvo relay run --secret-file /etc/norvo/secret \\\n"
    "      --db postgresql://norvo@db.example.com/relay --db-password-file /etc/norvo/db-password";

constexpr std::string_view kImportText =
    "Copies an SQLite relay database into an empty PostgreSQL one: the registrations, the\n"
    "events not yet delivered (in the order they were accepted) and the webhook delivery ids\n"
    "seen. Stop the relay that uses the SQLite file first; a target that holds any data\n"
    "already is refused, so the copy is made once.\n"
    "\n"
    "Examples:\n"
    "  norvo relay import --from /var/lib/norvo/relay.db \\\n"
    "      --db postgresql://norvo@db.example.com/relay --db-password-file /etc/norvo/db-password";

// A file's content without one trailing line end (LF or CRLF, as an editor on either system
// leaves it). The content never appears in an error: only the file name does.
Result<std::string> readSecretFile(const std::string& file, std::string_view what) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("reading {} {}: {}", what, file, systemErrorMessage(errno)));
  std::ostringstream content;
  content << in.rdbuf();
  std::string secret = content.str();
  if (secret.ends_with("\r\n")) {
    secret.resize(secret.size() - 2);
  } else if (secret.ends_with('\n')) {
    secret.pop_back();
  }
  return secret;
}

// The secret: the file's content, else the environment.
Result<std::string> readSecret(const std::string& file) {
  std::string secret;
  if (!file.empty()) {
    Result<std::string> read = readSecretFile(file, "secret file");
    if (!read) return fail(std::move(read.error()));
    secret = std::move(*read);
  } else if (const char* env = std::getenv("NORVO_WEBHOOK_SECRET"); env != nullptr) {
    secret = env;
  }
  if (secret.empty()) {
    return fail("no webhook secret: set --secret-file or NORVO_WEBHOOK_SECRET");
  }
  return secret;
}

// The password of a PostgreSQL --db from --db-password-file, when given; otherwise libpq takes
// it from the URI, PGPASSWORD or ~/.pgpass.
Result<StoreOptions> databaseOptions(const cli::Invocation& flags) {
  StoreOptions options;
  if (const std::string file = flags.string("db-password-file"); !file.empty()) {
    Result<std::string> password = readSecretFile(file, "database password file");
    if (!password) return fail(std::move(password.error()));
    options.password = std::move(*password);
  }
  return options;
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
  Result<StoreOptions> storeOptions = databaseOptions(flags);
  if (!storeOptions) return fail(std::move(storeOptions.error()));
  storeOptions->fsync = flags.boolean("fsync");
  storeOptions->logger = &logger;
  Result<std::unique_ptr<RelayStore>> store = openStore(flags.string("db"), *storeOptions);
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
  // Events other relays on the same database queued, and URLs they let go, are delivered at once.
  // The listener goes before the deliverer it uses, whichever way this function ends.
  struct ListenerScope {
    RelayStore& store;
    ~ListenerScope() { store.setChangeListener(nullptr); }
  } listenerScope{**store};
  listenerScope.store.setChangeListener([&shared = **store, &deliverer, &logger] {
    Result<std::vector<std::string>> urls = shared.pendingUrls();
    if (!urls) {
      logger.logf("relay: {}", urls.error().text());
      return;
    }
    deliverer.notify(*urls);
  });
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

Status runImport(const cli::Invocation& flags) {
  const std::string from = flags.string("from");
  const std::string db = flags.string("db");
  if (from.empty()) return fail("--from is required: the SQLite database to copy");
  if (!isPostgresUri(db)) {
    return fail("--db must be a postgres:// or postgresql:// URI: the database to copy into");
  }
  if (::access(from.c_str(), F_OK) != 0) {
    return fail(fmt::format("reading {}: {}", from, systemErrorMessage(errno)));
  }
  Result<StoreOptions> options = databaseOptions(flags);
  if (!options) return fail(std::move(options.error()));
  Logger& logger = Logger::standard();
  // Opening the file takes its lock: a relay still running on it makes this fail.
  Result<std::unique_ptr<SqliteStore>> source = SqliteStore::open(from, false, &logger);
  if (!source) return fail(std::move(source.error()));
  Result<StoreSnapshot> snapshot = (*source)->snapshot();
  if (!snapshot) return fail(std::move(snapshot.error()));
  Result<std::unique_ptr<PostgresStore>> target =
      PostgresStore::open(db, options->password, &logger);
  if (!target) return fail(std::move(target.error()));
  if (Status imported = (*target)->importSnapshot(*snapshot); !imported) return imported;
  logger.logf("relay: imported {} registration(s), {} queued event(s) and {} delivery id(s) "
              "from {} into {}",
              snapshot->registrations.size(), snapshot->outbox.size(), snapshot->seen.size(),
              from, maskDbPassword(db));
  return {};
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
       .help = "Database for registrations and undelivered events: an SQLite file, or a "
               "postgres:// URI shared by several relays"},
      {.name = "db-password-file",
       .type = cli::FlagType::kString,
       .defaultValue = "",
       .help = "File holding the PostgreSQL password (or put it in the URI, PGPASSWORD or "
               "~/.pgpass)"},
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

  cli::Command importCommand;
  importCommand.use = "import";
  importCommand.shortText = "Copy an SQLite relay database into PostgreSQL";
  importCommand.longText = std::string(kImportText);
  importCommand.flags = {
      {.name = "from",
       .type = cli::FlagType::kString,
       .defaultValue = "",
       .help = "SQLite database file to copy (its relay stopped)"},
      {.name = "db",
       .type = cli::FlagType::kString,
       .defaultValue = "",
       .help = "PostgreSQL database to copy into: a postgres:// URI, its tables empty"},
      {.name = "db-password-file",
       .type = cli::FlagType::kString,
       .defaultValue = "",
       .help = "File holding the PostgreSQL password (or put it in the URI, PGPASSWORD or "
               "~/.pgpass)"},
  };
  importCommand.run = runImport;
  group.add(std::move(importCommand));
  return group;
}

}  // namespace norvo::relay
