// The dispatcher: the slot table and the HTTP handlers that act on it.
//
// One Dispatcher per `dispatcher run` process. It owns the slot table and guards it with its one
// mutex mu. The handlers run concurrently on the HTTP server's threads. Slot assignment holds mu
// across its calls to slots on purpose (see dispatchIssue), so that two events for one issue can
// never take two slots; comments are posted only after mu is released. The status page, /events
// and /metrics read the Dispatcher's EventRecorder, never the table under mu, so they answer at
// once even while a dispatch holds mu.
//
// Opt-in behaviour (DispatcherOptions), all off by default:
// - a trigger policy decides whose "/claude" comments act; it is asked before mu is taken;
// - /wakeup may be limited to source networks;
// - a queue holds new requests while every slot is busy. It lives under mu beside the table, so
//   an issue is either held by one busy slot or queued once, never both. A background worker,
//   owned by the Dispatcher and stopped by its destructor, drains the queue when a slot is freed
//   (so the request that freed it is answered at once) and retries periodically;
// - a state file receives the table and the queue after every change, before the request that
//   made the change is answered; snapshots are numbered under mu so an older one never replaces
//   a newer one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/common/error.h"
#include "src/common/http/http_sender.h"
#include "src/common/http/http_types.h"
#include "src/common/log/logger.h"
#include "src/common/monitor/status_page.h"
#include "src/common/net/ip.h"
#include "src/common/time_format.h"
#include "src/dispatcher/event_intake.h"
#include "src/dispatcher/event_recorder.h"
#include "src/dispatcher/state_file.h"
#include "src/dispatcher/trigger_policy.h"
#include "src/forgejo/comment_poster.h"
#include "src/protocol/forge_event.h"

namespace norvo::dispatcher {

// The comment poster's interface lives beside its Forgejo implementation; the dispatcher only
// holds one.
using forgejo::ForgejoCommenter;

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

using protocol::wakeupEvent;

// The opt-in behaviour of `dispatcher run`; the defaults change nothing.
struct DispatcherOptions {
  std::shared_ptr<TriggerPolicy> policy;   // nullptr: every "/claude" comment acts
  std::vector<IpNetwork> wakeupAllowFrom;  // empty: any peer may post to /wakeup
  std::size_t queueLimit = 0;              // 0: no queue
  std::chrono::milliseconds queueRetry = std::chrono::seconds(30);
  std::string stateFile;               // empty: the state lives in memory only
  std::optional<savedState> restored;  // read from stateFile at start-up (loadStateFile)
  std::string forgejoURL;              // base of the status page's issue links; empty: no links
  // What every call to a slot goes through; nullptr: an HTTP client with kSlotClientTimeout.
  std::shared_ptr<const http::Sender> slotSender{};
};

class Dispatcher {
 public:
  Dispatcher(std::string repo, std::string selfURL, std::string relayURL,
             std::shared_ptr<ForgejoCommenter> commenter, const std::vector<SlotConfig>& slots,
             Logger& logger);
  // Restores options.restored into the table and queue: a slot named there keeps its row; a
  // name no longer configured is dropped with a log line, and so are queued requests when the
  // queue is off.
  Dispatcher(std::string repo, std::string selfURL, std::string relayURL,
             std::shared_ptr<ForgejoCommenter> commenter, const std::vector<SlotConfig>& slots,
             DispatcherOptions options, Logger& logger);
  // Stops the queue worker: a wait for the retry period ends at once, a drain in progress after
  // the slot call it is making.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  http::Response HandleSlotFree(const http::Request& request);
  http::Response HandleSlots(const http::Request& request);
  http::Response HandleWakeup(const http::Request& request);
  // GET /queue: the queue as a JSON array, oldest first (only routed with a queue).
  http::Response HandleQueue(const http::Request& request);
  // GET /: the status page; GET /events: the recent events; GET /metrics: Prometheus metrics.
  http::Response HandleStatusPage(const http::Request& request);
  http::Response HandleEvents(const http::Request& request);
  http::Response HandleMetrics(const http::Request& request);
  // "/wakeup", "/slot/free", "/slots" and the health handler "/healthz", in that order, then
  // "/", "/events" and "/metrics"; then "/queue" when the queue is on.
  http::Router Router();

