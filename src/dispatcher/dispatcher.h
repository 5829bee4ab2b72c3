// The dispatcher: the slot table and the HTTP handlers that act on it.
//
// One Dispatcher per `dispatcher run` process. It owns the slot table and guards it with its one
// mutex mu. The handlers run concurrently on the HTTP server's threads. Slot assignment holds mu
// across its calls to slots on purpose (see dispatchIssue), so that two events for one issue can
// never take two slots; comments are posted only after mu is released. The status page, /events
// and /metrics read the Dispatcher's EventRecorder, never the table under mu, so they answer at
// once even while a dispatch holds mu.
#pragma once

#include <chrono>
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
#include "src/common/status_page.h"
#include "src/dispatcher/comment_poster.h"
#include "src/dispatcher/event_recorder.h"

namespace norvo::dispatcher {

// The dispatcher reads at most this much of a forge event body.
inline constexpr std::size_t kMaxEventBytes = 64 * 1024;

// Overall time-out of every call to a slot (identity check, dispatch and stop messages).
inline constexpr std::chrono::seconds kSlotClientTimeout{5};

struct SlotConfig {
  std::string Name;
  std::string URL;  // base URL of the slot's wakeup listener, as written on the command line
};

// Splits each "name=URL" at its first "=". Fails with `invalid --slot "<value>": expected
// name=URL` on the first value without "=" or with an empty name or URL.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);

struct wakeupEvent;  // event_intake.h

class Dispatcher {
 public:
  Dispatcher(std::string repo, std::string selfURL, std::string relayURL,
             std::shared_ptr<ForgejoCommenter> commenter, const std::vector<SlotConfig>& slots,
             Logger& logger, std::string forgejoURL = {});

  http::Response HandleSlotFree(const http::Request& request);
  http::Response HandleSlots(const http::Request& request);
  http::Response HandleWakeup(const http::Request& request);
  // GET /: the status page; GET /events: the recent events; GET /metrics: Prometheus metrics.
  http::Response HandleStatusPage(const http::Request& request);
  http::Response HandleEvents(const http::Request& request);
  http::Response HandleMetrics(const http::Request& request);
  // "/wakeup", "/slot/free", "/slots" and the health handler "/healthz", in that order, then
  // "/", "/events" and "/metrics".
  http::Router Router();

 private:
  // One row of the slot table. Config is fixed at construction and may be read without mu_;
  // every other field is guarded by mu_.
  struct slotState {
    const SlotConfig Config;
    std::string Status;  // "free" or "busy"
    std::int64_t AssignedIssue = 0;
    std::string AssignedRepo;
    WallTime AssignedAt = kZeroTime;
  };

  // Assignment and stop (assignment.cc).
  //
  // Hands the issue to its sticky slot, else to the first free slot that passes the identity
  // check and accepts the dispatch message, then acknowledges with a comment. The whole
  // selection runs under one hold of mu_; the comment and its log lines come after the release.
  void dispatchIssue(const wakeupEvent& event, std::string_view intent);
  // Sends a stop message to the busy slot of repo/issue (if any) and marks it free, holding mu_
  // across the one message. Posts no comment.
  void stopSlotForIssue(std::string_view repo, std::int64_t issue);
  // GET <URL>/healthz: fails unless 200 and, when the answer names a slot, the row's own name.
  // Reads only slot.Config; the caller holds mu_ (to keep the selection atomic).
  Status verifySlotIdentity(const slotState& slot) const;
  // POST body to <URL>/wakeup; fails unless the status is below 300.
  Status postToSlot(const slotState& slot, std::string_view body) const;
  // client_.send, timed and counted as a call ("healthz" or "wakeup") to a slot.
  Result<http::ClientResponse> timedSend(const http::ClientRequest& request,
                                         std::string_view call) const;

  // Forge event intake (event_intake.cc).
  void handleIssueComment(const wakeupEvent& event);
  void handlePullRequestClosed(const wakeupEvent& event);

  // Hands the table's figures to the recorder's gauges. The caller holds mu_.
  void tableChanged();

  // Thread-safe on its own: the recent events and the metrics. Declared first, since the
  // commenter below reports into it.
  mutable EventRecorder recorder_;

  // Constant after construction.
  const std::string repo_;      // stored only: events for any repository are handled
  const std::string selfURL_;   // sent to slots as dispatcher_url
  const std::string relayURL_;  // stored only
  const std::shared_ptr<ForgejoCommenter> commenter_;  // the given one, timed and counted
  const status::PageSpec page_;
  const http::Client client_;  // 5-second time-out; every call to a slot
  Logger& logger_;

  std::mutex mu_;  // guards slots_: the iteration and every slotState field except Config
  // Keyed by slot name; the set of names is fixed at construction.
  std::map<std::string, std::unique_ptr<slotState>> slots_;
};

std::unique_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL,
                                          std::string relayURL,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          const std::vector<SlotConfig>& slots,
                                          Logger& logger = Logger::standard(),
                                          std::string forgejoURL = {});

}  // namespace norvo::dispatcher
