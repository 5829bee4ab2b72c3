#!/usr/bin/env python3
"""A Forgejo issue_comment webhook body as Forgejo sends it: every member of its API structs
(issue, comment, repository, sender), pretty-printed with a 2-space indent, about 8 KiB.

  relay_payload.py [REPO] [ISSUE] [COMMENT]     prints the body, without a trailing line feed
"""
import json
import sys


def user(uid, login, full_name):
    return {
        "id": uid, "login": login, "login_name": "", "source_id": 0, "full_name": full_name,
        "email": f"{login}@noreply.forgejo.example.com",
        "avatar_url": f"https://forgejo.example.com/avatars/{uid:032x}",
        "html_url": f"https://forgejo.example.com/{login}", "language": "en-US",
        "is_admin": False, "last_login": "2026-12-14T09:12:44Z",
        "created": "2024-03-02T10:00:00Z", "restricted": False, "active": True,
        "prohibit_login": False, "location": "Hollin", "pronouns": "", "website": "",
        "description": "", "visibility": "public", "followers_count": 3,
        "following_count": 1, "starred_repos_count": 12, "username": login,
    }


def label(lid, name, color):
    return {"id": lid, "name": name, "exclusive": False, "is_archived": False, "color": color,
            "description": f"Issues about {name}",
            "url": f"https://forgejo.example.com/api/v1/repos/bench/norvo/labels/{lid}"}


def repository(full_name):
    owner, name = full_name.split("/", 1)
    base = f"https://forgejo.example.com/{full_name}"
    return {
        "id": 12, "owner": user(2, owner, owner.capitalize()), "name": name,
        "full_name": full_name, "description": "Agents that answer issue comments",
        "empty": False, "private": True, "fork": False, "template": False, "parent": None,
        "mirror": False, "size": 18234, "language": "C++",
        "languages_url": f"https://forgejo.example.com/api/v1/repos/{full_name}/languages",
        "html_url": base, "url": f"https://forgejo.example.com/api/v1/repos/{full_name}",
        "link": "", "ssh_url": f"ssh://git@forgejo.example.com:2222/{full_name}.git",
        "clone_url": f"{base}.git", "original_url": "", "website": "", "stars_count": 4,
        "forks_count": 0, "watchers_count": 5, "open_issues_count": 37, "open_pr_counter": 6,
        "release_counter": 3, "default_branch": "main", "archived": False,
        "created_at": "2024-03-02T10:04:11Z", "updated_at": "2026-12-14T10:58:02Z",
        "archived_at": "1970-01-01T00:00:00Z",
        "permissions": {"admin": False, "push": False, "pull": True},
        "has_issues": True,
        "internal_tracker": {"enable_time_tracker": True,
                             "allow_only_contributors_to_track_time": True,
                             "enable_issue_dependencies": True},
        "has_wiki": False, "wiki_branch": "main", "globally_editable_wiki": False,
        "has_pull_requests": True, "has_projects": False, "has_releases": True,
        "has_packages": False, "has_actions": True, "ignore_whitespace_conflicts": False,
        "allow_merge_commits": True, "allow_rebase": True, "allow_rebase_explicit": True,
        "allow_squash_merge": True, "allow_fast_forward_only_merge": True,
        "allow_rebase_update": True, "default_delete_branch_after_merge": False,
        "default_merge_style": "merge", "default_allow_maintainer_edit": False,
        "avatar_url": "", "internal": False, "mirror_interval": "", "object_format_name": "sha1",
        "mirror_updated": "0001-01-01T00:00:00Z", "repo_transfer": None, "topics": None,
    }


def payload(repo="bench/norvo", issue=144, comment="/claude fix the flaky test"):
    reporter = user(3, "reporter", "Rita Porter")
    dev = user(7, "dev1", "Dev One")
    base = f"https://forgejo.example.com/{repo}"
    body = {
        "action": "created",
        "issue": {
            "id": 9001, "url": f"https://forgejo.example.com/api/v1/repos/{repo}/issues/{issue}",
            "html_url": f"{base}/issues/{issue}", "number": issue, "user": reporter,
            "original_author": "", "original_author_id": 0, "title": "Flaky test in CI",
            "body": "The relay test fails one run in five on the CI runner:\n\n"
                    "```\nExpected: (target.requests().size()) >= (2u), actual: 1 vs 2\n```\n\n"
                    "It passes locally every time.",
            "ref": "",
            "assets": [],
            "labels": [label(31, "bug", "ee0701"), label(32, "ci", "0075ca")],
            "milestone": None, "assignee": dev, "assignees": [dev], "state": "open", "is_locked": False, "comments": 4,
            "created_at": "2026-12-13T16:20:00Z", "updated_at": "2026-12-14T11:00:00Z",
            "closed_at": None, "due_date": None, "pull_request": None,
            "repository": {"id": 12, "name": repo.split("/")[1], "owner": repo.split("/")[0],
                           "full_name": repo},
            "pin_order": 0,
        },
        "comment": {
            "id": 4711, "html_url": f"{base}/issues/{issue}#issuecomment-4711",
            "pull_request_url": "", "issue_url": f"{base}/issues/{issue}", "user": dev,
            "original_author": "", "original_author_id": 0, "body": comment, "assets": [],
            "created_at": "2026-12-14T11:00:00Z", "updated_at": "2026-12-14T11:00:00Z",
        },
        "repository": repository(repo),
        "sender": dev,
        "is_pull": False,
    }
    return json.dumps(body, indent=2)


if __name__ == "__main__":
    args = sys.argv[1:]
    text = payload(args[0] if args else "bench/norvo", int(args[1]) if len(args) > 1 else 144,
                   args[2] if len(args) > 2 else "/claude fix the flaky test")
    sys.stdout.write(text)
