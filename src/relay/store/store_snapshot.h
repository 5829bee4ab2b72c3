// Everything a relay's store holds that another store can take over: for `relay import`, which
// moves an SQLite database into PostgreSQL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/relay/relay_client.h"
#include "src/relay/store/relay_store.h"

namespace norvo::relay {

// An undelivered event with what it was matched on (to re-match it after a deregistration).
struct StoredEvent {
  OutboxEntry entry;
  std::string repoKey;
  std::string event;
  std::int64_t issue = 0;
  std::string branch;
};

struct SeenDelivery {
  std::string id;
  std::int64_t seenAtMs = 0;
};

struct StoreSnapshot {
  std::vector<agentRegistration> registrations;
  std::vector<StoredEvent> outbox;  // in acceptance order
  std::vector<SeenDelivery> seen;
};

}  // namespace norvo::relay
