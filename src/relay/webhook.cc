#include "src/relay/webhook.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>

#include "src/common/json/json_reader.h"
#include "src/common/text.h"
#include "src/relay/webhook_scan.h"
#include "src/relay/webhook_simd.h"

namespace norvo::relay {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = asciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::array<unsigned char, 32> hmacSha256(std::string_view secret, std::string_view payload) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest.data(),
       &length);
  return digest;
}

// An HMAC-SHA256 context per thread, keyed once for the secret in use. Setting one up per call
// (fetching the algorithm, allocating, hashing the padded key) costs as much as hashing a few
// KiB more of a payload; re-initialising a keyed one keeps the hashed key.
class ThreadHmac {
 public:
  ThreadHmac() = default;
  ThreadHmac(const ThreadHmac&) = delete;
  ThreadHmac& operator=(const ThreadHmac&) = delete;
  ~ThreadHmac() {
    if (context_ != nullptr) EVP_MAC_CTX_free(context_);
    if (mac_ != nullptr) EVP_MAC_free(mac_);
    if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
  }

  // The digest of payload under secret; nullopt when libcrypto is missing or fails.
  std::optional<std::array<unsigned char, 32>> digest(std::string_view secret,
                                                      std::string_view payload) {
    if (!keyed_ || secret != secret_) {
      if (!key(secret)) return std::nullopt;
    } else if (EVP_MAC_init(context_, nullptr, 0, nullptr) != 1) {
      return std::nullopt;
    }
    std::array<unsigned char, 32> out{};
    std::size_t length = 0;
    if (EVP_MAC_update(context_, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size()) != 1 ||
        EVP_MAC_final(context_, out.data(), &length, out.size()) != 1 || length != out.size()) {
      keyed_ = false;
      return std::nullopt;
    }
    return out;
  }

 private:
  bool key(std::string_view secret) {
    keyed_ = false;
    if (mac_ == nullptr && (mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr)) == nullptr) {
      return false;
    }
    if (context_ == nullptr && (context_ = EVP_MAC_CTX_new(mac_)) == nullptr) return false;
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, sizeof digestName - 1),
        OSSL_PARAM_END};
    // A key of no bytes still needs a pointer: null would mean "keep the current key".
    static const unsigned char kNoKey = 0;
    const unsigned char* bytes =
        secret.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(secret.data());
    if (EVP_MAC_init(context_, bytes, secret.size(), params) != 1) return false;
    if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
    secret_.assign(secret);
    keyed_ = true;
    return true;
  }

  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* context_ = nullptr;
  std::string secret_;  // what context_ is keyed with, when keyed_
  bool keyed_ = false;
};

// A nested object of a payload; an absent or null member reads as an empty record.
Result<JsonFields> member(const JsonFields& fields, std::string_view name) {
  const Json* value = fields.find(name);
  if (value == nullptr) return JsonFields::of(Json(nullptr));
  Result<JsonFields> nested = JsonFields::of(*value);
  if (!nested) return fail(std::string(name) + ": not an object");
  return nested;
}

// The object holding the last element of a dotted path ("comment.user.login"), and that element.
Result<std::pair<JsonFields, std::string_view>> holderOf(const JsonFields& root,
                                                         std::string_view path) {
  JsonFields fields = root;
  std::string_view rest = path;
  for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos;) {
    Result<JsonFields> next = member(fields, rest.substr(0, dot));
    if (!next) return fail(std::string(path) + ": not an object");
    fields = *next;
    rest.remove_prefix(dot + 1);
  }
  return std::pair{fields, rest};
}

// The string at a dotted path.
Result<std::string> stringAt(const JsonFields& root, std::string_view path) {
  Result<std::pair<JsonFields, std::string_view>> holder = holderOf(root, path);
  if (!holder) return fail(std::move(holder.error()));
  Result<std::string> value = holder->first.string(holder->second);
  if (!value) return fail(std::string(path) + ": not a string");
  return value;
}

// The integer at a dotted path.
Result<std::int64_t> integerAt(const JsonFields& root, std::string_view path) {
  Result<std::pair<JsonFields, std::string_view>> holder = holderOf(root, path);
  if (!holder) return fail(std::move(holder.error()));
  Result<std::int64_t> value = holder->first.integer(holder->second);
  if (!value) return fail(std::string(path) + ": not an integer");
  return value;
}

}  // namespace

Result<std::string> webhookPayload(std::string_view contentType, std::string_view body) {
  std::string type = asciiLower(contentType.substr(0, contentType.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  if (type != "application/x-www-form-urlencoded") return std::string(body);
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) == "payload") {
      return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fail("missing payload field");
}

std::string signPayload(std::string_view secret, std::string_view payload) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : hmacSha256(secret, payload)) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

