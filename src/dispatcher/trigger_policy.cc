/*
 * Implements the trigger rules and the Forgejo look-ups they rely on. TriggerPolicy lower-cases
 * its name lists once at construction. refusal() then runs the name checks, which need no network,
 * and reaches permissionOf() only when a minimum permission is set. permissionOf() consults a
 * mutex-guarded cache keyed by user and repository, asks the ForgejoAccounts implementation on a
 * miss or an expired entry, and stores only successes. HTTPForgejoAccounts turns both of its
 * queries into one GET through getJsonString(), which maps Forgejo's error answers, including a
 * missing token scope, to readable errors before reading one string member.
 */
#include "src/dispatcher/trigger_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "src/common/http/http_client.h"
#include "src/common/http/url.h"
#include "src/common/json/json_reader.h"
#include "src/common/quote.h"
#include "src/common/text.h"

namespace norvo::dispatcher {
namespace {

// Both parsePermission and permissionName scan this table, so a level missing from it can be
// neither parsed nor named; the comparison in refusal() uses the enum's own order, not this
// table's.
constexpr std::pair<std::string_view, Permission> kPermissions[] = {
    {"none", Permission::kNone},
    {"read", Permission::kRead},
    {"write", Permission::kWrite},
    {"admin", Permission::kAdmin},
    {"owner", Permission::kOwner}};

// Keeps the cache from growing without bound on a forge with many commenters.
constexpr std::size_t kCachePruneSize = 1024;

// Lower-cases each name with asciiLower so that later exact comparisons against asciiLower(user)
// ignore case; duplicates are kept.
std::vector<std::string> lowered(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) out.push_back(asciiLower(name));
  return out;
}

// Exact comparison, so both sides must already be lower case.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Account look-ups read the answer's JSON, so only a plain 200 will do.
constexpr http::StatusCheck kAccountAnswer{.accepted = http::Accepted::kExactly200,
                                           .body = http::BodyInError::kTrimmed,
                                           .wording = "Forgejo returned HTTP "};

// Forgejo refuses a token that lacks a scope the call needs with 403 and the message
// "token does not have at least one of required scope(s): [...]". That message, else nullopt.
std::optional<std::string> missingScope(const http::ClientResponse& response) {
  // Only a 403 can carry the scope message. Any other status, a body that is not a JSON object, or
  // one without a string "message" starting with that text yields nullopt, and the caller falls
  // back to its generic errors.
  if (response.status != 403) return std::nullopt;
  Result<Json> json = parseJson(response.body, JsonMode::kFirstValue);
  if (!json || !json->is_object()) return std::nullopt;
  Result<JsonFields> fields = JsonFields::of(*json);
  if (!fields) return std::nullopt;
  Result<std::string> message = fields->string("message");
  if (!message || !message->starts_with("token does not have at least one of required scope"))
    return std::nullopt;
  return std::move(*message);
}

// An empty selfLogin stays empty, which refusal() reads as no --ignore-self.
TriggerRules normalised(TriggerRules rules) {
  rules.allowUsers = lowered(rules.allowUsers);
  rules.ignoreUsers = lowered(rules.ignoreUsers);
  rules.selfLogin = asciiLower(rules.selfLogin);
  return rules;
}

}  // namespace

// Case-sensitive: "Read" gives nullopt.
std::optional<Permission> parsePermission(std::string_view name) {
  for (const auto& [text, permission] : kPermissions) {
    if (text == name) return permission;
  }
  return std::nullopt;
}

std::string_view permissionName(Permission permission) {
  for (const auto& [text, p] : kPermissions) {
    if (p == permission) return text;
  }
  // Reached only for a value outside the five enumerators in the table.
  return "none";
}

// Builds its own client with the given per-request timeout and hands it to the Api as the sender.
HTTPForgejoAccounts::HTTPForgejoAccounts(std::string baseURL, std::string token,
                                         std::chrono::milliseconds timeout)
    : HTTPForgejoAccounts(std::move(baseURL), std::move(token),
                          // Looked up on the way to a dispatch: a kept connection to Forgejo
                          // saves a set-up on each look-up the cache does not answer.
                          std::make_shared<const http::Client>(
                              timeout, http::Client::Connections::kKeep)) {}

HTTPForgejoAccounts::HTTPForgejoAccounts(std::string baseURL, std::string token,
                                         std::shared_ptr<const http::Sender> sender)
    : api_(std::move(baseURL), std::move(token), std::move(sender)) {}

