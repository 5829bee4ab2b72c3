#include "src/agent/wakeup_listener.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "src/agent/agent_commands.h"
#include "src/relay/lan_ip.h"
#include "src/relay/relay_client.h"
#include "src/agent/slot_release.h"
#include "src/common/build_config.h"
#include "src/common/error.h"
#include "src/common/fd.h"
#include "src/common/http_server.h"
#include "src/common/json_compact.h"
#include "src/common/json_writer.h"
#include "src/common/process_setup.h"
#include "src/common/signals.h"

namespace norvo::agent {

using relay::lanIP;
using relay::agentRegistration;
using relay::registrationFromFlags;
using relay::addRelayFlags;
using relay::relayRegister;
using relay::relayDeregister;
namespace {

constexpr std::string_view kMethodNotAllowed = "method not allowed";
constexpr auto kShutdownDeadline = std::chrono::seconds(5);
constexpr std::size_t kMaxConnections = 8192;

// One JSON array of the bodies and a line feed. A body that is one JSON text goes in compacted;
// any other body (the empty one included) goes in as a JSON string of its bytes, so that no
// notification is lost and the answer stays one valid JSON array.
std::string pendingJson(const std::vector<std::string>& bodies) {
  std::string out = "[";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (Result<std::string> compact = compactJson(bodies[i])) {
      out += *compact;
    } else {
      appendJsonString(out, bodies[i]);
    }
  }
  out += "]\n";
  return out;
}

// Status lines go to standard error, each with one call so that lines from the signal task and
// the run function never mix.
void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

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
  return http::Response::json(pendingJson(taken));
}

http::Response WakeupListener::handleHealthz(const http::Request&) {
  if (slot_.empty()) return http::Response();
  JsonWriter identity;
  identity.beginObject().key("slot").string(slot_).key("status").string("ok").endObject();
  return http::Response::json(identity.take() + "\n");
}

http::Router WakeupListener::router() {
  http::Router router;
  router.handle("/wakeup", [this](const http::Request& r) { return handleWakeup(r); });
  router.handle("/pending", [this](const http::Request& r) { return handlePending(r); });
  router.handleNonBlocking("/healthz", [this](const http::Request& r) { return handleHealthz(r); });
  router.handleNonBlocking("/metrics", [this](const http::Request& r) { return handleMetrics(r); });
  return router;
}

