// A stand-in Forgejo for tests of the `ci` commands: a recording stub server behind a TLS front
// with a throwaway CA, and a runner for the built binary that points --host at it and trusts
// that CA through SSL_CERT_FILE. Answers are built in the shapes the real API uses.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/json/json_reader.h"
#include "src/common/json/json_writer.h"
#include "tests/support/binary_runner.h"
#include "tests/support/stub_server.h"
#include "tests/support/tls_front.h"

namespace norvo::test {

inline constexpr const char* kToken = "s3cr3t-token-value";

// A JSON text as Forgejo's API writes it here: pretty-printed with a 2-space indent.
inline std::string pretty(std::string_view compact) { return Json::parse(compact).dump(2); }

// One run as GET /repos/{owner}/{repo}/actions/runs lists it: Forgejo's ActionRun with the
// repository and the user who triggered it as nested objects (trimmed of members nobody reads
// here), and the triggering webhook's payload as a JSON text inside a string. A pull request's
// run reads "#<n>" as its prettyref.
inline std::string runJson(std::int64_t id, std::int64_t index, std::string_view prettyref,
                           std::string_view status, std::string_view event,
                           std::string_view title) {
  return fmt::format(
      R"({{"id":{0},"title":{1},)"
      R"("repository":{{"id":12,"owner":{{"id":2,"login":"hollin","full_name":"Hollin",)"
      R"("email":"","avatar_url":"https://forgejo.example.com/avatars/2","language":"",)"
      R"("is_admin":false,"restricted":false,"active":true,"visibility":"public"}},)"
      R"("name":"norvo","full_name":"hollin/norvo","description":"","empty":false,)"
      R"("private":true,"fork":false,"mirror":false,"size":5120,)"
      R"("html_url":"https://forgejo.example.com/hollin/norvo","default_branch":"main",)"
      R"("archived":false,"has_actions":true,"permissions":{{"admin":false,"push":true,)"
      R"("pull":true}}}},)"
      R"("workflow_id":"ci.yml","index_in_repo":{2},)"
      R"("trigger_user":{{"id":7,"login":"dev1","login_name":"","full_name":"Dev One",)"
      R"("email":"dev1@noreply.forgejo.example.com",)"
      R"("avatar_url":"https://forgejo.example.com/avatars/7","html_url":)"
      R"("https://forgejo.example.com/dev1","language":"en-US","is_admin":false,)"
      R"("last_login":"2024-05-01T11:00:00Z","created":"2023-01-09T08:00:00Z",)"
      R"("restricted":false,"active":true,"prohibit_login":false,"visibility":"public"}},)"
      R"("ScheduleID":0,"prettyref":{3},"is_ref_deleted":false,)"
      R"("commit_sha":"6f1d2c0b9e8a7d6c5b4a39281706f5e4d3c2b1a0","is_fork_pull_request":false,)"
      R"("need_approval":false,"approved_by":0,"event":{4},)"
      R"("event_payload":"{{\"ref\":\"refs/heads/main\",\"prettyref\":\"decoy\",\"id\":1}}",)"
      R"("trigger_event":{4},"status":{5},"started":"2024-05-01T12:00:00Z",)"
      R"("stopped":"2024-05-01T12:03:10Z","created":"2024-05-01T11:59:58Z",)"
      R"("updated":"2024-05-01T12:03:10Z","duration":190000000000,)"
      R"("html_url":"https://forgejo.example.com/hollin/norvo/actions/runs/{2}"}})",
      id, jsonString(title), index, jsonString(prettyref), jsonString(event), jsonString(status));
}

inline std::string runList(const std::vector<std::string>& runs) {
  std::string items;
  for (const std::string& run : runs) items += (items.empty() ? "" : ",") + run;
  return pretty(fmt::format(R"({{"workflow_runs":[{}],"total_count":{}}})", items, runs.size()));
}

// The query of a request, its names and values percent-decoded ("+" reads as a blank).
inline std::map<std::string, std::string> queryParams(const http::Request& request) {
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> params;
  std::size_t q = request.target.find('?');
  if (q == std::string::npos) return params;
  std::string_view query = std::string_view(request.target).substr(q + 1);
  while (!query.empty()) {
    std::string_view item = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), item.size() + 1));
    std::size_t eq = item.find('=');
    params[decode(item.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(item.substr(eq + 1));
  }
  return params;
}

// A repository's runs for the listing stand-in below.
struct StoredRun {
  std::int64_t id;
  std::int64_t index;
  std::string prettyref;  // a branch name, or "#<n>" for a pull request's run
  std::string status = "success";
  std::string title = "Fix the build";
  // The ref Forgejo stores for the run (never shown by the API): refs/pull/<n>/head for a pull
  // request's run, else refs/heads/<branch>.
  std::string ref() const {
    return prettyref.starts_with('#') ? "refs/pull/" + prettyref.substr(1) + "/head"
                                      : "refs/heads/" + prettyref;
  }
};

// How GET /repos/{owner}/{repo}/actions/runs answers on a real Forgejo. From v12 on it applies
// "limit" only together with "page": without a page every run comes back. v12 to v14 also ignore
// "ref" and list the runs in no particular order (in practice oldest first); v15 and later keep
// the runs of the ref and list them newest first. Both honour "run_number".
enum class RunsApi { kV12ToV14, kV15On };

inline http::Handler runsListing(std::vector<StoredRun> stored, RunsApi version) {
  return [stored, version](const http::Request& request) {
    std::map<std::string, std::string> query = queryParams(request);
    std::vector<StoredRun> runs;
    for (const StoredRun& run : stored) {
      if (query.contains("run_number") && query["run_number"] != "0" &&
          std::to_string(run.index) != query["run_number"]) {
        continue;
      }
      if (version == RunsApi::kV15On && query.contains("ref") && !query["ref"].empty() &&
          run.ref() != query["ref"]) {
        continue;
      }
      runs.push_back(run);
    }
    std::sort(runs.begin(), runs.end(), [version](const StoredRun& a, const StoredRun& b) {
      return version == RunsApi::kV15On ? a.id > b.id : a.id < b.id;
    });
    std::size_t total = runs.size();
    if (query.contains("page")) {
      std::size_t page = std::max(1, std::stoi(query["page"]));
      std::size_t limit = query.contains("limit") ? std::stoul(query["limit"]) : 30;
      std::size_t from = std::min(runs.size(), (page - 1) * limit);
      runs = std::vector<StoredRun>(runs.begin() + from,
                                    runs.begin() + std::min(runs.size(), from + limit));
    }
    std::string items;
    for (const StoredRun& run : runs) {
      items += (items.empty() ? "" : ",") +
               runJson(run.id, run.index, run.prettyref, run.status,
                       run.prettyref.starts_with('#') ? "pull_request" : "push", run.title);
    }
    http::Response response = http::Response::json(
        pretty(fmt::format(R"({{"workflow_runs":[{}],"total_count":{}}})", items, total)) + "\n");
    response.headers = {{"Content-Type", "application/json;charset=utf-8"}};
    return response;
  };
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
