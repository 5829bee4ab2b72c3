#include "src/agent/wakeup_listener.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/agent/pending_json.h"
#include "src/common/error.h"
#include "src/common/http/http_server.h"
#include "src/common/json/json_writer.h"
#include "src/common/os/after_round.h"
#include "src/common/os/fd.h"

namespace norvo::agent {

namespace {

constexpr std::string_view kMethodNotAllowed = "method not allowed";

// /healthz's answer: the slot's identity as JSON, or an empty 200 for a listener without a name.
http::Response healthzAnswer(const std::string& slot) {
  if (slot.empty()) return http::Response();
  JsonWriter identity;
  identity.beginObject().key("slot").string(slot).key("status").string("ok").endObject();
  return http::Response::json(identity.take() + "\n");
}

}  // namespace

// The writer thread and what it shares with the listener's handlers. It lives as long as either
// holds it, so a writer left blocked on a full output never reaches freed memory.
class WakeupListener::Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}

  // Starts the thread; self is this writer, kept alive by the thread until it ends.
  void start(std::shared_ptr<Writer> self) {
    thread_ = std::thread([self = std::move(self)] { self->run(); });
  }

  // Ends the thread: joined when it is not inside a write, else left to end on its own (a write
  // to a pipe nobody reads may never return). Queued lines are dropped; their requests are
  // answered 500 as their responders go.
  void stop() {
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      busy = writing_;
    }
    wake_.notify_all();
    if (busy) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  // self: this writer, held until the wake-up.
  void queue(std::shared_ptr<Body> body, http::Responder responder, std::shared_ptr<Writer> self) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(Job{std::move(body), std::move(responder)});
      wake = !wakeDue_;
      wakeDue_ = true;
    }
    // The writer is woken once the I/O thread has served its round, so it finds the round's
    // lines together and writes them in one go: one wake-up per round, not per request. A job
    // queued while a wake-up is due goes with that one, which clears the flag after the job.
    if (wake) afterRound(&Writer::wakeUp, this, std::move(self));
  }

  void onOutputClosed(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(closedMu_);
    outputClosed_ = std::move(handler);
  }

  std::optional<std::string> outputError() {
    std::lock_guard<std::mutex> lock(mu_);
    return outputError_;
  }

 private:
  struct Job {
    std::shared_ptr<Body> body;
    http::Responder responder;
  };
  // Lines written by one writev call at most: three buffers each.
  static constexpr std::size_t kMaxBatch = IOV_MAX / 3;

  static void wakeUp(void* writer) {
    auto* self = static_cast<Writer*>(writer);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->wakeDue_ = false;
    }
    self->wake_.notify_one();
  }

  void run() {
    std::vector<Job> batch;
    for (;;) {
      batch.clear();
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        while (!jobs_.empty() && batch.size() < kMaxBatch) {
          batch.push_back(std::move(jobs_.front()));
          jobs_.pop_front();
        }
        writing_ = true;
      }
      std::size_t done = 0;
      const Status written = writeLines(batch, done);
      for (const Job& job : batch) job.body->written.store(true, std::memory_order_release);
      if (!written) {
        std::lock_guard<std::mutex> lock(closedMu_);
        if (outputClosed_) outputClosed_();
      }
      // A sender that got 200 knows its line is out. The answers go together, so each I/O
      // thread is woken once for the batch.
      answers_.clear();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        answers_.emplace_back(std::move(batch[i].responder),
                              i < done ? http::Response()
                                       : http::Response::plainError(503, "standard output closed"));
      }
      batch.clear();
      http::Responder::answerAll(answers_);
      answers_.clear();
      std::lock_guard<std::mutex> lock(mu_);
      writing_ = false;
    }
  }

  // Writes "WAKEUP <body>\n" for each job, whole and in order; done is set to the number of
  // lines that are fully out, also when a write fails.
  Status writeLines(const std::vector<Job>& batch, std::size_t& done) {
    static constexpr char kPrefix[] = "WAKEUP ";
    static constexpr char kNewline[] = "\n";
    // Kept between batches, so a busy writer allocates nothing here.
    std::vector<iovec>& buffers = buffers_;
    buffers.clear();
    for (const Job& job : batch) {
      buffers.push_back({const_cast<char*>(kPrefix), sizeof kPrefix - 1});
      buffers.push_back({const_cast<char*>(job.body->text.data()), job.body->text.size()});
      buffers.push_back({const_cast<char*>(kNewline), 1});
    }
    std::size_t next = 0;  // the first buffer not yet fully written
    for (;;) {
      while (next < buffers.size() && buffers[next].iov_len == 0) ++next;
      done = next / 3;
      if (next == buffers.size()) return {};
      const ssize_t written =
          ::writev(fd_, &buffers[next], static_cast<int>(buffers.size() - next));
      if (written < 0) {
        if (errno == EINTR) continue;
        // The reader is gone (SIGPIPE is ignored, so this is EPIPE rather than the end of the
        // process); the notifications still wait in the pending list.
        std::string reason = systemErrorText(errno);
        std::lock_guard<std::mutex> lock(mu_);
        if (!outputError_) outputError_ = reason;
        return fail(std::move(reason));
      }
      auto left = static_cast<std::size_t>(written);
      while (left > 0) {
        const std::size_t step = std::min(left, buffers[next].iov_len);
        buffers[next].iov_base = static_cast<char*>(buffers[next].iov_base) + step;
        buffers[next].iov_len -= step;
        left -= step;
        if (buffers[next].iov_len == 0) ++next;
      }
    }
  }

  // Constant after construction.
  const int fd_;

  std::mutex mu_;  // guards jobs_, stopping_, writing_, wakeDue_ and outputError_
  std::condition_variable wake_;
  std::deque<Job> jobs_;  // lines waiting for the writer, oldest first
  bool stopping_ = false;
  bool writing_ = false;  // a batch is taken and not yet answered
  bool wakeDue_ = false;  // a wake-up of the writer is queued for the end of a round
  std::optional<std::string> outputError_;
  std::mutex closedMu_;  // guards outputClosed_, held while it runs
  std::function<void()> outputClosed_;
  std::thread thread_;  // touched only by start() and stop()
  std::vector<iovec> buffers_;  // touched only by the writer thread: the batch being written
  // Touched only by the writer thread: the batch's answers.
  std::vector<std::pair<http::Responder, http::Response>> answers_;
};

