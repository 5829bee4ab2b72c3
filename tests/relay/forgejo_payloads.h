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

// An action run's end. action is "success", "failure" or "recover" (the twin Forgejo sends beside
// "success" when the run before had failed); empty means the run's status. A run a pull request
// started has the prettyref "#N".
inline std::string actionRunPayload(const std::string& repo, const std::string& prettyref,
                                    const std::string& status, const std::string& action = "") {
  return fmt::format(R"({{
  "action": "{3}",
  "run": {{
    "id": 3301,
    "title": "Build and test",
    "repository": {{
      "id": 12,
      "owner": {{
        "id": 2,
        "login": "hollin"
      }},
      "name": "norvo",
      "full_name": "{0}"
    }},
    "workflow_id": "ci.yml",
    "index_in_repo": 88,
    "trigger_user": {{
      "id": 7,
      "login": "dev1"
    }},
    "ScheduleID": 0,
    "prettyref": "{1}",
    "is_ref_deleted": false,
    "commit_sha": "0123456789abcdef0123456789abcdef01234567",
    "is_fork_pull_request": false,
    "need_approval": false,
    "approved_by": 0,
    "event": "{4}",
    "trigger_event": "{4}",
    "status": "{2}",
    "started": "2026-12-14T11:00:00Z",
    "stopped": "2026-12-14T11:04:00Z",
    "html_url": "https://forgejo.example.com/{0}/actions/runs/88"
  }},
  "prior_status": "running"
}})",
                     repo, prettyref, status, action.empty() ? status : action,
                     prettyref.starts_with('#') ? "pull_request" : "push");
}

// A submitted pull-request review (X-Forgejo-Event pull_request_approved, _rejected or _comment;
// reviewType is the matching X-Forgejo-Event-Type, which is also the review's "type"). The
// pull request was opened by dev1; the review is by reviewer1, the sender.
inline std::string reviewPayload(const std::string& reviewType, const std::string& repo,
                                 std::int64_t number, const std::string& content) {
  return fmt::format(R"({{
  "action": "reviewed",
  "number": {2},
  "pull_request": {{
    "id": 501,
    "url": "https://forgejo.example.com/{0}/pulls/{2}",
    "number": {2},
    "user": {{
      "id": 7,
      "login": "dev1",
      "full_name": "Dev One"
    }},
    "title": "Fix the flaky test",
    "body": "Closes #144",
    "labels": [],
    "milestone": null,
    "assignee": null,
    "assignees": null,
    "requested_reviewers": [],
    "state": "open",
    "draft": false,
    "is_locked": false,
    "comments": 2,
    "html_url": "https://forgejo.example.com/{0}/pulls/{2}",
    "mergeable": true,
    "merged": false,
    "merged_at": null,
    "merge_commit_sha": null,
    "merged_by": null,
    "base": {{
      "label": "main",
      "ref": "main",
      "sha": "89abcdef0123456789abcdef0123456789abcdef",
      "repo_id": 12
    }},
    "head": {{
      "label": "agent/norvo-slot-1",
      "ref": "agent/norvo-slot-1",
      "sha": "0123456789abcdef0123456789abcdef01234567",
      "repo_id": 12
    }},
    "created_at": "2026-12-14T10:00:00Z",
    "updated_at": "2026-12-14T11:00:00Z",
    "closed_at": null
  }},
  "requested_reviewer": {{
    "id": 9,
    "login": "reviewer1",
    "full_name": "Reviewer One"
  }},
  "repository": {{
    "id": 12,
    "owner": {{
      "id": 2,
      "login": "hollin"
    }},
    "name": "norvo",
    "full_name": "{0}",
    "private": true
  }},
  "sender": {{
    "id": 9,
    "login": "reviewer1",
    "full_name": "Reviewer One"
  }},
  "commit_id": "",
  "review": {{
    "type": "{1}",
    "content": "{3}"
  }}
}})",
                     repo, reviewType, number, content);
}

// An "issues" event (X-Forgejo-Event issues): opened, closed, reopened, edited and so on. An
// issue closed by a merged pull request's "Closes #N" carries the merge commit in commit_id.
inline std::string issuesPayload(const std::string& action, const std::string& repo,
                                 std::int64_t number, const std::string& commitId = "") {
  return fmt::format(R"({{
  "action": "{0}",
  "number": {2},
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
    "labels": [],
    "milestone": null,
    "assignee": null,
    "assignees": null,
    "state": "{3}",
    "is_locked": false,
    "comments": 4,
    "created_at": "2026-12-14T09:00:00Z",
    "updated_at": "2026-12-14T11:30:00Z",
    "closed_at": {4},
    "due_date": null,
    "pull_request": null,
    "repository": {{
      "id": 12,
      "name": "norvo",
      "owner": "hollin",
      "full_name": "{1}"
    }},
    "pin_order": 0
  }},
  "repository": {{
    "id": 12,
    "owner": {{
      "id": 2,
      "login": "hollin"
    }},
    "name": "norvo",
    "full_name": "{1}",
    "private": true
  }},
  "sender": {{
    "id": 7,
    "login": "dev1"
  }},
  "commit_id": "{5}"
}})",
                     action, repo, number, action == "closed" ? "closed" : "open",
                     action == "closed" ? "\"2026-12-14T11:30:00Z\"" : "null", commitId);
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
