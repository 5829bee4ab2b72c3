// Pieces of the tests that run several `norvo relay run` processes on one PostgreSQL database:
// a relay process that can be killed and started again (on the host or in a network namespace),
// a target that records what reaches it and when, and a stream of signed webhooks.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/http/http_client.h"
#include "src/relay/webhook.h"
#include "tests/relay/forgejo_payloads.h"
#include "tests/support/binary_runner.h"
#include "tests/support/build_paths.h"
#include "tests/support/network_namespace.h"
#include "tests/support/stub_server.h"
#include "tests/support/tcp_forwarder.h"

namespace norvo::relay::test {

inline constexpr const char* kClusterSecret = "cluster-s3cret";

// `norvo relay run --db DB` on a port of its own, in a network namespace when given one. start()
// may be called again after kill(); the output of every run is kept for failure messages.
class RelayNode {
 public:
  RelayNode(std::string db, std::map<std::string, std::string> env = {},
            std::vector<std::string> extraArgs = {}, norvo::test::NetworkNamespace* ns = nullptr)
      : db_(std::move(db)),
        env_(std::move(env)),
        extraArgs_(std::move(extraArgs)),
        ns_(ns),
        port_(norvo::test::freeLoopbackPort()) {}
  ~RelayNode() { kill(); }

  bool start() {
    collect();
    process_ = std::make_unique<norvo::test::NorvoProcess>();
    std::vector<std::string> args = {"relay", "run", "--port", std::to_string(port_), "--db", db_};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    norvo::test::RunOptions options;
    options.env = env_;
    options.env["NORVO_WEBHOOK_SECRET"] = kClusterSecret;
    if (ns_ == nullptr) return process_->start(args, options);
    auto [program, all] = ns_->command(norvo::test::norvoBinary(), args);
    return process_->startProgram(program, all, options);
  }
  // Waits until /healthz answers 200.
  bool serving(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const http::Client client(std::chrono::seconds(2));
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (process_ == nullptr || !process_->running()) return false;
      Result<http::ClientResponse> r = client.send({"GET", url() + "/healthz", {}, ""});
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  void kill() {
    if (process_ == nullptr) return;
    process_->sendSignal(SIGKILL);
    process_->wait(std::chrono::seconds(10));
  }
  // SIGTERM; the exit status.
  std::optional<int> stop() {
    if (process_ == nullptr) return std::nullopt;
    process_->sendSignal(SIGTERM);
    return process_->wait(std::chrono::seconds(15));
  }

  std::string host() const { return ns_ == nullptr ? "127.0.0.1" : ns_->innerAddress(); }
  std::string url() const { return fmt::format("http://{}:{}", host(), port_); }
  norvo::test::TcpBackend backend() const { return {host(), port_}; }
  // Standard error of every run so far.
  std::string err() const { return earlier_ + (process_ == nullptr ? "" : process_->err()); }
  // The same without the line each webhook and delivery writes, for failure messages.
  std::string notableErr() const {
    std::string out;
    const std::string all = err();
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      end = end == std::string::npos ? all.size() : end + 1;
      const std::string_view line(all.data() + at, end - at);
      if (line.find("\" queued for ") == std::string_view::npos &&
          line.find("relay: delivered event ") == std::string_view::npos) {
        out += line;
      }
      at = end;
    }
    return out;
  }
  norvo::test::NorvoProcess& process() { return *process_; }

 private:
  void collect() {
    if (process_ == nullptr) return;
    earlier_ += process_->err();
    process_.reset();
  }

  const std::string db_;
  const std::map<std::string, std::string> env_;
  const std::vector<std::string> extraArgs_;
  norvo::test::NetworkNamespace* const ns_;
  const int port_;
  std::unique_ptr<norvo::test::NorvoProcess> process_;
  std::string earlier_;
};

// A target that answers every delivery at once and records, per path, which numbered webhook
// (the n of a "/claude n=N" comment) arrived when.
class RecordingTarget {
 public:
  struct Arrival {
    int n;
    std::chrono::steady_clock::time_point at;
  };
  RecordingTarget() {
    server_.setHandler([this](http::Request& request) {
      const std::size_t at = request.body.find("/claude n=");
      const int n = at == std::string::npos ? -1 : std::atoi(request.body.c_str() + at + 10);
      std::lock_guard lock(mu_);
      arrivals_[request.path].push_back({n, std::chrono::steady_clock::now()});
      return http::Response{status_.load(), {}, ""};
    });
  }
  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }
  void setStatus(int status) { status_ = status; }
  std::vector<Arrival> arrivals(const std::string& path) {
    std::lock_guard lock(mu_);
    return arrivals_[path];
  }

