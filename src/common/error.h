// Error values with a cause chain.
//
// An Error carries the whole text that a user sees ("registering with relay: relay returned
// HTTP 500: boom") and keeps the error it wraps as its cause, so callers can branch on a kind
// or walk the chain without parsing text. Each layer wraps a cause at most once.
//
// Error is an immutable value type and safe to copy between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace norvo {

enum class ErrorKind {
  kGeneric,
  kTimeout,  // an HTTP client's overall time-out or a shutdown deadline passed
  // An HTTP exchange failed before the request was sent whole (no such host, connection refused,
  // TLS handshake, a time-out while connecting): the peer cannot have acted on it.
  kNotSent,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric);

  // "context: <cause text>", keeping cause and its kind.
  static Error wrap(std::string_view context, Error cause);
  // "<before><cause text><after>", for messages whose cause sits inside the text.
  static Error wrapAround(std::string_view before, Error cause, std::string_view after);

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or nullptr for a leaf.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace norvo
