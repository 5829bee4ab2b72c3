/*
 * Builds errors whose text embeds a cause's text. wrap is wrapAround with "context: " in front.
 * The new error takes the cause's kind and holds the cause through a shared pointer, so copies
 * share one chain.
 */
#include "src/common/error.h"

#include <utility>

namespace norvo {

Error::Error(std::string message, ErrorKind kind) : text_(std::move(message)), kind_(kind) {}

Error Error::wrap(std::string_view context, Error cause) {
  return wrapAround(std::string(context) + ": ", std::move(cause), "");
}

Error Error::wrapAround(std::string_view before, Error cause, std::string_view after) {
  Error e(std::string(before) + cause.text() + std::string(after), cause.kind());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace norvo
