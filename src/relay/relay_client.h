// The webhook relay's registration protocol: POST and DELETE of a registration record to
// "<relay base URL>/register". Every call is one request with no retry; the functions keep no
// state and are safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/error.h"
#include "src/common/http/http_sender.h"

namespace norvo::relay {

struct agentRegistration {
  std::string Repo;
  std::int64_t Issue = 0;  // left out of the JSON when 0
  std::string Branch;      // left out of the JSON when empty
  std::string URL;
};

// {"repo":...,"issue":...,"branch":...,"url":...} without white space or trailing line feed.
std::string registrationJson(const agentRegistration& record);

// Sends the record with method to url, through the process's relay client (10-second time-out)
// or through sender. Fails with the sender's error or "relay returned HTTP %d: %s" (body as
// received) for a status of 300 or above.
Status relayCall(std::string_view method, std::string_view url, const agentRegistration& record);
Status relayCall(const http::Sender& sender, std::string_view method, std::string_view url,
                 const agentRegistration& record);
Status relayRegister(std::string_view relayURL, const agentRegistration& record);
Status relayDeregister(std::string_view relayURL, const agentRegistration& record);

}  // namespace norvo::relay
