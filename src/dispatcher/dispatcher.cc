/*
 * Keeps the slot table and the request queue under one mutex and serves the HTTP routes that read
 * and change them. Every change to a slot row goes through tableChanged under mu_, which refreshes
 * the recorder's gauges and outdates the cached /slots page; when a state file is set, a numbered
 * snapshot is then taken under mu_ and written after its release. Reads of the table try the lock
 * on the I/O thread and move to the pool when a dispatch holds it. A background thread, started
 * last in the constructor and joined in the destructor, drains the queue.
 */
#include "src/dispatcher/dispatcher.h"

#include <utility>

#include "src/common/http/http_client.h"
#include "src/common/json/json_writer.h"
#include "src/common/quote.h"
#include "src/dispatcher/status_page.h"
#include "src/protocol/slot_free.h"

namespace norvo::dispatcher {
namespace {

// Times every comment post and counts the failures, whatever the commenter behind it.
class measuredCommenter : public ForgejoCommenter {
 public:
  // The recorder is held by reference, so it must outlive this wrapper; the Dispatcher passes its
  // own recorder_, declared before commenter_.
  measuredCommenter(std::shared_ptr<ForgejoCommenter> inner, EventRecorder& recorder)
      : inner_(std::move(inner)), recorder_(recorder) {}

  Status PostComment(std::string_view repo, std::int64_t issue, std::string_view body) override {
    // The inner scope ends the timer when the post returns, so the duration covers the post alone
    // and not the failure count that follows.
    Status posted;
    {
      metrics::ScopedTimer timer(recorder_.commentPostDuration());
      posted = inner_->PostComment(repo, issue, body);
    }
    if (!posted) recorder_.countCommentFailure();
    return posted;
  }

 private:
  const std::shared_ptr<ForgejoCommenter> inner_;
  EventRecorder& recorder_;
};

}  // namespace

// Same as the full constructor with default options: no policy, no queue, no state file, and the
// default slot client.
Dispatcher::Dispatcher(std::string repo, std::string selfURL, std::string relayURL,
                       std::shared_ptr<ForgejoCommenter> commenter,
                       const std::vector<SlotConfig>& slots, Logger& logger)
    : Dispatcher(std::move(repo), std::move(selfURL), std::move(relayURL), std::move(commenter),
                 slots, DispatcherOptions{}, logger) {}

// Members are initialised in declaration order, not in the order written here, so recorder_ is
// built before commenter_ takes a reference to it.
Dispatcher::Dispatcher(std::string repo, std::string selfURL, std::string relayURL,
                       std::shared_ptr<ForgejoCommenter> commenter,
                       const std::vector<SlotConfig>& slots, DispatcherOptions options,
                       Logger& logger)
    : repo_(std::move(repo)),
      selfURL_(std::move(selfURL)),
      relayURL_(std::move(relayURL)),
      commenter_(std::make_shared<measuredCommenter>(std::move(commenter), recorder_)),
      page_(dispatcherStatusPage(options.forgejoURL)),
      slotSender_(options.slotSender != nullptr
                      ? std::move(options.slotSender)
                      : std::make_shared<const http::Client>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                kSlotClientTimeout),
                            // Slots are our own listeners: a kept connection saves a set-up
                            // on every dispatch and follow-up.
                            http::Client::Connections::kKeep)),
      logger_(logger),
      policy_(std::move(options.policy)),
      wakeupAllowFrom_(std::move(options.wakeupAllowFrom)),
      queueLimit_(options.queueLimit),
      queueRetry_(options.queueRetry),
      stateWriter_(options.stateFile.empty()
                       ? nullptr
                       : std::make_unique<StateWriter>(std::move(options.stateFile))) {
  for (const SlotConfig& config : slots) {
    // A later slot of the same name replaces the earlier one.
    slots_[config.Name] = std::make_unique<slotState>(slotState{.Config = config,
                                                                .Status = SlotStatus::kFree,
                                                                .AssignedIssue = 0,
                                                                .AssignedRepo = {},
                                                                .AssignedAt = kZeroTime});
  }
  // Runs before the drain thread exists and without mu_, since no other thread can reach the table
  // yet.
  if (options.restored) restore(*options.restored);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // tableChanged requires mu_; this call publishes the initial slot and queue figures to the
    // recorder.
    tableChanged();
  }
  if (queueLimit_ > 0) {
    // A queue restored non-empty counts as a pending kick, so it is drained at once instead of
    // after the first retry period.
    drainRequested_ = !queue_.empty();
    drainWorker_ = std::thread([this] { drainLoop(); });
  }
}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so the worker cannot check stopping_ and then miss the notification that
    // follows.
    stopping_ = true;
  }
  drainCv_.notify_all();
  // Joined here, before any member is destroyed, because the worker uses the table, the queue and
  // the slot client.
  if (drainWorker_.joinable()) drainWorker_.join();
}

