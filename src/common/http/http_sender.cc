/*
 * Turns a peer's answer into success or an error: sendChecked passes the sender's error through
 * unchanged, and otherwise checkStatus tests the status and builds the refusal from the check's
 * wording, the status and the body.
 */
#include "src/common/http/http_sender.h"

#include <fmt/format.h>

#include <utility>

#include "src/common/text.h"

namespace norvo::http {
namespace {

bool isAccepted(int status, Accepted accepted) {
  switch (accepted) {
    case Accepted::kBelow300:
      return status < 300;
    case Accepted::kBelow400:
      return status < 400;
    case Accepted::kExactly200:
      return status == 200;
  }
  // Reached only when accepted is none of the listed values, which counts as refused.
  return false;
}

}  // namespace

Status checkStatus(const ClientResponse& response, const StatusCheck& check) {
  if (isAccepted(response.status, check.accepted)) return {};
  switch (check.body) {
    case BodyInError::kNone:
      return fail(fmt::format("{}{}", check.wording, response.status));
    case BodyInError::kTrimmed:
      return fail(
          fmt::format("{}{}: {}", check.wording, response.status, trimSpace(response.body)));
    case BodyInError::kAsReceived:
      break;
  }
  // kAsReceived ends here: wording "slot returned HTTP ", status 404 and body "gone\n" give "slot
  // returned HTTP 404: gone\n".
  return fail(fmt::format("{}{}: {}", check.wording, response.status, response.body));
}

Result<ClientResponse> sendChecked(const Sender& sender, const ClientRequest& request,
                                   const StatusCheck& check) {
  Result<ClientResponse> response = sender.send(request);
  if (!response) return response;
  if (Status accepted = checkStatus(*response, check); !accepted) {
    // The refusal's error moves into a Result, because a Status holds no answer.
    return fail(std::move(accepted.error()));
  }
  return response;
}

}  // namespace norvo::http
