// Slot release: telling the dispatcher that a slot has finished its work and is free again.
//
// notifyDispatcherDone sends the slot-free request, {"slot":"<name>"} posted to
// "<dispatcher base URL>/slot/free", once, with no time-out and no retry. It keeps no state and is
// safe to call from any thread.
#pragma once

#include <string_view>

#include "src/common/error.h"
#include "src/common/http/http_sender.h"

namespace norvo::agent {

inline constexpr std::string_view kDefaultDispatcherURL = "http://127.0.0.1:18081";

// Success for any status below 300. Fails with the HTTP client's own error when no answer
// arrives, or "HTTP <status>: <body>" with the answer body exactly as received (not trimmed).
Status notifyDispatcherDone(std::string_view dispatcherURL, std::string_view slot);
// The same through sender.
Status notifyDispatcherDone(const http::Sender& sender, std::string_view dispatcherURL,
                            std::string_view slot);

}  // namespace norvo::agent