void Dispatcher::restore(const savedState& state) {
  // Each saved row overwrites the status and assignment of the configured row of the same name;
  // configured slots the file does not name stay free.
  for (const savedSlot& saved : state.Slots) {
    auto it = slots_.find(saved.Name);
    if (it == slots_.end()) {
      logger_.logf("dispatcher: state file names slot {}, which is not configured; dropping it",
                   saved.Name);
      continue;
    }
    slotState& slot = *it->second;
    slot.Status = saved.Status;
    slot.AssignedIssue = saved.AssignedIssue;
    slot.AssignedRepo = saved.AssignedRepo;
    slot.AssignedAt = saved.AssignedAt;
  }
  if (queueLimit_ == 0) {
    if (!state.Queue.empty()) {
      logger_.logf("dispatcher: state file holds {} queued requests but --queue is off; "
                   "dropping them",
                   state.Queue.size());
    }
    return;
  }
  // Queued requests are taken over in their saved order, oldest first.
  queue_.assign(state.Queue.begin(), state.Queue.end());
}

std::optional<Dispatcher::stateSnapshot> Dispatcher::snapshotLocked() {
  // Without a state file nothing is encoded and generation_ does not advance.
  if (stateWriter_ == nullptr) return std::nullopt;
  savedState state;
  for (const auto& [name, slot] : slots_) {
    state.Slots.push_back(savedSlot{.Name = name,
                                    .Status = slot->Status,
                                    .AssignedIssue = slot->AssignedIssue,
                                    .AssignedRepo = slot->AssignedRepo,
                                    .AssignedAt = slot->AssignedAt});
  }
  state.Queue.assign(queue_.begin(), queue_.end());
  // The generation is taken under the same hold of mu_ as the encoding, so a higher number always
  // carries a later table and queue.
  return stateSnapshot{.generation = ++generation_, .text = encodeState(state)};
}

void Dispatcher::persist(const std::optional<stateSnapshot>& snapshot) {
  // A failed write is only logged; the change it records has already been made and the request
  // still succeeds.
  if (!snapshot || stateWriter_ == nullptr) return;
  if (Status s = stateWriter_->write(snapshot->generation, snapshot->text); !s) {
    logger_.logf("dispatcher: writing state file: {}", s.error().text());
  }
}

void Dispatcher::tableChanged() {
  ++tableVersion_;
  // Busy rows are counted by a full scan of the table on every change.
  std::size_t busy = 0;
  for (const auto& [name, slot] : slots_) {
    if (slot->Status == SlotStatus::kBusy) ++busy;
  }
  recorder_.setSlotCounts(slots_.size(), busy);
  recorder_.setQueueLength(queue_.size());
}

