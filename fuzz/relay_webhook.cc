// The relay's webhook intake: taking the payload out of the body, checking its signature and
// translating it into a forge event record.
//
// The input is four parts, each of the first three ending at a line feed: the event name, the
// content type, a claimed signature, then the body.
//
// Signatures: the one computed for the payload is accepted in either letter case; the claimed
// one only when it equals the computed one, letter case aside; one hex digit changed, one cut
// off or added, or the right digits under another secret are refused. A form body carrying the
// body percent-encoded as its "payload" field gives the body back.
//
// Translation: never crashes; its outcome (an error, not forwarded, or an event) and every field
// of the event agree with a reference that reads the payload's tree directly, by the documented
// mapping. An event is written as valid JSON with its members in field order, the optional ones
// left out when empty or 0, and the dispatcher's decoder reads it back to the same record.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "src/common/json/json_reader.h"
#include "src/common/text.h"
#include "src/dispatcher/event_intake.h"
#include "src/relay/webhook.h"

namespace {

using norvo::Json;
using norvo::relay::wakeupEvent;

constexpr std::string_view kSecret = "fuzz webhook secret";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

std::string_view nextPart(std::string_view& in) {
  const std::size_t lf = in.find('\n');
  const std::string_view part = in.substr(0, lf);
  in.remove_prefix(lf == std::string_view::npos ? in.size() : lf + 1);
  return part;
}

std::string lowerHex(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string upperHex(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void checkSignatures(std::string_view payload, std::string_view claimed) {
  using norvo::relay::signatureValid;
  const std::string good = norvo::relay::signPayload(kSecret, payload);
  FUZZ_CHECK(good.size() == 64 && good.find_first_not_of("0123456789abcdef") == std::string::npos);
  FUZZ_CHECK(signatureValid(kSecret, payload, good));
  FUZZ_CHECK(signatureValid(kSecret, payload, upperHex(good)));
  FUZZ_CHECK(signatureValid(kSecret, payload, claimed) == (lowerHex(claimed) == good));

  // A digit changed, to its neighbour and to a non-hex character: at both ends, in the middle and
  // at a place that moves with the payload (each try costs an HMAC, so not all 64).
  for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{63}, payload.size() % 64}) {
    std::string bad = good;
    bad[i] = bad[i] == 'f' ? '0' : bad[i] == '9' ? 'a' : static_cast<char>(bad[i] + 1);
    FUZZ_CHECK(!signatureValid(kSecret, payload, bad));
    bad[i] = 'g';
    FUZZ_CHECK(!signatureValid(kSecret, payload, bad));
  }
  FUZZ_CHECK(!signatureValid(kSecret, payload, good.substr(1)));
  FUZZ_CHECK(!signatureValid(kSecret, payload, good + "0"));
  FUZZ_CHECK(!signatureValid(kSecret, payload, "sha256=" + good));
  FUZZ_CHECK(!signatureValid(kSecret, payload, ""));
  FUZZ_CHECK(!signatureValid(std::string(kSecret) + "!", payload, good));
  FUZZ_CHECK(!signatureValid("", payload, good));
}

// --- the reference translation ------------------------------------------------------------------

// Thrown (and caught below) when a member has the wrong type: the whole payload is refused.
struct WrongType {};

// The member of obj matching name in any letter case, the last such; nullptr when none or null.
// obj must be null (every member absent) or an object.
const Json* memberOf(const Json* obj, std::string_view name) {
  if (obj == nullptr || obj->is_null()) return nullptr;
  if (!obj->is_object()) throw WrongType{};
  const Json* found = nullptr;
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    if (norvo::equalFold(it.key(), name)) found = &it.value();
  }
  return found == nullptr || found->is_null() ? nullptr : found;
}

const Json* at(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* value = &root;
  for (std::string_view name : path) value = memberOf(value, name);
  return value;
}

std::string textAt(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* v = at(root, path);
  if (v == nullptr) return "";
  if (!v->is_string()) throw WrongType{};
  return v->get<std::string>();
}

std::int64_t numberAt(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* v = at(root, path);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= INT64_MAX) {
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  throw WrongType{};
}

struct Reference {
  enum Kind { kRefused, kNotForwarded, kForwarded } kind = kRefused;
  wakeupEvent event;
};

