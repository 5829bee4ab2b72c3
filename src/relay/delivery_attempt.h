// One attempt to deliver a queued event: the libcurl easy handle that carries the POST, and what
// the handle points into, which must live as long as the handle does.
//
// The handle connects only to the address that passed the target check (a name is pinned to it),
// and every new connection is checked once more as it is opened, so nothing reaches a link-local
// address whatever a later lookup would say. Proxies are never used and redirects never followed.
#pragma once

#include <chrono>
#include <string>

#include "src/common/error.h"
#include "src/common/http/curl_library.h"
#include "src/common/http/http_types.h"
#include "src/relay/store/relay_store.h"
#include "src/relay/target.h"

namespace norvo::relay {

class DeliveryAttempt {
 public:
  DeliveryAttempt(const CurlFunctions& curl, OutboxEntry entry);
  ~DeliveryAttempt();
  DeliveryAttempt(const DeliveryAttempt&) = delete;
  DeliveryAttempt& operator=(const DeliveryAttempt&) = delete;

  // Creates the handle: POST the event's body to its URL at address, with X-Norvo-Delivery set to
  // the event's delivery id, owner kept as the handle's private pointer. The error is the reason
  // alone ("out of memory"); the caller names the request.
  Status prepare(const IpAddress& address, std::chrono::milliseconds timeout, void* owner);

  // What the finished transfer's code means: the answer's status, or an error whose kind says
  // whether the request left whole (kTimeout only for a time-out after it did, or a link-local
  // address, neither of them retried; kNotSent when the target cannot have it).
  Result<http::ClientResponse> result(CURLcode code, std::chrono::milliseconds timeout) const;

  CURL* easy() const { return easy_; }
  const OutboxEntry& entry() const { return entry_; }
  OutboxEntry takeEntry() { return std::move(entry_); }

 private:
  const CurlFunctions& curl_;
  OutboxEntry entry_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* pinned_ = nullptr;
  bool linkLocal_ = false;  // a new connection was about to go to a link-local address
  char error_[CURL_ERROR_SIZE] = {};
};

// "250ms", "1.5s", "1h": how delivery's log lines name back-offs, time-outs and windows.
std::string formatDeliveryDuration(std::chrono::milliseconds duration);

// Whether a host is an address already, so that checking it needs no lookup.
bool isLiteralHost(const std::string& host);

}  // namespace norvo::relay
