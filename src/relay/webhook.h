// Forgejo (and Gitea) webhooks: checking their signature and turning them into forge event
// records, and which registrations a forge event goes to.
//
// A delivery's signature is the hex HMAC-SHA256 of its JSON payload under the webhook secret. A
// form-encoded delivery ("payload=<urlencoded JSON>") is signed over the decoded JSON, so the
// payload is taken out of the body before the signature is checked.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/error.h"
#include "src/protocol/forge_event.h"
#include "src/relay/relay_client.h"

namespace norvo::relay {

// The record the relay posts to registered URLs.
using protocol::wakeupEvent;
using protocol::wakeupEventJson;

// The JSON payload of a webhook body: the body itself, or for the form content type
// (application/x-www-form-urlencoded) the decoded value of its "payload" field. Fails with
// "missing payload field" when a form body has none.
Result<std::string> webhookPayload(std::string_view contentType, std::string_view body);

// Whether signatureHex (either letter case) is the HMAC-SHA256 of payload under secret. Compared
// in constant time; an empty or malformed signature is false.
bool signatureValid(std::string_view secret, std::string_view payload,
                    std::string_view signatureHex);
// The lower-case hex HMAC-SHA256 of payload under secret (what Forgejo sends).
std::string signPayload(std::string_view secret, std::string_view payload);

// The forge event for a webhook with the given event name (X-Forgejo-Event), or nullopt for a
// webhook that is acknowledged but not forwarded (other events, comment edits and deletions,
// the recover twin of a successful run, reviews without text). A pull-request review
// (pull_request_approved, _rejected, _comment) with text becomes an "issue_comment" on the pull
// request; a closed issue becomes "issue_closed". A payload that is not JSON or has a field of
// the wrong type fails with a short reason.
Result<std::optional<wakeupEvent>> translateWebhook(std::string_view eventName,
                                                    std::string_view payload);
// translateWebhook read by the full JSON reader alone, without the quick pass over the text that
// translateWebhook tries first: the same answers, slower; for checking that they are the same.
Result<std::optional<wakeupEvent>> translateWebhookFully(std::string_view eventName,
                                                         std::string_view payload);

// Owner/name compared without regard to ASCII letter case, as Forgejo treats names.
std::string repoKey(std::string_view repo);

// Whether a registration asks for the event: wildcards get every event of their repository,
// issue registrations the comment and close events of their number and the CI run events of the
// pull request with that number (branch "#N"), branch registrations the CI run events of their
// branch.
bool registrationMatches(const agentRegistration& registration, std::string_view eventRepoKey,
                         std::string_view event, std::int64_t issue, std::string_view branch);

}  // namespace norvo::relay