namespace {

Status runWakeup(const cli::Invocation& flags) {
  const std::int64_t port = flags.integer("port");
  const std::string& slot = flags.string("slot");
  const std::string& dispatcherURL = flags.string("dispatcher-url");
  const std::string& relay = flags.string("relay");

  // A monitor that went away must not end the process by SIGPIPE: the command still has to
  // deregister and free the slot.
  ignoreBrokenPipes();
  raiseOpenFileLimit();

  if (flags.integer("issue") == 0 && flags.string("branch").empty()) {
    return fail("one of --issue or --branch is required");
  }
  std::string url = flags.string("url");
  if (url.empty()) {
    Result<std::string> ip = lanIP();
    if (!ip) return fail(Error::wrap("auto-detecting LAN IP", ip.error()));
    url = fmt::format("http://{}:{}/wakeup", *ip, port);
  }
  // The same record is sent to register and, at the end, to deregister.
  const agentRegistration record = registrationFromFlags(flags, url);
  if (Status registered = relayRegister(relay, record); !registered) {
    return fail(Error::wrap("registering with relay", registered.error()));
  }
  writeStderr(fmt::format("registered: relay={} repo={} url={}\n", relay, flags.string("repo"), url));

  // Handlers own the listener: one blocked on a full standard output may outlive this function,
  // which ends with the process.
  auto listener = std::make_shared<WakeupListener>(slot, STDOUT_FILENO);
  // A notification may take as long as it likes to arrive and be of any size: a lost wakeup
  // costs more than a slow or large one. Idle connections cost no thread, so the cap can be high
  // enough that idle clients never lock out the dispatcher's identity checks.
  http::ServerOptions options;
  options.bodyLimit = std::nullopt;
  options.headerTimeout = std::nullopt;
  options.maxConnections = connectionCapWithin(kMaxConnections);
  options.abandonHandlersOnDestroy = true;
  options.handlerState = listener;
  http::Server server(listener->router(), std::move(options));

  Result<std::unique_ptr<SignalQueue>> subscribed = SignalQueue::subscribe();
  if (!subscribed) return fail(subscribed.error());
  SignalQueue& signals = **subscribed;
  // The first signal or the first lost WAKEUP line starts the orderly end; later ones do nothing.
  std::once_flag stopOnce;
  std::atomic<bool> outputClosed = false;
  auto stop = [&server, &stopOnce, &outputClosed](bool byOutput) {
    std::call_once(stopOnce, [&] {
      outputClosed = byOutput;
      writeStderr("shutting down...\n");
      // Requests in flight may finish until the deadline; nothing waits for that here.
      server.beginShutdown(kShutdownDeadline);
    });
  };
  listener->onOutputClosed([&stop] { stop(true); });
  std::thread signalTask([&signals, &stop] {
    if (signals.wait()) stop(false);
  });
  // Whatever way this function ends, nothing that a late handler or the signal task may reach
  // goes before they are stopped.
  auto stopTasks = [&] {
    listener->onOutputClosed(nullptr);
    signals.cancel();
    signalTask.join();
  };

  writeStderr(fmt::format("wakeup listener ready on :{}\n", port));
  if (Status served = server.listenAndServe(fmt::format("0.0.0.0:{}", port)); !served) {
    // The registration stays at the relay and the dispatcher is not told: nothing was served.
    stopTasks();
    return served;
  }

  // Serving ended because of a signal or a lost WAKEUP line. Deregister and free the slot
  // without waiting for the drain; whatever is still in flight is cut off below.
  if (Status deregistered = relayDeregister(relay, record); !deregistered) {
    writeStderr(fmt::format("warning: deregister failed: {}\n", deregistered.error().text()));
  } else {
    writeStderr("deregistered\n");
  }
  if (!slot.empty() && !dispatcherURL.empty()) {
    if (Status notified = notifyDispatcherDone(dispatcherURL, slot); !notified) {
      writeStderr(fmt::format("warning: dispatcher notify failed: {}\n", notified.error().text()));
    } else {
      writeStderr(fmt::format("notified dispatcher: slot={} free\n", slot));
    }
  }
  stopTasks();
  server.close();
  if (outputClosed) {
    std::optional<std::string> cause = listener->outputError();
    return fail(Error::wrap("standard output closed", Error(cause.value_or("write failed"))));
  }
  return {};
}

}  // namespace

void addWakeupCommand(cli::Command& agent) {
  cli::Command command;
  command.use = "wakeup";
  command.shortText = "Start a local wakeup listener, register with the relay, and deregister on exit";
  command.longText =
      std::string(
          "Starts an HTTP server that prints a WAKEUP line to stdout for each incoming\n"
          "notification. Registers with the relay on startup and deregisters on clean exit\n"
          "(SIGINT/SIGTERM), tying the registration lifecycle to the process.\n"
          "\n"
          "Point the Monitor tool at this command's stdout to receive wakeup notifications\n"
          "in the active Claude Code session.\n"
          "\n"
          "Examples:\n"
          "  norvo agent wakeup --issue 144\n"
          "  norvo agent wakeup --branch feat/my-feature\n"
          "  norvo agent wakeup --branch feat/my-feature --relay ") +
      config::kRelayUrl;
  command.flags = {
      {"port", cli::FlagType::kInt, "19999", "local port for the wakeup listener"},
      {"slot", cli::FlagType::kString, "", "slot name to report to dispatcher on exit"},
      {"dispatcher-url", cli::FlagType::kString, "",
       "dispatcher base URL for slot-free notification on exit"},
  };
  command.run = runWakeup;
  addRelayFlags(command);
  agent.add(std::move(command));
}

}  // namespace norvo::agent
