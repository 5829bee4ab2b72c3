// A stand-in Forgejo for tests of the `ci` commands: a recording stub server behind a TLS front
// with a throwaway CA, and a runner for the built binary that points --host at it and trusts
// that CA through SSL_CERT_FILE. Answers are built in the shapes the real API uses.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/json_writer.h"
#include "tests/support/binary_runner.h"
#include "tests/support/stub_server.h"
#include "tests/support/tls_front.h"

namespace norvo::test {

inline constexpr const char* kToken = "s3cr3t-token-value";

// One run as GET /repos/{owner}/{repo}/actions/runs lists it.
inline std::string runJson(std::int64_t id, std::int64_t index, std::string_view prettyref,
                           std::string_view status, std::string_view event,
                           std::string_view title) {
  return fmt::format(
      R"({{"id":{},"title":{},"repository_id":7,"owner_id":3,"workflow_id":"ci.yml",)"
      R"("index_in_repo":{},"trigger_user_id":1,"schedule_id":0,"ref":"refs/heads/main",)"
      R"("commit_sha":"6f1d2c0","is_fork_pull_request":false,"need_approval":false,)"
      R"("approved_by":0,"event":{},"event_payload":"{{}}","trigger_event":{},"status":{},)"
      R"("version":1,"started":"2024-05-01T12:00:00Z","stopped":"2024-05-01T12:03:10Z",)"
      R"("created":"2024-05-01T11:59:58Z","updated":"2024-05-01T12:03:10Z",)"
      R"("html_url":"https://forgejo.example.com/hollin/norvo/actions/runs/{}",)"
      R"("prettyref":{},"trigger_user":{{"id":1,"login":"dev"}}}})",
      id, jsonString(title), index, jsonString(event), jsonString(event), jsonString(status), index,
      jsonString(prettyref));
}

inline std::string runList(const std::vector<std::string>& runs) {
  std::string items;
  for (const std::string& run : runs) items += (items.empty() ? "" : ",") + run;
  return fmt::format(R"({{"workflow_runs":[{}],"total_count":{}}})", items, runs.size());
}

// One task as GET /repos/{owner}/{repo}/actions/tasks lists it.
inline std::string taskJson(std::int64_t id, std::string_view name, std::int64_t runNumber,
                            std::string_view status) {
  return fmt::format(
      R"({{"id":{},"name":{},"head_branch":"main","head_sha":"6f1d2c0","run_number":{},)"
      R"("event":"push","display_title":"Fix the build","status":{},"workflow_id":"ci.yml",)"
      R"("url":"https://forgejo.example.com/hollin/norvo/actions/runs/{}/jobs/0",)"
      R"("created_at":"2024-05-01T11:59:58Z","updated_at":"2024-05-01T12:03:10Z",)"
      R"("run_started_at":"2024-05-01T12:00:00Z"}})",
      id, jsonString(name), runNumber, jsonString(status), runNumber);
}

// One stand-in per test program, shared by its tests (the TLS front takes a while to start);
// fresh() hands it out with no routes and no recorded requests.
class ForgeStandIn {
 public:
  static ForgeStandIn& fresh() {
    static ForgeStandIn instance;
    instance.reset();
    return instance;
  }
  ~ForgeStandIn() {
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  ForgeStandIn(const ForgeStandIn&) = delete;
  ForgeStandIn& operator=(const ForgeStandIn&) = delete;

  // The answer for one exact path (the target without its query); other paths get 404.
  void handle(std::string path, http::Handler handler) {
    std::lock_guard lock(mu_);
    routes_[std::move(path)] = std::move(handler);
  }
  void respond(std::string path, int status, std::string body) {
    handle(std::move(path), [status, body](const http::Request&) {
      http::Response response;
      response.status = status;
      response.headers = {{"Content-Type", "application/json;charset=utf-8"}};
      response.body = body;
      return response;
    });
  }
  // The answer for every path without a route of its own.
  void setResponse(int status, std::string body) { respond("", status, std::move(body)); }

  StubServer& server() { return server_; }
  // The throwaway CA that signed the front's certificate.
  std::string caFile() const { return front_ ? front_->caFile() : ""; }
  std::string host() const { return fmt::format("127.0.0.1:{}", front_ ? front_->port() : 0); }

  // Runs `norvo <args> --host <stand-in>` with the token in FORGEJO_TOKEN, an empty HOME and no
  // proxies. env entries override or add variables.
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.push_back("--host");
    args.push_back(host());
    RunOptions options;
    options.env = {{"FORGEJO_TOKEN", kToken},
                   {"HOME", home_},
                   {"SSL_CERT_FILE", front_ ? front_->caFile() : ""}};
    for (auto& [name, value] : env) options.env[name] = value;
    options.unsetEnv = {"SSL_CERT_DIR", "http_proxy", "https_proxy", "HTTP_PROXY",
                        "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
    RunResult result = runNorvo(std::move(args), options);
    // The token must never surface in anything the program prints.
    EXPECT_EQ(result.out.find(kToken), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(kToken), std::string::npos) << result.err;
    return result;
  }

  // The targets (path and query) of the requests received so far.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const http::Request& request : server_.requests()) out.push_back(request.target);
    return out;
  }

 private:
  ForgeStandIn() {
    server_.setHandler([this](http::Request& request) { return route(request); });
    auto front = TlsFront::start(server_.port());
    if (!front) {
      ADD_FAILURE() << "TLS front: " << front.error().text();
    } else {
      front_ = std::move(*front);
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "norvo-home-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
  }

  void reset() {
    {
      std::lock_guard lock(mu_);
      routes_.clear();
    }
    server_.clearRequests();
  }

  http::Response route(http::Request& request) {
    http::Handler handler;
    {
      std::lock_guard lock(mu_);
      auto found = routes_.find(request.path);
      if (found == routes_.end()) found = routes_.find("");
      if (found == routes_.end()) {
        return http::Response::plainError(404, "404 page not found");
      }
      handler = found->second;
    }
    return handler(request);
  }

  std::mutex mu_;
  std::map<std::string, http::Handler> routes_;  // guarded by mu_; "" is the fallback
  StubServer server_;
  std::unique_ptr<TlsFront> front_;
  std::string home_;
};

// The last line a failing command writes to standard error is its error text alone.
inline std::string lastErrorLine(const std::string& err) {
  std::string text = err;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

}  // namespace norvo::test