Reference reference(std::string_view name, std::string_view payload) {
  Reference r;
  const bool run = name == "action_run_success" || name == "action_run_failure";
  const bool review = name == "pull_request_approved" || name == "pull_request_rejected" ||
                      name == "pull_request_comment";
  if (name != "issue_comment" && name != "pull_request" && name != "issues" && !review && !run) {
    r.kind = Reference::kNotForwarded;
    return r;
  }
  norvo::Result<Json> json = norvo::parseJson(payload, norvo::JsonMode::kExactlyOne);
  if (!json || !(json->is_object() || json->is_null())) return r;
  try {
    const std::string action = textAt(*json, {"action"});
    wakeupEvent& e = r.event;
    if (name == "issue_comment") {
      if (action != "created") {
        r.kind = Reference::kNotForwarded;
        return r;
      }
      e.Event = "issue_comment";
      e.Repo = textAt(*json, {"repository", "full_name"});
      e.Issue = numberAt(*json, {"issue", "number"});
      e.Title = textAt(*json, {"issue", "title"});
      e.User = textAt(*json, {"comment", "user", "login"});
      e.Comment = textAt(*json, {"comment", "body"});
    } else if (name == "pull_request") {
      if (action != "closed") {
        r.kind = Reference::kNotForwarded;
        return r;
      }
      e.Event = "pull_request_closed";
      e.Repo = textAt(*json, {"repository", "full_name"});
      e.Issue = numberAt(*json, {"number"});
      const Json* merged = at(*json, {"pull_request", "merged"});
      if (merged != nullptr && !merged->is_boolean()) throw WrongType{};
      e.Status = merged != nullptr && merged->get<bool>() ? "merged" : "closed";
    } else if (name == "issues") {
      if (action != "closed") {
        r.kind = Reference::kNotForwarded;
        return r;
      }
      e.Event = "issue_closed";
      e.Repo = textAt(*json, {"repository", "full_name"});
      e.Issue = numberAt(*json, {"number"});
      e.Status = "closed";
    } else if (review) {
      e.Comment = action == "reviewed" ? textAt(*json, {"review", "content"}) : "";
      if (e.Comment.empty()) {
        r.kind = Reference::kNotForwarded;
        return r;
      }
      e.Event = "issue_comment";
      e.Repo = textAt(*json, {"repository", "full_name"});
      e.Issue = numberAt(*json, {"pull_request", "number"});
      e.Title = textAt(*json, {"pull_request", "title"});
      e.User = textAt(*json, {"sender", "login"});
    } else {
      e.Event = "action_run";
      e.Repo = textAt(*json, {"run", "repository", "full_name"});
      e.Branch = textAt(*json, {"run", "prettyref"});
      e.Status = textAt(*json, {"run", "status"});
    }
  } catch (const WrongType&) {
    return r;
  }
  if (!r.event.Repo.empty()) r.kind = Reference::kForwarded;
  return r;
}

bool sameRecord(const wakeupEvent& a, const wakeupEvent& b) {
  return a.Event == b.Event && a.Repo == b.Repo && a.Issue == b.Issue && a.Title == b.Title &&
         a.User == b.User && a.Comment == b.Comment && a.Branch == b.Branch &&
         a.Status == b.Status;
}

void checkWritten(const wakeupEvent& e) {
  const std::string text = norvo::relay::wakeupEventJson(e);
  norvo::Result<Json> json = norvo::parseJson(text, norvo::JsonMode::kExactlyOne);
  FUZZ_CHECK(json && json->is_object());
  // Members in field order, each present exactly when its field is set.
  const std::pair<std::string_view, bool> fields[] = {
      {"event", true},
      {"repo", true},
      {"issue", e.Issue != 0},
      {"title", !e.Title.empty()},
      {"user", !e.User.empty()},
      {"comment", !e.Comment.empty()},
      {"branch", !e.Branch.empty()},
      {"status", !e.Status.empty()},
  };
  auto member = json->begin();
  for (const auto& [name, present] : fields) {
    if (!present) continue;
    FUZZ_CHECK(member != json->end() && member.key() == name);
    ++member;
  }
  FUZZ_CHECK(member == json->end());

  // What the dispatcher reads from it.
  norvo::Result<norvo::dispatcher::wakeupEvent> read = norvo::dispatcher::decodeWakeupEvent(text);
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(read->Event == e.Event && read->Repo == e.Repo && read->Issue == e.Issue &&
             read->Title == e.Title && read->User == e.User && read->Comment == e.Comment &&
             read->Branch == e.Branch && read->Status == e.Status);
}

void checkTranslation(std::string_view name, std::string_view payload) {
  norvo::Result<std::optional<wakeupEvent>> got = norvo::relay::translateWebhook(name, payload);
  const Reference want = reference(name, payload);
  if (!got) {
    FUZZ_CHECK(want.kind == Reference::kRefused);
    FUZZ_CHECK(!got.error().text().empty());
    return;
  }
  if (!*got) {
    FUZZ_CHECK(want.kind == Reference::kNotForwarded);
    return;
  }
  FUZZ_CHECK(want.kind == Reference::kForwarded);
  FUZZ_CHECK(sameRecord(**got, want.event));
  checkWritten(**got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view name = nextPart(in);
  const std::string_view contentType = nextPart(in);
  const std::string_view claimed = nextPart(in);
  const std::string_view body = in;

  norvo::Result<std::string> payload = norvo::relay::webhookPayload(contentType, body);
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  const bool form = lowerHex(type) == kFormType;
  FUZZ_CHECK(form || (payload && *payload == body));

  const std::string wrapped = "a=%3D&payload=" + percentEncode(body) + "&payload=second";
  norvo::Result<std::string> unwrapped = norvo::relay::webhookPayload(kFormType, wrapped);
  FUZZ_CHECK(unwrapped && *unwrapped == body);

  if (payload) {
    checkSignatures(*payload, claimed);
    checkTranslation(name, *payload);
  }
  return 0;
}