WakeupListener::WakeupListener(std::string slot, int outFd)
    : slot_(std::move(slot)),
      healthz_(healthzAnswer(slot_)),
      notifications_(metrics_
                         .counter("norvo_listener_notifications_total",
                                  "Notifications accepted on /wakeup.")
                         .with(metrics::LabelValues{})),
      receivedBytes_(metrics_
                         .counter("norvo_listener_received_bytes_total",
                                  "Bytes of notification bodies accepted on /wakeup.")
                         .with(metrics::LabelValues{})),
      pendingCount_(metrics_
                        .gauge("norvo_listener_pending_notifications",
                               "Notifications kept for the next GET /pending.")
                        .with(metrics::LabelValues{})),
      pendingBytes_(metrics_
                        .gauge("norvo_listener_pending_bytes",
                               "Bytes of the notifications kept for the next GET /pending.")
                        .with(metrics::LabelValues{})),
      writer_(std::make_shared<Writer>(outFd)) {
  writer_->start(writer_);
}

WakeupListener::~WakeupListener() { writer_->stop(); }

void WakeupListener::onOutputClosed(std::function<void()> handler) {
  writer_->onOutputClosed(std::move(handler));
}

std::optional<std::string> WakeupListener::outputError() { return writer_->outputError(); }

void WakeupListener::handleWakeup(http::Request& request, http::Responder responder) {
  if (request.method != "POST") {
    responder(http::Response::plainError(405, kMethodNotAllowed));
    return;
  }
  const std::size_t size = request.body.size();
  auto body = std::make_shared<Body>(std::move(request.body));
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(body);
    pendingSize_ += size;
    pendingCount_.set(static_cast<double>(pending_.size()));
    pendingBytes_.set(static_cast<double>(pendingSize_));
  }
  notifications_.inc();
  receivedBytes_.inc(static_cast<double>(size));
  writer_->queue(std::move(body), std::move(responder), writer_);
}

http::Response WakeupListener::handlePending(const http::Request& request) {
  if (request.method != "GET") return http::Response::plainError(405, kMethodNotAllowed);
  std::vector<std::shared_ptr<Body>> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(pending_);
    pendingSize_ = 0;
    pendingCount_.set(0);
    pendingBytes_.set(0);
  }
  std::vector<std::string> bodies;
  bodies.reserve(taken.size());
  for (std::shared_ptr<Body>& body : taken) {
    // A body whose line is out is read by nothing else and can be moved; one the writer may still
    // read is copied.
    if (body->written.load(std::memory_order_acquire)) {
      bodies.push_back(std::move(body->text));
    } else {
      bodies.push_back(body->text);
    }
    body.reset();
  }
  return http::Response::json(pendingJsonPieces(std::move(bodies)));
}

http::Response WakeupListener::handleHealthz(const http::Request&) const {
  // The answer never changes: a copy of the one built at construction.
  return healthz_;
}

http::Router WakeupListener::router() {
  http::Router router;
  router.handleAsync("/wakeup", [this](http::Request& r, http::Responder done) {
    handleWakeup(r, std::move(done));
  });
  router.handle("/pending", [this](const http::Request& r) { return handlePending(r); });
  router.handle("/healthz", [this](const http::Request& r) { return handleHealthz(r); });
  router.handle("/metrics", [this](const http::Request& r) { return handleMetrics(r); });
  return router;
}

}  // namespace norvo::agent