 private:
  // One row of the slot table. Config is fixed at construction and may be read without mu_;
  // every other field is guarded by mu_.
  struct slotState {
    const SlotConfig Config;
    SlotStatus Status = SlotStatus::kFree;
    std::int64_t AssignedIssue = 0;
    std::string AssignedRepo;
    WallTime AssignedAt = kZeroTime;
  };

  // How a request ended. Each value is decided at one named place (assignment.cc), and the
  // requester's comment follows from it alone (acknowledge).
  enum class Assigned {
    kDispatched,   // a free slot took a new issue
    kFollowUp,     // the issue's busy slot took the message
    kQueued,       // every slot busy: joined the queue
    kStillQueued,  // a follow-up on a queued issue replaced its intent
    kNoSlot,       // no slot, and no room in the queue (or no queue, or the sticky slot failed)
  };
  struct assignment {
    Assigned outcome = Assigned::kNoSlot;
    std::string slot{};        // kDispatched, kFollowUp
    std::size_t position = 0;  // kQueued, kStillQueued: 1 for the head
    bool queueFull = false;    // kNoSlot because the queue had no room
  };
  enum class StopOutcome { kStopped, kUnqueued, kNothing };
  // A numbered encoding of the table and queue, taken under mu_ and written after it.
  struct stateSnapshot {
    std::uint64_t generation = 0;
    std::string text;
  };

  // Assignment and stop (assignment.cc).
  //
  // Hands the issue to its sticky slot, else (with a queue: when nothing waits) to the first
  // free slot that passes the identity check and accepts the dispatch message, else queues it,
  // then acknowledges with a comment. The whole selection runs under one hold of mu_; the
  // comment and its log lines come after the release.
  void dispatchIssue(const wakeupEvent& event, std::string_view intent);
  // Sends a stop message to the busy slot of repo/issue (if any) and marks it free, holding mu_
  // across the one message; or, with a queue, removes the issue's queued request. Posts no
  // comment.
  StopOutcome stopSlotForIssue(std::string_view repo, std::int64_t issue);
  // Tries the free slots in turn for a new issue and marks the first that accepts busy; nullptr
  // when none did. Requires mu_.
  slotState* tryFreeSlots(std::string_view message, std::string_view repo, std::int64_t issue);
  // Posts the requester's comment for an outcome, logging a failure.
  void acknowledge(const wakeupEvent& event, std::string_view intent,
                   const assignment& result);
  // Queue worker (assignment.cc): waits for a kick or the retry period, then drains.
  void drainLoop();
  // Dispatches queued requests from the head while a slot takes them.
  void drainQueue();
  // Asks the worker to drain soon. Requires mu_.
  void kickDrainLocked();
  // Requires mu_. nullopt without a state file.
  std::optional<stateSnapshot> snapshotLocked();
  // Writes a snapshot taken under mu_ (call without mu_); a failure is logged.
  void persist(const std::optional<stateSnapshot>& snapshot);
  void restore(const savedState& state);
  // GET <URL>/healthz: fails unless 200 and, when the answer names a slot, the row's own name.
  // Reads only slot.Config; the caller holds mu_ (to keep the selection atomic).
  Status verifySlotIdentity(const slotState& slot) const;
  // POST body to <URL>/wakeup; fails unless the status is below 300.
  Status postToSlot(const slotState& slot, std::string_view body) const;
  // slotSender_->send, timed and counted as a call ("healthz" or "wakeup") to a slot.
  Result<http::ClientResponse> timedSend(const http::ClientRequest& request,
                                         std::string_view call) const;
  // checkStatus on a slot's answer, counting a refusal as a failed call.
  Status checkSlotAnswer(const http::ClientResponse& response, std::string_view call,
                         const http::StatusCheck& check) const;