// Fails in this order: no answer (the sender's error), a status other than 200, then a body that
// is not JSON, is not an object, or lacks a string at key. The last three are wrapped with
// "reading answer".
Result<std::string> HTTPForgejoAccounts::getJsonString(const std::string& path,
                                                       std::string_view key) const {
  Result<http::ClientResponse> response =
      api_.send(forgejo::ApiCall{.method = "GET", .path = path, .acceptJson = true});
  if (!response) return fail(std::move(response.error()));
  // The scope test runs before the generic 403 text because both answers carry status 403.
  if (Status accepted = http::checkStatus(*response, kAccountAnswer); !accepted) {
    // No administrator can help there: the token itself must be made anew with that scope.
    if (std::optional<std::string> scope = missingScope(*response)) {
      return fail("the token lacks a scope Forgejo requires: " + *scope);
    }
    if (response->status == 403) {
      return fail(accepted.error().text() +
                  " (the token's user must be a repository administrator)");
    }
    return fail(std::move(accepted.error()));
  }
  Result<Json> json = parseJson(response->body, JsonMode::kFirstValue);
  if (!json) return fail(Error::wrap("reading answer", std::move(json.error())));
  Result<JsonFields> fields = JsonFields::of(*json);
  if (!fields) return fail(Error::wrap("reading answer", std::move(fields.error())));
  Result<std::string> value = fields->string(key);
  if (!value) return fail(Error::wrap("reading answer", std::move(value.error())));
  return value;
}

Result<Permission> HTTPForgejoAccounts::RepoPermission(std::string_view repo,
                                                       std::string_view user) {
  // A repository without an owner/name form fails here, before any request. For example, repo
  // "o/r" and user "bob" give the path repos/o/r/collaborators/bob/permission.
  Result<std::string> path = forgejo::repoPath(repo);
  if (!path) return fail(std::move(path.error()));
  Result<std::string> answer = getJsonString(
      fmt::format("repos/{}/collaborators/{}/permission", *path, pathSegmentEscape(user)),
      "permission");
  if (!answer) return fail(std::move(answer.error()));
  // An answer outside the five names fails rather than defaulting, so refusal() refuses.
  std::optional<Permission> permission = parsePermission(*answer);
  if (!permission) return fail("unknown permission " + quote(*answer));
  return *permission;
}

Result<std::string> HTTPForgejoAccounts::OwnLogin() const {
  Result<std::string> login = getJsonString("user", "login");
  if (!login) return fail(std::move(login.error()));
  // A 200 whose login is the empty string is reported as a failure, not returned as a login.
  if (login->empty()) return fail("the answer names no login");
  return login;
}

// Rules are normalised once here, so refusal() only has to lower the incoming user.
TriggerPolicy::TriggerPolicy(TriggerRules rules, std::shared_ptr<ForgejoAccounts> accounts)
    : rules_(normalised(std::move(rules))), accounts_(std::move(accounts)) {}

// Name checks come first and never touch the network. For example, with allowUsers {"alice"} and
// ignoreUsers {"alice"}, "Alice" is refused as ignored because that check runs first. Without
// minPermission the method returns after the name checks, so accounts_ is never used.
std::optional<std::string> TriggerPolicy::refusal(std::string_view repo, std::string_view user) {
  if (user.empty()) return "the event names no user";
  const std::string name = asciiLower(user);
  if (!rules_.selfLogin.empty() && name == rules_.selfLogin) {
    return "user is the dispatcher's own login (--ignore-self)";
  }
  if (contains(rules_.ignoreUsers, name)) return "user is ignored (--ignore-user)";
  if (!rules_.allowUsers.empty() && !contains(rules_.allowUsers, name)) {
    return "user is not in --allow-user";
  }
  if (!rules_.minPermission) return std::nullopt;
  Result<Permission> permission = permissionOf(repo, name);
  // Any look-up failure becomes a refusal, so an error from Forgejo never lets a comment act.
  if (!permission) return "checking permission: " + permission.error().text();
  // Compares enum order. With a minimum of kWrite, kAdmin passes, while kRead gives "permission
  // read is below --min-permission write".
  if (*permission < *rules_.minPermission) {
    return fmt::format("permission {} is below --min-permission {}", permissionName(*permission),
                       permissionName(*rules_.minPermission));
  }
  return std::nullopt;
}

Result<Permission> TriggerPolicy::permissionOf(std::string_view repo, std::string_view user) {
  // The user arrives lower-cased from refusal(), but the repository is used as given, so "O/R" and
  // "o/r" are separate entries.
  const auto key = std::make_pair(std::string(user), std::string(repo));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An expired entry is erased on read, so this call goes on to ask Forgejo afresh.
    if (auto it = cache_.find(key); it != cache_.end()) {
      if (std::chrono::steady_clock::now() < it->second.expires) return it->second.permission;
      cache_.erase(it);
    }
  }
  if (accounts_ == nullptr) return fail("no Forgejo account client");
  // Asked without the lock: two simultaneous first events may both ask, which is harmless.
  Result<Permission> permission = accounts_->RepoPermission(repo, user);
  // A failure returns before the cache is touched, so the next event asks again.
  if (!permission) return permission;
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // At the limit, expired entries are dropped first. If all of them are still live, the answer is
  // returned without being cached, so the map never holds more than kCachePruneSize entries; an
  // existing key is not refreshed while the map is full.
  if (cache_.size() >= kCachePruneSize) {
    std::erase_if(cache_, [now](const auto& entry) { return entry.second.expires <= now; });
  }
  if (cache_.size() < kCachePruneSize) {
    // Expiry counts from when the answer arrived, on the steady clock, so changes to the wall
    // clock do not move it.
    cache_[key] = cachedPermission{*permission, now + rules_.cacheLifetime};
  }
  return permission;
}

}  // namespace norvo::dispatcher
