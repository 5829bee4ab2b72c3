// Stand-ins for the dispatcher's tests: loopback servers playing the slots, a commenter that
// records its calls, a logger that keeps its lines, and a Dispatcher served on 127.0.0.1.
//
// Every stand-in is safe to query from the test thread while server threads record into it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/common/error.h"
#include "src/common/http/http_client.h"
#include "src/common/http/http_server.h"
#include "src/common/http/http_types.h"
#include "src/common/json/json_writer.h"
#include "src/common/log/logger.h"
#include "src/dispatcher/dispatcher.h"
#include "src/forgejo/comment_poster.h"
#include "tests/support/eventually.h"
#include "tests/support/stub_server.h"

namespace norvo::dispatcher::test {

using Lines = std::vector<std::string>;

// A slot's wakeup listener whose answers the test sets: /healthz and /wakeup statuses and bodies
// and an optional delay before each /wakeup answer.
class StandInSlot {
 public:
  explicit StandInSlot(std::string name) : healthzBody_("{\"slot\":\"" + name + "\"}") {
    server_.setHandler([this](const http::Request& r) { return answer(r); });
  }

  std::string url() const { return server_.url(); }

  void setHealthz(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    healthzStatus_ = status;
    healthzBody_ = std::move(body);
  }
  void setWakeup(int status, std::string body = "") {
    std::lock_guard<std::mutex> lock(mu_);
    wakeupStatus_ = status;
    wakeupBody_ = std::move(body);
  }
  void setWakeupDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mu_);
    wakeupDelay_ = delay;
  }

  // Bodies of the POSTs to /wakeup, in arrival order.
  std::vector<std::string> wakeups() const {
    std::vector<std::string> bodies;
    for (const http::Request& r : server_.requests()) {
      if (r.path == "/wakeup") bodies.push_back(r.body);
    }
    return bodies;
  }
  std::vector<http::Request> requests() const { return server_.requests(); }

 private:
  http::Response answer(const http::Request& r) {
    std::unique_lock<std::mutex> lock(mu_);
    http::Response response;
    if (r.path == "/healthz") {
      response.status = healthzStatus_;
      response.body = healthzBody_;
    } else if (r.path == "/wakeup") {
      response.status = wakeupStatus_;
      response.body = wakeupBody_;
      auto delay = wakeupDelay_;
      lock.unlock();
      std::this_thread::sleep_for(delay);
    } else {
      response.status = 404;
    }
    return response;
  }

  mutable std::mutex mu_;  // guards the answer settings below
  int healthzStatus_ = 200;
  std::string healthzBody_;
  int wakeupStatus_ = 200;
  std::string wakeupBody_;
  std::chrono::milliseconds wakeupDelay_{0};
  StubServer server_;  // last: its threads use the fields above
};

struct PostedComment {
  std::string repo;
  std::int64_t issue = 0;
  std::string body;
  bool operator==(const PostedComment&) const = default;
};

using Comments = std::vector<PostedComment>;

inline void PrintTo(const PostedComment& c, std::ostream* os) {
  *os << "{" << c.repo << " #" << c.issue << ": " << c.body << "}";
}

// A ForgejoCommenter that records each call and answers with a chosen error (none by default).
class RecordingCommenter : public ForgejoCommenter {
 public:
  Status PostComment(std::string_view repo, std::int64_t issue, std::string_view body) override {
    std::lock_guard<std::mutex> lock(mu_);
    comments_.push_back({std::string(repo), issue, std::string(body)});
    if (!failWith_.empty()) return fail(failWith_);
    return {};
  }
  void failWith(std::string message) {
    std::lock_guard<std::mutex> lock(mu_);
    failWith_ = std::move(message);
  }
  std::vector<PostedComment> comments() const {
    std::lock_guard<std::mutex> lock(mu_);
    return comments_;
  }

 private:
  mutable std::mutex mu_;  // guards both fields
  std::vector<PostedComment> comments_;
  std::string failWith_;
};

// Keeps the logger's lines without their "YYYY/MM/DD HH:MM:SS " stamp.
class LogCapture {
 public:
  LogCapture()
      : logger_([this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          std::string_view text = line.size() > 20 ? line.substr(20) : line;
          if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
          lines_.emplace_back(text);
        }) {}

  Logger& logger() { return logger_; }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  Logger logger_;
};

// A Dispatcher built by NewDispatcher and served through its Router on 127.0.0.1, as the
// service serves it.
class ServedDispatcher {
 public:
  static constexpr const char* kSelfURL = "http://192.168.1.20:18081";

  ServedDispatcher(const std::vector<SlotConfig>& slots,
                   std::shared_ptr<ForgejoCommenter> commenter, Logger& logger)
      : dispatcher_(NewDispatcher("hollin/norvo", kSelfURL, "https://relay.invalid",
                                  std::move(commenter), slots, logger)),
        router_(dispatcher_->Router()),
        server_(http::ServerOptions{.bodyLimit = kMaxEventBytes}) {
    server_.setHandler([this](const http::Request& r) { return router_.serve(r); });
  }
  // The same with opt-in behaviour.
  ServedDispatcher(const std::vector<SlotConfig>& slots,
                   std::shared_ptr<ForgejoCommenter> commenter, DispatcherOptions options,
                   Logger& logger)
      : dispatcher_(NewDispatcher("hollin/norvo", kSelfURL, "https://relay.invalid",
                                  std::move(commenter), slots, std::move(options), logger)),
        router_(dispatcher_->Router()),
        server_(http::ServerOptions{.bodyLimit = kMaxEventBytes}) {
    server_.setHandler([this](const http::Request& r) { return router_.serve(r); });
  }

  std::string url() const { return server_.url(); }

  http::ClientResponse send(std::string method, std::string path, std::string body = "") const {
    http::ClientRequest request{
        .method = std::move(method), .url = url() + path, .headers = {}, .body = std::move(body)};
    if (!request.body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    Result<http::ClientResponse> response = client_.send(request);
    EXPECT_TRUE(response.has_value()) << response.error().text();
    return response.value_or(http::ClientResponse{});
  }
  http::ClientResponse post(std::string path, std::string body) const {
    return send("POST", std::move(path), std::move(body));
  }
  std::string snapshot() const { return send("GET", "/slots").body; }

 private:
  std::unique_ptr<Dispatcher> dispatcher_;
  http::Router router_;
  StubServer server_;
  http::Client client_{std::chrono::seconds(60)};
};

// A forge event for an issue comment on hollin/norvo.
inline std::string commentEvent(std::int64_t issue, const std::string& comment,
                                const std::string& repo = "hollin/norvo",
                                const std::string& user = "dev1") {
  JsonWriter w;
  w.beginObject();
  w.key("event").string("issue_comment");
  w.key("repo").string(repo);
  w.key("issue").integer(issue);
  w.key("title").string("Flaky test in CI");
  if (!user.empty()) w.key("user").string(user);
  w.key("comment").string(comment);
  w.endObject();
  return w.take();
}

using norvo::test::eventually;

}  // namespace norvo::dispatcher::test
