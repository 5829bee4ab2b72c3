#include "src/agent/slot_release.h"

#include <ostream>
#include <string>

#include <fmt/format.h>

#include "src/agent/slot_identity.h"
#include "src/common/http/http_client.h"
#include "src/protocol/slot_free.h"

namespace norvo::agent {

namespace {

// The dispatcher's refusals are plain text ending in a line feed, kept as received.
constexpr http::StatusCheck kDispatcherAnswer{.accepted = http::Accepted::kBelow300,
                                              .body = http::BodyInError::kAsReceived,
                                              .wording = "HTTP "};

}  // namespace

Status notifyDispatcherDone(std::string_view dispatcherURL, std::string_view slot) {
  // The agent waits for the dispatcher however long it takes: the slot must not stay busy
  // because an answer was slow.
  const http::Client client(std::nullopt);
  return notifyDispatcherDone(client, dispatcherURL, slot);
}

Status notifyDispatcherDone(const http::Sender& sender, std::string_view dispatcherURL,
                            std::string_view slot) {
  Result<http::ClientResponse> response =
      http::sendChecked(sender,
                        http::ClientRequest{
                            .method = "POST",
                            .url = fmt::format("{}{}", dispatcherURL, protocol::kSlotFreePath),
                            .headers = {{"Content-Type", "application/json"}},
                            .body = protocol::slotFreeJson({.Slot = std::string(slot)}),
                        },
                        kDispatcherAnswer);
  if (!response) return fail(response.error());
  return {};
}

}  // namespace norvo::agent