bool signatureValid(std::string_view secret, std::string_view payload,
                    std::string_view signatureHex) {
  std::array<unsigned char, 32> given{};
  if (signatureHex.size() != given.size() * 2) return false;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const int high = hexValue(signatureHex[2 * i]);
    const int low = hexValue(signatureHex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    given[i] = static_cast<unsigned char>(high * 16 + low);
  }
  thread_local ThreadHmac hmac;
  const std::optional<std::array<unsigned char, 32>> expected = hmac.digest(secret, payload);
  return expected && CRYPTO_memcmp(given.data(), expected->data(), expected->size()) == 0;
}

namespace {

// Only the members read below are looked at: a payload carries whole API records of which the
// event needs a handful of fields. A path read below but missing here would read as absent.
constexpr std::string_view kPaths[] = {
    "action",
    "repository.full_name",
    "number",
    "issue.number",
    "issue.title",
    "comment.user.login",
    "comment.body",
    "pull_request.merged",
    "pull_request.number",
    "pull_request.title",
    "review.content",
    "sender.login",
    "run.repository.full_name",
    "run.prettyref",
    "run.status",
};

const PayloadPaths& payloadPaths() {
  static const PayloadPaths paths(kPaths);
  return paths;
}

// The members of a payload read from the document the full reader built; its errors name the
// member and what is wrong with it.
class TreeFields {
 public:
  explicit TreeFields(const JsonFields& root) : root_(root) {}
  Result<std::string> text(std::string_view path) const { return stringAt(root_, path); }
  Result<std::int64_t> number(std::string_view path) const { return integerAt(root_, path); }
  // A boolean member of an object member of the document; nullopt when absent.
  Result<std::optional<bool>> flag(std::string_view object, std::string_view name) const {
    Result<JsonFields> holder = member(root_, object);
    if (!holder) return fail(std::move(holder.error()));
    const Json* value = holder->find(name);
    if (value == nullptr) return std::optional<bool>();
    if (!value->is_boolean()) {
      return fail(std::string(object) + "." + std::string(name) + ": not a boolean");
    }
    return std::optional<bool>(value->get<bool>());
  }

 private:
  const JsonFields& root_;
};

// The members of a payload as a scan found them. It fails without a reason wherever the full
// reader may have one: the caller then asks the full reader.
class ScannedFields {
 public:
  explicit ScannedFields(const PayloadScan& scan) : scan_(scan) {}
  Result<std::string> text(std::string_view path) const {
    const std::optional<PayloadScan::Value> value = scan_.at(path);
    if (!value) return fail("");
    if (value->kind == PayloadScan::Value::Kind::kAbsent) return std::string();
    if (value->kind != PayloadScan::Value::Kind::kString) return fail("");
    return PayloadScan::decodeString(value->raw);
  }
  Result<std::int64_t> number(std::string_view path) const {
    const std::optional<PayloadScan::Value> value = scan_.at(path);
    if (!value) return fail("");
    if (value->kind == PayloadScan::Value::Kind::kAbsent) return 0;
    if (value->kind != PayloadScan::Value::Kind::kNumber) return fail("");
    const std::optional<std::int64_t> integer = PayloadScan::decodeInteger(value->raw);
    if (!integer) return fail("");
    return *integer;
  }
  Result<std::optional<bool>> flag(std::string_view object, std::string_view name) const {
    const std::optional<PayloadScan::Value> value =
        scan_.at(std::string(object) + "." + std::string(name));
    if (!value) return fail("");
    switch (value->kind) {
      case PayloadScan::Value::Kind::kAbsent: return std::optional<bool>();
      case PayloadScan::Value::Kind::kTrue: return std::optional<bool>(true);
      case PayloadScan::Value::Kind::kFalse: return std::optional<bool>(false);
      default: return fail("");
    }
  }

