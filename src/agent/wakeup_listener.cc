#include "src/agent/wakeup_listener.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "src/agent/pending_json.h"
#include "src/common/error.h"
#include "src/common/fd.h"
#include "src/common/http_server.h"
#include "src/common/json_writer.h"

namespace norvo::agent {

namespace {

constexpr std::string_view kMethodNotAllowed = "method not allowed";

}  // namespace

WakeupListener::WakeupListener(std::string slot, int outFd)
    : slot_(std::move(slot)),
      outFd_(outFd),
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
                        .with(metrics::LabelValues{})) {}

Status WakeupListener::writeWakeupLine(const std::string& body) {
  std::string line;
  line.reserve(body.size() + 8);
  line += "WAKEUP ";
  line += body;
  line.push_back('\n');

  std::lock_guard<std::mutex> lock(outMu_);
  const char* next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(outFd_, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      // The reader is gone (SIGPIPE is ignored, so this is EPIPE rather than the end of the
      // process); the notification still waits in the pending list.
      std::string reason = systemErrorText(errno);
      if (!outputError_) outputError_ = reason;
      return fail(std::move(reason));
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

void WakeupListener::onOutputClosed(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(closedMu_);
  outputClosed_ = std::move(handler);
}

std::optional<std::string> WakeupListener::outputError() {
  std::lock_guard<std::mutex> lock(outMu_);
  return outputError_;
}

http::Response WakeupListener::handleWakeup(const http::Request& request) {
  if (request.method != "POST") return http::Response::plainError(405, kMethodNotAllowed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(request.body);
    pendingSize_ += request.body.size();
    pendingCount_.set(static_cast<double>(pending_.size()));
    pendingBytes_.set(static_cast<double>(pendingSize_));
  }
  notifications_.inc();
  receivedBytes_.inc(static_cast<double>(request.body.size()));
  // Written before the answer leaves, so a sender that got 200 knows the line is out.
  if (!writeWakeupLine(request.body)) {
    {
      std::lock_guard<std::mutex> lock(closedMu_);
      if (outputClosed_) outputClosed_();
    }
    return http::Response::plainError(503, "standard output closed");
  }
  return http::Response();
}

http::Response WakeupListener::handlePending(const http::Request& request) {
  if (request.method != "GET") return http::Response::plainError(405, kMethodNotAllowed);
  std::vector<std::string> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(pending_);
    pendingSize_ = 0;
    pendingCount_.set(0);
    pendingBytes_.set(0);
  }
  return http::Response::json(pendingJson(std::move(taken)));
}

http::Response WakeupListener::handleHealthz(const http::Request&) {
  if (slot_.empty()) return http::Response();
  JsonWriter identity;
  identity.beginObject().key("slot").string(slot_).key("status").string("ok").endObject();
  return http::Response::json(identity.take() + "\n");
}

http::Router WakeupListener::router() {
  http::Router router;
  router.handleBlocking("/wakeup", [this](const http::Request& r) { return handleWakeup(r); });
  router.handle("/pending", [this](const http::Request& r) { return handlePending(r); });
  router.handle("/healthz", [this](const http::Request& r) { return handleHealthz(r); });
  router.handle("/metrics", [this](const http::Request& r) { return handleMetrics(r); });
  return router;
}

}  // namespace norvo::agent
