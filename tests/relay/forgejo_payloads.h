// Webhook bodies shaped as Forgejo sends them: pretty-printed with a 2-space indent, with the
// members Forgejo puts into each event (trimmed of the ones the relay never reads).
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace norvo::relay::test {

inline std::string issueCommentPayload(const std::string& action, const std::string& repo,
                                       std::int64_t number, const std::string& body,
                                       bool onPullRequest = false) {
  return fmt::format(R"({{
  "action": "{0}",
  "issue": {{
    "id": 9001,
    "url": "https://forgejo.example.com/api/v1/repos/{1}/issues/{2}",
    "html_url": "https://forgejo.example.com/{1}/issues/{2}",
    "number": {2},
    "user": {{
      "id": 3,
      "login": "reporter"
    }},
    "title": "Flaky test in CI",
    "body": "It fails one run in five.",
    "state": "open",
    "pull_request": {3}
  }},
  "comment": {{
    "id": 4711,
    "html_url": "https://forgejo.example.com/{1}/issues/{2}#issuecomment-4711",
    "user": {{
      "id": 7,
      "login": "dev1",
      "full_name": "Dev One"
    }},
    "body": "{4}",
    "created_at": "2026-12-14T11:00:00Z"
  }},
  "repository": {{
    "id": 12,
    "owner": {{
      "id": 2,
      "login": "{5}"
    }},
    "name": "{6}",
    "full_name": "{1}",
    "private": true
  }},
  "sender": {{
    "id": 7,
    "login": "dev1"
  }},
  "is_pull": {7}
}})",
                     action, repo, number,
                     onPullRequest ? R"({ "merged": false, "merged_at": null })" : "null", body,
                     repo.substr(0, repo.find('/')), repo.substr(repo.find('/') + 1),
                     onPullRequest ? "true" : "false");
}

inline std::string pullRequestPayload(const std::string& action, const std::string& repo,
                                      std::int64_t number, bool merged) {
  return fmt::format(R"({{
  "action": "{0}",
  "number": {2},
  "pull_request": {{
    "id": 501,
    "number": {2},
    "user": {{
      "id": 7,
      "login": "dev1"
    }},
    "title": "Fix the flaky test",
    "state": "closed",
    "merged": {3},
    "merged_at": {4},
    "head": {{
      "label": "agent/norvo-slot-1",
      "ref": "agent/norvo-slot-1"
    }},
    "base": {{
      "label": "main",
      "ref": "main"
    }}
  }},
  "repository": {{
    "id": 12,
    "name": "norvo",
    "full_name": "{1}"
  }},
  "sender": {{
    "id": 7,
    "login": "dev1"
  }}
}})",
                     action, repo, number, merged ? "true" : "false",
                     merged ? "\"2026-12-14T11:30:00Z\"" : "null");
}

inline std::string actionRunPayload(const std::string& repo, const std::string& prettyref,
                                    const std::string& status) {
  return fmt::format(R"({{
  "action": "{2}",
  "prior_status": "running",
  "run": {{
    "id": 3301,
    "index_in_repo": 88,
    "title": "Build and test",
    "status": "{2}",
    "prettyref": "{1}",
    "event": "push",
    "commit_sha": "0123456789abcdef0123456789abcdef01234567",
    "html_url": "https://forgejo.example.com/{0}/actions/runs/88",
    "repository": {{
      "id": 12,
      "name": "norvo",
      "full_name": "{0}"
    }}
  }}
}})",
                     repo, prettyref, status);
}

inline std::string pushPayload(const std::string& repo) {
  return fmt::format(R"({{
  "ref": "refs/heads/main",
  "before": "0000000000000000000000000000000000000000",
  "after": "0123456789abcdef0123456789abcdef01234567",
  "repository": {{
    "id": 12,
    "full_name": "{0}"
  }},
  "sender": {{
    "id": 7,
    "login": "dev1"
  }}
}})",
                     repo);
}

}  // namespace norvo::relay::test