  // As HandleSlots and HandleQueue, with mu_ held by lock when it owns it (taken here otherwise).
  http::Response HandleSlots(const http::Request& request, std::unique_lock<std::mutex> lock);
  http::Response HandleQueue(const http::Request& request, std::unique_lock<std::mutex> lock);
  // Answers a read of the table on the I/O thread when mu_ is free; when a dispatch holds it,
  // the request waits for it on the pool.
  void serveSnapshot(http::Request& request, const http::Responder& respond,
                     http::Response (Dispatcher::*read)(const http::Request&,
                                                        std::unique_lock<std::mutex>));

  // Forge event intake (event_intake.cc).
  // A /wakeup request read and decoded: either the answer it gets at once (refused, malformed)
  // or its event.
  struct wakeupIntake {
    std::optional<http::Response> answer;
    wakeupEvent event;
  };
  wakeupIntake readWakeup(const http::Request& request) const;
  // Whether handling event may block: it may dispatch or stop a slot, or look up a permission.
  // Everything else is only recorded.
  static bool eventMayBlock(const wakeupEvent& event);
  // Acts on a decoded event and gives the answer.
  http::Response handleEvent(const wakeupEvent& event);
  void handleIssueComment(const wakeupEvent& event);
  void handlePullRequestClosed(const wakeupEvent& event);
  // A closed issue frees its slot like a closed pull request: the work has no reason left.
  void handleIssueClosed(const wakeupEvent& event);

  // Hands the table's figures to the recorder's gauges and outdates the rendered /slots page.
  // The caller holds mu_ and calls it after every change to a slot's row.
  void tableChanged();
  // The /slots body for the rows as they are; rendered from a copy taken under lock, which the
  // caller holds on entry and which is released before the rendering.
  std::string slotsPage(std::unique_lock<std::mutex>& lock);

  // Thread-safe on its own: the recent events and the metrics. Declared first, since the
  // commenter below reports into it.
  mutable EventRecorder recorder_;

  // Constant after construction.
  const std::string repo_;      // stored only: events for any repository are handled
  const std::string selfURL_;   // sent to slots as dispatcher_url
  const std::string relayURL_;  // stored only
  const std::shared_ptr<ForgejoCommenter> commenter_;  // the given one, timed and counted
  const status::PageSpec page_;
  const std::shared_ptr<const http::Sender> slotSender_;  // every call to a slot
  Logger& logger_;
  const std::shared_ptr<TriggerPolicy> policy_;  // nullptr: no rules
  const std::vector<IpNetwork> wakeupAllowFrom_;
  const std::size_t queueLimit_;  // 0: no queue
  const std::chrono::milliseconds queueRetry_;
  const std::unique_ptr<StateWriter> stateWriter_;  // nullptr: no state file

  // Guards slots_ (the iteration and every slotState field except Config), queue_,
  // generation_, the rendered table, drainRequested_ and stopping_. drainCv_ waits on it.
  std::mutex mu_;
  // Keyed by slot name; the set of names is fixed at construction.
  std::map<std::string, std::unique_ptr<slotState>> slots_;
  std::deque<queuedRequest> queue_;  // oldest first; at most one entry per repo and issue
  std::uint64_t generation_ = 0;     // number of the latest change to slots_ or queue_
  // The table is read far more often than it changes: its last rendering is kept until the next
  // change. tableVersion_ counts the changes; renderedSlots_ is the body for renderedVersion_.
  std::uint64_t tableVersion_ = 0;
  std::shared_ptr<const std::string> renderedSlots_;
  std::uint64_t renderedVersion_ = 0;
  bool drainRequested_ = false;
  bool stopping_ = false;
  std::condition_variable drainCv_;

  std::thread drainWorker_;  // runs drainLoop when the queue is on; last, so it starts last
};

std::unique_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL,
                                          std::string relayURL,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          const std::vector<SlotConfig>& slots,
                                          Logger& logger = Logger::standard());
std::unique_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL,
                                          std::string relayURL,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          const std::vector<SlotConfig>& slots,
                                          DispatcherOptions options, Logger& logger);

}  // namespace norvo::dispatcher
