// The dispatcher: the slot table and the HTTP handlers that act on it.
//
// One Dispatcher per `dispatcher run` process. It owns the slot table and guards it with its one
// mutex mu. The handlers run concurrently on the HTTP server's threads. Slot assignment holds mu
// across its calls to slots on purpose (see dispatchIssue), so that two events for one issue can
// never take two slots; comments are posted only after mu is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/common/http_client.h"
#include "src/common/http_types.h"
#include "src/common/logger.h"
#include "src/common/time_format.h"
#include "src/dispatcher/comment_poster.h"

namespace norvo::dispatcher {

// The dispatcher reads at most this much of a forge event body.
inline constexpr std::size_t kMaxEventBytes = 64 * 1024;

struct SlotConfig {
  std::string Name;
  std::string URL;  // base URL of the slot's wakeup listener, as written on the command line
};

// Splits each "name=URL" at its first "=". Fails with `invalid --slot "<value>": expected
// name=URL` on the first value without "=" or with an empty name or URL.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);

class Dispatcher {
 public:
  Dispatcher(std::string repo, std::string selfURL, std::string relayURL,
             std::shared_ptr<ForgejoCommenter> commenter, const std::vector<SlotConfig>& slots,
             Logger& logger);

  http::Response HandleSlotFree(const http::Request& request);
  http::Response HandleSlots(const http::Request& request);
  http::Response HandleWakeup(const http::Request& request);
  // "/wakeup", "/slot/free", "/slots" and the health handler "/healthz", in that order.
  http::Router Router();

 private:
  struct slotState;
  // (The assignment, stop and intake operations are declared in the implementation's own
  // private section; see dispatcher.cc and its neighbours.)
  friend class DispatcherOps;

  // Constant after construction.
  const std::string repo_;
  const std::string selfURL_;
  const std::string relayURL_;
  const std::shared_ptr<ForgejoCommenter> commenter_;
  const http::Client client_;  // 5-second time-out; every call to a slot
  Logger& logger_;

  std::mutex mu_;  // guards slots_: the iteration and every slotState field except Config
  std::map<std::string, std::unique_ptr<slotState>> slots_;
};

std::unique_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL,
                                          std::string relayURL,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          const std::vector<SlotConfig>& slots,
                                          Logger& logger = Logger::standard());

}  // namespace norvo::dispatcher
