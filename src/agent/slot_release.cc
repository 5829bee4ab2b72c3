#include "src/agent/slot_release.h"

#include <ostream>
#include <string>

#include <fmt/format.h>

#include "src/agent/slot_identity.h"
#include "src/common/http_client.h"
#include "src/common/json_writer.h"

namespace norvo::agent {

Status notifyDispatcherDone(std::string_view dispatcherURL, std::string_view slot) {
  JsonWriter body;
  body.beginObject().key("slot").string(slot).endObject();

  // The agent waits for the dispatcher however long it takes: the slot must not stay busy
  // because an answer was slow.
  const http::Client client(std::nullopt);
  Result<http::ClientResponse> response = client.send(http::ClientRequest{
      .method = "POST",
      .url = std::string(dispatcherURL) + "/slot/free",
      .headers = {{"Content-Type", "application/json"}},
      .body = body.take(),
  });
  if (!response) return fail(response.error());
  if (response->status < 300) return {};
  return fail(fmt::format("HTTP {}: {}", response->status, response->body));
}

}  // namespace norvo::agent
