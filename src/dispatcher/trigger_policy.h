// Who may put an agent to work: the rules a "/claude" comment must pass before it acts.
//
// Without rules every comment acts (a private forge of trusted colleagues). With any rule set, a
// comment acts only when its author passes all of them, checked in this order: the event names a
// user; the user is not ignored (--ignore-user, and the dispatcher's own login under
// --ignore-self); the user is on the allow-list when there is one (--allow-user); the user's
// permission on the repository, asked of Forgejo, is at least --min-permission. User names are
// compared without regard to ASCII letter case, as Forgejo compares logins.
//
// Every refusal comes with a reason for the log. The permission check fails closed: an error, a
// time-out or an answer it does not know means "not allowed". Successful answers are cached per
// user and repository for a short time; failures are not cached.
//
// Thread-safety: refusal() may be called from several request handlers at once; the cache has
// its own mutex, never held across the call to Forgejo. Callers check before taking the
// dispatcher's mutex, so a slow Forgejo delays only the event being checked.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/error.h"
#include "src/common/http/http_sender.h"
#include "src/forgejo/api.h"

namespace norvo::dispatcher {

// A user's access to a repository, in Forgejo's order.
enum class Permission { kNone, kRead, kWrite, kAdmin, kOwner };

// "none", "read", "write", "admin" or "owner" (exactly); nullopt for anything else.
std::optional<Permission> parsePermission(std::string_view name);
std::string_view permissionName(Permission permission);

// The Forgejo account calls a trigger policy needs; faked in tests.
class ForgejoAccounts {
 public:
  virtual ~ForgejoAccounts() = default;
  // The user's permission on the repository (owner/name).
  virtual Result<Permission> RepoPermission(std::string_view repo, std::string_view user) = 0;
};

// The account calls over Forgejo's REST API, with the dispatcher's token in the Authorization
// header only (never in a URL, an error or a log line). Read-only after construction.
class HTTPForgejoAccounts : public ForgejoAccounts {
 public:
  HTTPForgejoAccounts(std::string baseURL, std::string token, std::chrono::milliseconds timeout);
  // The same, sending through sender.
  HTTPForgejoAccounts(std::string baseURL, std::string token,
                      std::shared_ptr<const http::Sender> sender);

  // GET /api/v1/repos/{owner}/{repo}/collaborators/{user}/permission, key "permission". Owner,
  // name and user each go in as one escaped path segment. Fails with the client's error,
  // "the token lacks a scope Forgejo requires: <Forgejo's message>" for Forgejo's answer to a
  // token without the scope the call needs, "Forgejo returned HTTP %d: %s" (another 403 adds
  // that the token's user must be a repository administrator), or
  // `unknown permission "<answer>"`.
  Result<Permission> RepoPermission(std::string_view repo, std::string_view user) override;
  // GET /api/v1/user, key "login": the token's own login. Fails like RepoPermission, or with
  // "the answer names no login".
  Result<std::string> OwnLogin() const;

 private:
  Result<std::string> getJsonString(const std::string& path, std::string_view key) const;

  const forgejo::Api api_;
};

struct TriggerRules {
  // Members carry initialisers so designated initialisers may leave any of them out.
  std::vector<std::string> allowUsers{};   // empty: no allow-list
  std::vector<std::string> ignoreUsers{};  // never commands
  std::string selfLogin{};                 // the token's own login under --ignore-self, else ""
  std::optional<Permission> minPermission{};
  std::chrono::milliseconds cacheLifetime = std::chrono::seconds(60);
};

class TriggerPolicy {
 public:
  // accounts may be null when rules.minPermission is unset.
  TriggerPolicy(TriggerRules rules, std::shared_ptr<ForgejoAccounts> accounts);

  // nullopt when the user's comment may act on the repository; otherwise why not, e.g.
  // "user is not in --allow-user".
  std::optional<std::string> refusal(std::string_view repo, std::string_view user);

 private:
  struct cachedPermission {
    Permission permission;
    std::chrono::steady_clock::time_point expires;
  };
  Result<Permission> permissionOf(std::string_view repo, std::string_view user);

  // Constant after construction; names in ASCII lower case.
  const TriggerRules rules_;
  const std::shared_ptr<ForgejoAccounts> accounts_;

  std::mutex mu_;  // guards cache_
  // Keyed by (lower-case user, repository).
  std::map<std::pair<std::string, std::string>, cachedPermission> cache_;
};

}  // namespace norvo::dispatcher
