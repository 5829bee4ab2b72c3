// A Sender for in-process tests: it records every request and answers from a script, so a
// caller's request (URL, headers, body) and its handling of each kind of answer can be checked
// without a server or a socket.
//
// The script is a function from the request to what send() returns: an answer with any status,
// or an error standing for "no answer arrived". RecordingSender::answer builds the common
// script of one fixed status and body. send() and requests() are safe to call from several
// threads at once; the script runs outside the lock, so it may block.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/common/error.h"
#include "src/common/http/http_sender.h"

namespace norvo::test {

class RecordingSender : public http::Sender {
 public:
  using Script = std::function<Result<http::ClientResponse>(const http::ClientRequest&)>;

  // Answers every request with status and body.
  static Script answer(int status, std::string body = "") {
    return [status, body = std::move(body)](const http::ClientRequest&) {
      return Result<http::ClientResponse>(
          http::ClientResponse{.status = status, .headers = {}, .body = body});
    };
  }

  explicit RecordingSender(Script script = answer(200)) : script_(std::move(script)) {}

  Result<http::ClientResponse> send(const http::ClientRequest& request) const override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    return script_(request);
  }

  // Every request sent so far, in order.
  std::vector<http::ClientRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  const Script script_;
  mutable std::mutex mu_;  // guards requests_
  mutable std::vector<http::ClientRequest> requests_;
};

}  // namespace norvo::test