http::Response Dispatcher::HandleSlotFree(const http::Request& request) {
  if (request.method != "POST") {
    return http::Response::plainError(405, "method not allowed");
  }
  std::string name = protocol::decodeSlotFree(request.body).Slot;
  // A body that does not decode is expected to yield an empty Slot here, so it is answered 400 as
  // well.
  if (name.empty()) {
    return http::Response::plainError(400, "slot is required");
  }

  bool found = false;
  std::optional<stateSnapshot> changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = slots_.find(name); it != slots_.end()) {
      slotState& slot = *it->second;
      // Freeing a slot that is already free is still treated as a change: the version rises, a
      // snapshot is written and a drain is kicked.
      slot.Status = SlotStatus::kFree;
      slot.AssignedIssue = 0;
      slot.AssignedRepo.clear();
      slot.AssignedAt = kZeroTime;
      found = true;
      tableChanged();
      changed = snapshotLocked();
      // The queue is drained off this request, which is answered at once.
      kickDrainLocked();
    }
  }
  // An unknown slot changes nothing, so no snapshot is written.
  if (!found) {
    return http::Response::plainError(404, "unknown slot");
  }
  persist(changed);
  logger_.logf("dispatcher: slot {} marked free", name);
  return http::Response{};
}

http::Response Dispatcher::HandleSlots(const http::Request& request) {
  // The lock is passed deferred so the method is checked before mu_ is taken.
  return HandleSlots(request, std::unique_lock<std::mutex>(mu_, std::defer_lock));
}

http::Response Dispatcher::HandleSlots(const http::Request& request,
                                       std::unique_lock<std::mutex> lock) {
  if (request.method != "GET") {
    return http::Response::plainError(405, "method not allowed");
  }
  if (!lock.owns_lock()) lock.lock();
  return http::Response::json(slotsPage(lock));
}

std::string Dispatcher::slotsPage(std::unique_lock<std::mutex>& lock) {
  // The shared_ptr is copied while mu_ is held, so a replacement of renderedSlots_ by another
  // thread cannot free the string being returned.
  if (renderedSlots_ != nullptr && renderedVersion_ == tableVersion_) {
    std::shared_ptr<const std::string> page = renderedSlots_;
    lock.unlock();
    return *page;
  }
  // Copy under the lock, encode after it, so a slow reader never holds mu_.
  std::vector<slotState> snapshot;
  snapshot.reserve(slots_.size());
  for (const auto& [name, slot] : slots_) {
    snapshot.push_back(*slot);
  }
  // The version is read with the copy; for example, if the table is at 5 here and a slot is freed
  // during the rendering, the table reaches 6 and the check below declines to store this page.
  const std::uint64_t version = tableVersion_;
  lock.unlock();

  // slots_ is a std::map, so the copy is already in byte-wise order of name.
  JsonWriter w;
  w.beginObject();
  for (const slotState& slot : snapshot) {
    w.key(slot.Config.Name).beginObject();
    w.key("Config").beginObject();
    w.key("Name").string(slot.Config.Name);
    w.key("URL").string(slot.Config.URL);
    w.endObject();
    w.key("status").string(slotStatusName(slot.Status));
    // An issue of 0 or an empty repository is left out, while assigned_at is written for every
    // row, free ones included.
    if (slot.AssignedIssue != 0) {
      w.key("assigned_issue").integer(slot.AssignedIssue);
    }
    if (!slot.AssignedRepo.empty()) {
      w.key("assigned_repo").string(slot.AssignedRepo);
    }
    w.key("assigned_at").string(formatRfc3339(slot.AssignedAt));
    w.endObject();
  }
  w.endObject();
  std::string page = w.take();
  page += '\n';
  // Kept only when the lock is free at once and the table unchanged meanwhile: this may run on
  // an I/O thread, which must never wait for a dispatch.
  std::unique_lock<std::mutex> relock(mu_, std::try_to_lock);
  // A page rendered from an older version is never stored over the cache, so a newer rendering is
  // not displaced.
  if (relock.owns_lock() && tableVersion_ == version) {
    renderedSlots_ = std::make_shared<const std::string>(page);
    renderedVersion_ = version;
  }
  return page;
}

http::Response Dispatcher::HandleQueue(const http::Request& request) {
  return HandleQueue(request, std::unique_lock<std::mutex>(mu_, std::defer_lock));
}

http::Response Dispatcher::HandleQueue(const http::Request& request,
                                       std::unique_lock<std::mutex> lock) {
  if (request.method != "GET") {
    return http::Response::plainError(405, "method not allowed");
  }
  std::vector<queuedRequest> copy;
  {
    // The queue is copied under mu_ and encoded after its release, as the slot table is.
    if (!lock.owns_lock()) lock.lock();
    copy.assign(queue_.begin(), queue_.end());
    lock.unlock();
  }
  JsonWriter w;
  w.beginArray();
  for (const queuedRequest& entry : copy) writeQueuedRequest(w, entry, QueuedTitle::kOmit);
  w.endArray();
  return http::Response::json(w.take() + "\n");
}

