// `agent wakeup`: registers the slot's wakeup listener with the relay, serves it until the first
// signal or until its standard output is gone, then deregisters and frees the slot.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "src/agent/agent_command.h"
#include "src/agent/slot_release.h"
#include "src/agent/wakeup_listener.h"
#include "src/common/build_config.h"
#include "src/common/http/http_server.h"
#include "src/common/net/lan_address.h"
#include "src/common/os/first_signal.h"
#include "src/common/os/process_setup.h"
#include "src/relay/relay_client.h"

namespace norvo::agent {

namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(5);
constexpr std::size_t kMaxConnections = 8192;

// Status lines go to the command's error stream, each whole under one lock, so that lines from
// the signal task and the run function never mix.
class StatusLines {
 public:
  explicit StatusLines(std::ostream& err) : err_(err) {}
  void write(std::string_view text) {
    std::lock_guard lock(mu_);
    err_ << text << std::flush;
  }

 private:
  std::mutex mu_;  // guards err_
  std::ostream& err_;
};

Status runWakeup(const cli::Invocation& flags) {
  const std::int64_t port = flags.integer("port");
  const std::string& slot = flags.string("slot");
  const std::string& dispatcherURL = flags.string("dispatcher-url");
  const std::string& relayURL = flags.string("relay");
  StatusLines lines(flags.err());
  auto say = [&lines](std::string_view text) { lines.write(text); };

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
  const relay::agentRegistration record = registrationFromFlags(flags, url);
  if (Status registered = relay::relayRegister(relayURL, record); !registered) {
    return fail(Error::wrap("registering with relay", registered.error()));
  }
  say(fmt::format("registered: relay={} repo={} url={}\n", relayURL, flags.string("repo"), url));

  // Handlers own the listener, and its writer thread owns what it shares with it: a writer
  // blocked on a full standard output may outlive this function, which ends with the process.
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

  // The first signal or the first lost WAKEUP line starts the orderly end; later ones do nothing.
  std::once_flag stopOnce;
  std::atomic<bool> outputClosed = false;
  auto stop = [&server, &stopOnce, &outputClosed, &say](bool byOutput) {
    std::call_once(stopOnce, [&] {
      outputClosed = byOutput;
      say("shutting down...\n");
      // Requests in flight may finish until the deadline; nothing waits for that here.
      server.beginShutdown(kShutdownDeadline);
    });
  };
  Result<std::unique_ptr<FirstSignal>> signal = FirstSignal::watch([&stop] { stop(false); });
  if (!signal) return fail(std::move(signal.error()));
  listener->onOutputClosed([&stop] { stop(true); });
  // Whatever way this function ends, nothing that a late handler or the signal task may reach
  // goes before they are stopped.
  auto stopTasks = [&] {
    listener->onOutputClosed(nullptr);
    (*signal)->stop();
  };

  say(fmt::format("wakeup listener ready on :{}\n", port));
  if (Status served = server.listenAndServe(fmt::format("0.0.0.0:{}", port)); !served) {
    // The registration stays at the relay and the dispatcher is not told: nothing was served.
    stopTasks();
    return served;
  }

  // Serving ended because of a signal or a lost WAKEUP line. Deregister and free the slot
  // without waiting for the drain; whatever is still in flight is cut off below.
  if (Status deregistered = relay::relayDeregister(relayURL, record); !deregistered) {
    say(fmt::format("warning: deregister failed: {}\n", deregistered.error().text()));
  } else {
    say("deregistered\n");
  }
  if (!slot.empty() && !dispatcherURL.empty()) {
    if (Status notified = notifyDispatcherDone(dispatcherURL, slot); !notified) {
      say(fmt::format("warning: dispatcher notify failed: {}\n", notified.error().text()));
    } else {
      say(fmt::format("notified dispatcher: slot={} free\n", slot));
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

cli::Command wakeupCommand() {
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
  return command;
}

}  // namespace norvo::agent