 private:
  std::atomic<int> status_{200};
  std::mutex mu_;
  std::map<std::string, std::vector<Arrival>> arrivals_;  // guarded by mu_
  StubServer server_;
};

inline std::string numberedPayload(int n) {
  return issueCommentPayload("created", "hollin/norvo", 144, fmt::format("/claude n={}", n));
}

// Sends one signed webhook; its status, or nullopt when no answer came.
inline std::optional<int> sendWebhook(const http::Client& client, const std::string& base, int n,
                                      const std::string& deliveryId) {
  const std::string payload = numberedPayload(n);
  Result<http::ClientResponse> r = client.send(
      {"POST", base + "/webhook",
       {{"Content-Type", "application/json"},
        {"X-Forgejo-Event", "issue_comment"},
        {"X-Forgejo-Delivery", deliveryId},
        {"X-Forgejo-Signature", signPayload(kClusterSecret, payload)}},
       payload});
  if (!r) return std::nullopt;
  return r->status;
}

inline Status registerTarget(const std::string& base, const std::string& url) {
  const http::Client client(std::chrono::seconds(10));
  Result<http::ClientResponse> r =
      client.send({"POST", base + "/register", {{"Content-Type", "application/json"}},
                   fmt::format(R"({{"repo":"hollin/norvo","url":"{}"}})", url)});
  if (!r) return fail(r.error());
  if (r->status != 200) return fail(fmt::format("register: {} {}", r->status, r->body));
  return {};
}

// Webhooks numbered 1, 2, ... sent one after another (each waits for its answer, as Forgejo's
// queue does for one hook) to base, until stopped; each answer waits at most the client's
// time-out. Which were answered 200 is recorded.
class WebhookStream {
 public:
  WebhookStream(std::string base, std::chrono::milliseconds interval,
                std::chrono::milliseconds answerTimeout = std::chrono::seconds(1))
      : base_(std::move(base)), interval_(interval), client_(answerTimeout) {
    thread_ = std::thread([this] {
      for (int n = 1; !stop_; ++n) {
        std::optional<int> status = sendWebhook(client_, base_, n, fmt::format("stream-{}", n));
        {
          std::lock_guard lock(mu_);
          sent_ = n;
          if (status == 200) answered_.push_back(n);
        }
        std::this_thread::sleep_for(interval_);
      }
    });
  }
  ~WebhookStream() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<int> answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  int sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  const std::string base_;
  const std::chrono::milliseconds interval_;
  const http::Client client_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> answered_;  // guarded by mu_
  int sent_ = 0;               // guarded by mu_
  std::thread thread_;
};

// What a target must have seen of a stream: every webhook answered 200 at least once, the first
// arrival of each in the order they were sent (a repeat after a relay died is allowed), and no
// silence longer than maxGap between the first arrival and that of the last webhook answered.
inline void expectDeliveredInOrder(const std::vector<RecordingTarget::Arrival>& arrivals,
                                   const std::vector<int>& answered,
                                   std::chrono::milliseconds maxGap, const std::string& what) {
  std::map<int, std::size_t> first;  // n -> index of its first arrival
  for (std::size_t i = 0; i < arrivals.size(); ++i) first.try_emplace(arrivals[i].n, i);
  std::vector<int> missing;
  for (int n : answered) {
    if (!first.contains(n)) missing.push_back(n);
  }
  EXPECT_TRUE(missing.empty()) << what << ": " << missing.size()
                               << " webhook(s) answered 200 never delivered, the first "
                               << missing.front();
  int highest = 0;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    if (first[arrivals[i].n] != i) continue;  // a repeat
    EXPECT_GT(arrivals[i].n, highest) << what << ": webhook " << arrivals[i].n
                                      << " first delivered after " << highest;
    highest = std::max(highest, arrivals[i].n);
  }
  if (answered.empty() || !first.contains(answered.back())) return;
  const std::size_t last = first[answered.back()];
  std::chrono::steady_clock::duration longest{};
  int after = 0;
  for (std::size_t i = 1; i <= last; ++i) {
    const auto gap = arrivals[i].at - arrivals[i - 1].at;
    if (gap > longest) {
      longest = gap;
      after = arrivals[i - 1].n;
    }
  }
  EXPECT_LE(longest, maxGap) << what << ": "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                             << " ms without a delivery after webhook " << after;
}

}  // namespace norvo::relay::test
