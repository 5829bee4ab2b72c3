#include "src/relay/relay_client.h"

#include <chrono>
#include <string>
#include <utility>

#include "src/common/http/http_client.h"

namespace norvo::relay {
namespace {

// One client for every relay call of the process. The relay is an outside service; without a bound,
// a relay that accepts the connection and never answers would hold a one-shot command forever, and
// a stopping dispatcher or listener would never get past its deregistration.
constexpr std::chrono::seconds kRelayTimeout{10};

const http::Client& relayClient() {
  static const http::Client client(
      std::chrono::duration_cast<std::chrono::milliseconds>(kRelayTimeout));
  return client;
}

// The body goes into the message as received, trailing line feed included.
constexpr http::StatusCheck kRelayAnswer{.accepted = http::Accepted::kBelow300,
                                         .body = http::BodyInError::kAsReceived,
                                         .wording = "relay returned HTTP "};

}  // namespace

Status relayCall(std::string_view method, std::string_view url, const agentRegistration& record) {
  return relayCall(relayClient(), method, url, record);
}

Status relayCall(const http::Sender& sender, std::string_view method, std::string_view url,
                 const agentRegistration& record) {
  http::ClientRequest request{
      .method = std::string(method),
      .url = std::string(url),
      .headers = {{"Content-Type", "application/json"}},
      .body = registrationJson(record),
  };
  Result<http::ClientResponse> response = http::sendChecked(sender, request, kRelayAnswer);
  if (!response) return fail(std::move(response.error()));
  return {};
}

Status relayRegister(std::string_view relayURL, const agentRegistration& record) {
  // Plain concatenation: a base URL ending in "/" gives "//register", as the user wrote it.
  return relayCall("POST", std::string(relayURL) + "/register", record);
}

Status relayDeregister(std::string_view relayURL, const agentRegistration& record) {
  return relayCall("DELETE", std::string(relayURL) + "/register", record);
}

}  // namespace norvo::relay