void Dispatcher::serveSnapshot(http::Request& request, const http::Responder& respond,
                               http::Response (Dispatcher::*read)(const http::Request&,
                                                                  std::unique_lock<std::mutex>)) {
  // Answering on the I/O thread takes the lock only if it is free at once; the owned lock is
  // handed to the reader, which releases it before encoding.
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (lock.owns_lock()) return respond((this->*read)(request, std::move(lock)));
  // The request is moved into the pool task, leaving the caller's request moved-from; the task
  // takes mu_ itself and may wait there for a dispatch.
  respond.block([this, read, request = std::move(request)] {
    return (this->*read)(request, std::unique_lock<std::mutex>(mu_, std::defer_lock));
  });
}

http::Router Dispatcher::Router() {
  http::Router router;
  // Event intake reads, parses and classifies on the I/O thread; an event that may dispatch,
  // stop a slot or call Forgejo is handled on the pool, the others are answered at once.
  router.handleAsync("/wakeup", [this](http::Request& r, http::Responder respond) {
    // A refused or malformed request carries its answer here and never reaches handleEvent.
    wakeupIntake intake = readWakeup(r);
    if (intake.answer) return respond(std::move(*intake.answer));
    if (!eventMayBlock(intake.event)) return respond(handleEvent(intake.event));
    // The decoded event goes to the pool; the request and its body stay here.
    respond.block([this, event = std::move(intake.event)] { return handleEvent(event); });
  });
  // Runs on the pool because HandleSlotFree takes mu_ unconditionally and would otherwise wait on
  // the I/O thread while a dispatch holds it.
  router.handleBlocking(std::string(protocol::kSlotFreePath),
                        [this](const http::Request& r) { return HandleSlotFree(r); });
  router.handleAsync("/slots", [this](http::Request& r, http::Responder respond) {
    serveSnapshot(r, respond, &Dispatcher::HandleSlots);
  });
  // Shows only that the process is serving; it does not look at the table, so it never waits
  // for the lock that dispatches hold across their slot calls.
  router.handle("/healthz", [](const http::Request&) { return http::Response{}; });
  // Without a queue, /queue is never registered.
  if (queueLimit_ > 0) {
    router.handleAsync("/queue", [this](http::Request& r, http::Responder respond) {
      serveSnapshot(r, respond, &Dispatcher::HandleQueue);
    });
  }
  router.handle("/", [this](const http::Request& r) { return HandleStatusPage(r); });
  router.handle("/events", [this](const http::Request& r) { return HandleEvents(r); });
  router.handle("/metrics", [this](const http::Request& r) { return HandleMetrics(r); });
  return router;
}

// These three read only the recorder or the page spec and never take mu_.
http::Response Dispatcher::HandleStatusPage(const http::Request& request) {
  return status::servePage(page_, request);
}

http::Response Dispatcher::HandleEvents(const http::Request& request) {
  return recorder_.handleEvents(request);
}

http::Response Dispatcher::HandleMetrics(const http::Request& request) {
  return recorder_.handleMetrics(request);
}

// Forwards to the constructor without options, so every option keeps its default.
std::unique_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL,
                                          std::string relayURL,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          const std::vector<SlotConfig>& slots, Logger& logger) {
  return std::make_unique<Dispatcher>(std::move(repo), std::move(selfURL), std::move(relayURL),
                                      std::move(commenter), slots, logger);
}

std::unique_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL,
                                          std::string relayURL,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          const std::vector<SlotConfig>& slots,
                                          DispatcherOptions options, Logger& logger) {
  return std::make_unique<Dispatcher>(std::move(repo), std::move(selfURL), std::move(relayURL),
                                      std::move(commenter), slots, std::move(options), logger);
}

}  // namespace norvo::dispatcher