 private:
  const PayloadScan& scan_;
};

// Whether webhooks of this name may be forwarded, and if so whether it is a pull-request review;
// nullopt for every other name.
std::optional<bool> forwardedName(std::string_view eventName) {
  // A run that succeeds after a failed one arrives twice, as success and as recover, under two
  // delivery ids: only the success goes on, so an agent hears of the run once.
  const bool actionRun = eventName == "action_run_success" || eventName == "action_run_failure";
  const bool review = eventName == "pull_request_approved" ||
                      eventName == "pull_request_rejected" || eventName == "pull_request_comment";
  if (eventName != "issue_comment" && eventName != "pull_request" && eventName != "issues" &&
      !review && !actionRun) {
    return std::nullopt;
  }
  return review;
}

// The forge event of a webhook whose name translateWebhook forwards, read from fields.
template <typename Fields>
Result<std::optional<wakeupEvent>> translateFields(std::string_view eventName, bool review,
                                                   const Fields& fields) {
  Result<std::string> action = fields.text("action");
  if (!action) return fail(std::move(action.error()));

  wakeupEvent event;
  // Reads each path into its field, stopping at the first that has the wrong type.
  std::optional<Error> problem;
  auto text = [&](std::string& field, std::string_view path) {
    if (problem) return;
    Result<std::string> value = fields.text(path);
    if (value) field = std::move(*value);
    else problem = std::move(value.error());
  };
  auto number = [&](std::int64_t& field, std::string_view path) {
    if (problem) return;
    Result<std::int64_t> value = fields.number(path);
    if (value) field = *value;
    else problem = std::move(value.error());
  };

  if (eventName == "issue_comment") {
    // Comments on pull requests arrive under the same name; edits and deletions are not news.
    if (*action != "created") return std::nullopt;
    event.Event = "issue_comment";
    text(event.Repo, "repository.full_name");
    number(event.Issue, "issue.number");
    text(event.Title, "issue.title");
    text(event.User, "comment.user.login");
    text(event.Comment, "comment.body");
  } else if (eventName == "pull_request") {
    if (*action != "closed") return std::nullopt;
    event.Event = "pull_request_closed";
    text(event.Repo, "repository.full_name");
    number(event.Issue, "number");
    if (!problem) {
      Result<std::optional<bool>> merged = fields.flag("pull_request", "merged");
      if (!merged) return fail(std::move(merged.error()));
      event.Status = merged->value_or(false) ? "merged" : "closed";
    }
  } else if (eventName == "issues") {
    // Closed by hand or by a merged pull request's "Closes #N": the slot on it has nothing left
    // to do. Opening, editing, labels and the rest are not news.
    if (*action != "closed") return std::nullopt;
    event.Event = "issue_closed";
    text(event.Repo, "repository.full_name");
    number(event.Issue, "number");
    event.Status = "closed";
  } else if (review) {
    // A submitted review: its summary text may hold a command, so it is passed on as a comment
    // on the pull request. A review without text (a bare approval) says nothing to act on.
    if (*action != "reviewed") return std::nullopt;
    text(event.Comment, "review.content");
    if (!problem && event.Comment.empty()) return std::nullopt;
    event.Event = "issue_comment";
    text(event.Repo, "repository.full_name");
    number(event.Issue, "pull_request.number");
    text(event.Title, "pull_request.title");
    text(event.User, "sender.login");
  } else {
    event.Event = "action_run";
    text(event.Repo, "run.repository.full_name");
    text(event.Branch, "run.prettyref");
    text(event.Status, "run.status");
  }
  if (problem) return fail(std::move(*problem));
  if (event.Repo.empty()) return fail("repository name missing");
  return event;
}

}  // namespace

Result<std::optional<wakeupEvent>> translateWebhook(std::string_view eventName,
                                                    std::string_view payload) {
  const std::optional<bool> review = forwardedName(eventName);
  if (!review) return std::nullopt;
  // Nearly every payload is settled by one pass over its text (simdjson's when built with it,
  // else the scan). What that pass does not settle, and every refusal, is read again by the
  // next, the full reader last, whose answers and errors are the word.
#if defined(NORVO_HAVE_SIMDJSON)
  if (std::optional<PayloadDocument> document = PayloadDocument::parse(payload)) {
    Result<std::optional<wakeupEvent>> event = translateFields(eventName, *review, *document);
    if (event) return event;
  }
#endif
  if (std::optional<PayloadScan> scan = PayloadScan::scan(payloadPaths(), payload)) {
    Result<std::optional<wakeupEvent>> event =
        translateFields(eventName, *review, ScannedFields(*scan));
    if (event) return event;
  }
  return translateWebhookFully(eventName, payload);
}

Result<std::optional<wakeupEvent>> translateWebhookFully(std::string_view eventName,
                                                         std::string_view payload) {
  const std::optional<bool> review = forwardedName(eventName);
  if (!review) return std::nullopt;
  Result<Json> json = parseJsonPaths(payload, JsonMode::kExactlyOne, kPaths);
  if (!json) return fail("invalid JSON: " + json.error().text());
  Result<JsonFields> root = JsonFields::of(*json);
  if (!root) return fail("invalid JSON: not an object");
  return translateFields(eventName, *review, TreeFields(*root));
}

std::string repoKey(std::string_view repo) { return asciiLower(repo); }

bool registrationMatches(const agentRegistration& registration, std::string_view eventRepoKey,
                         std::string_view event, std::int64_t issue, std::string_view branch) {
  if (repoKey(registration.Repo) != eventRepoKey) return false;
  if (registration.Issue == 0 && registration.Branch.empty()) return true;
  if (registration.Issue != 0 && registration.Issue == issue &&
      (event == "issue_comment" || event == "pull_request_closed" || event == "issue_closed")) {
    return true;
  }
  if (event != "action_run") return false;
  if (!registration.Branch.empty() && registration.Branch == branch) return true;
  // A run started by pull request N carries the ref "#N", and the agent working on that pull
  // request registers for its number, not for that ref.
  return registration.Issue != 0 && branch == "#" + std::to_string(registration.Issue);
}

}  // namespace norvo::relay
