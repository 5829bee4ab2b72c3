// Sending HTTP requests through an interface, and checking the answer's status in one place.
//
// Sender is the seam between the code that talks to peers (slots, the dispatcher, the relay,
// Forgejo) and the network: http::Client implements it over libcurl, and tests hand the same
// code a recording fake, so a caller's request and its handling of the answer can be checked in
// process. An implementation's send() must be safe to call from several threads at once.
//
// checkStatus is the one "did the peer accept it" step. Peers differ in what they accept and in
// how a refusal reads, and the texts are part of what users and scripts see, so each caller
// names its choice in a StatusCheck: the statuses that count as success, how the body appears
// in the error, and the words before the status, e.g. "relay returned HTTP 404: not found\n".
#pragma once

#include <string>
#include <string_view>

#include "src/common/error.h"
#include "src/common/http/http_types.h"

namespace norvo::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class Sender {
 public:
  virtual ~Sender() = default;
  // The peer's answer whatever its status; an error only when no answer arrived.
  virtual Result<ClientResponse> send(const ClientRequest& request) const = 0;
};

// The statuses that count as success.
enum class Accepted {
  kBelow300,
  kBelow400,
  kExactly200,
};

// How a refused answer's body appears in the error.
enum class BodyInError {
  kNone,        // "<wording><status>"
  kTrimmed,     // "<wording><status>: <body without white space at either end>"
  kAsReceived,  // "<wording><status>: <body byte for byte, a trailing line feed included>"
};

struct StatusCheck {
  Accepted accepted;
  BodyInError body;
  std::string_view wording;  // the text before the status, e.g. "slot returned HTTP "
};

// Success when the status is accepted; otherwise the refusal in the check's wording.
Status checkStatus(const ClientResponse& response, const StatusCheck& check);

// Sends the request and checks the answer: the sender's error when no answer arrived, the
// refusal when the status is not accepted, else the answer.
Result<ClientResponse> sendChecked(const Sender& sender, const ClientRequest& request,
                                   const StatusCheck& check);

}  // namespace norvo::http
