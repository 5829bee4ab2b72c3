// The webhook relay's registration protocol: POST and DELETE of a registration record to
// "<relay base URL>/register". Every call is one request with no retry; the functions keep no
// state and are safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "src/common/error.h"
#include "src/common/http/http_sender.h"
#include "src/protocol/registration.h"

namespace norvo::relay {

using protocol::agentRegistration;
using protocol::registrationJson;

// Sends the record with method to url, through the process's relay client (10-second time-out)
// or through sender. Fails with the sender's error or "relay returned HTTP %d: %s" (body as
// received) for a status of 300 or above.
Status relayCall(std::string_view method, std::string_view url, const agentRegistration& record);
Status relayCall(const http::Sender& sender, std::string_view method, std::string_view url,
                 const agentRegistration& record);
Status relayRegister(std::string_view relayURL, const agentRegistration& record);
Status relayDeregister(std::string_view relayURL, const agentRegistration& record);

}  // namespace norvo::relay
