/*
 * Encodes and decodes the dispatcher's saved slots and queue as one JSON document, and writes
 * snapshots of it under a change counter. decodeSlot and decodeRequest, helped by timeField, check
 * each entry. decodeState adds the rules that span entries, using a set of repo#issue keys.
 * loadStateFile adds the file read and the error context. StateWriter serialises writes through
 * its mutex and skips any write whose generation is not newer than the last one written.
 */
#include "src/dispatcher/state_file.h"

#include <set>
#include <utility>

#include "src/common/json/json_reader.h"
#include "src/common/json/json_writer.h"
#include "src/common/os/atomic_file.h"
#include "src/common/quote.h"

namespace norvo::dispatcher {
namespace {

// The only version decodeState accepts; encodeState always writes it.
constexpr std::int64_t kVersion = 1;

// Key for the duplicate checks: repo "o/r" with issue 144 gives "o/r#144".
std::string issueKey(std::string_view repo, std::int64_t issue) {
  return std::string(repo) + "#" + std::to_string(issue);
}

// Errors carry the key, so a bad queued_at fails as `queued_at: not an RFC 3339 time: "..."`.
Result<WallTime> timeField(const JsonFields& fields, std::string_view key) {
  Result<std::string> text = fields.string(key);
  if (!text) return fail(Error::wrap(key, std::move(text.error())));
  std::optional<WallTime> t = parseRfc3339(*text);
  if (!t) return fail(std::string(key) + ": not an RFC 3339 time: " + quote(*text));
  return *t;
}

// The slot's name comes from its key in the slots object, not from a field.
Result<savedSlot> decodeSlot(const std::string& name, const Json& value) {
  Result<JsonFields> fields = JsonFields::of(value);
  if (!fields || !value.is_object()) return fail("not an object");
  savedSlot slot;
  slot.Name = name;
  Result<std::string> status = fields->string("status");
  if (!status) return fail(Error::wrap("status", std::move(status.error())));
  std::optional<SlotStatus> parsed = parseSlotStatus(*status);
  if (!parsed) return fail("status " + quote(*status));
  slot.Status = *parsed;
  Result<std::int64_t> issue = fields->integer("assigned_issue");
  if (!issue) return fail(Error::wrap("assigned_issue", std::move(issue.error())));
  slot.AssignedIssue = *issue;
  Result<std::string> repo = fields->string("assigned_repo");
  if (!repo) return fail(Error::wrap("assigned_repo", std::move(repo.error())));
  slot.AssignedRepo = *repo;
  Result<WallTime> at = timeField(*fields, "assigned_at");
  if (!at) return fail(std::move(at.error()));
  slot.AssignedAt = *at;
  // A free slot may carry no issue or repo. Busy slots are not checked here; decodeState checks
  // that they are unique.
  if (slot.Status == SlotStatus::kFree && (slot.AssignedIssue != 0 || !slot.AssignedRepo.empty())) {
    return fail("a free slot with an assignment");
  }
  return slot;
}

Result<queuedRequest> decodeRequest(const Json& value) {
  Result<JsonFields> fields = JsonFields::of(value);
  if (!fields || !value.is_object()) return fail("not an object");
  queuedRequest request;
  // These four string fields are required, and title is among them, so an entry written with
  // QueuedTitle::kOmit would not decode.
  const std::pair<std::string_view, std::string*> strings[] = {{"repo", &request.Repo},
                                                               {"title", &request.Title},
                                                               {"user", &request.User},
                                                               {"intent", &request.Intent}};
  for (const auto& [key, field] : strings) {
    Result<std::string> text = fields->string(key);
    if (!text) return fail(Error::wrap(key, std::move(text.error())));
    *field = std::move(*text);
  }
  Result<std::int64_t> issue = fields->integer("issue");
  if (!issue) return fail(Error::wrap("issue", std::move(issue.error())));
  request.Issue = *issue;
  Result<WallTime> at = timeField(*fields, "queued_at");
  if (!at) return fail(std::move(at.error()));
  request.QueuedAt = *at;
  return request;
}

}  // namespace

std::string encodeState(const savedState& state) {
  JsonWriter w;
  w.beginObject();
  w.key("version").integer(kVersion);
  w.key("slots").beginObject();
  for (const savedSlot& slot : state.Slots) {
    w.key(slot.Name).beginObject();
    w.key("status").string(slotStatusName(slot.Status));
    // A zero issue and an empty repo are left out. assigned_at is always written, and decodeSlot
    // needs it for every slot.
    if (slot.AssignedIssue != 0) w.key("assigned_issue").integer(slot.AssignedIssue);
    if (!slot.AssignedRepo.empty()) w.key("assigned_repo").string(slot.AssignedRepo);
    w.key("assigned_at").string(formatRfc3339(slot.AssignedAt));
    w.endObject();
  }
  w.endObject();
  w.key("queue").beginArray();
  for (const queuedRequest& request : state.Queue) {
    writeQueuedRequest(w, request, QueuedTitle::kInclude);
  }
  w.endArray();
  w.endObject();
  return w.take() + "\n";
}

Result<savedState> decodeState(std::string_view text) {
  Result<Json> json = parseJson(text, JsonMode::kExactlyOne);
  if (!json) return fail(std::move(json.error()));
  if (!json->is_object()) return fail("not a JSON object");
  Result<JsonFields> fields = JsonFields::of(*json);
  if (!fields) return fail(std::move(fields.error()));
  Result<std::int64_t> version = fields->integer("version");
  if (!version) return fail(Error::wrap("version", std::move(version.error())));
  if (*version != kVersion) return fail("unknown version " + std::to_string(*version));

  savedState state;
  std::set<std::string> taken;  // issues held by a busy slot or queued
  const Json* slots = fields->find("slots");
  if (slots == nullptr || !slots->is_object()) return fail("slots: not an object");
  // Slots are read before the queue so that taken already holds every busy slot's issue when the
  // queue is checked; free slots add nothing to it.
  for (const auto& [name, value] : slots->items()) {
    Result<savedSlot> slot = decodeSlot(name, value);
    if (!slot) return fail(Error::wrap("slot " + quote(name), std::move(slot.error())));
    if (slot->Status == SlotStatus::kBusy &&
        !taken.insert(issueKey(slot->AssignedRepo, slot->AssignedIssue)).second) {
      return fail("two busy slots for issue " + issueKey(slot->AssignedRepo, slot->AssignedIssue));
    }
    state.Slots.push_back(std::move(*slot));
  }
  const Json* queue = fields->find("queue");
  if (queue == nullptr || !queue->is_array()) return fail("queue: not an array");
  for (const Json& value : *queue) {
    Result<queuedRequest> request = decodeRequest(value);
    if (!request) return fail(Error::wrap("queue entry", std::move(request.error())));
    // insert reports false when the key exists: a busy slot on o/r#144 followed by a queued
    // o/r#144 fails here.
    if (!taken.insert(issueKey(request->Repo, request->Issue)).second) {
      return fail("issue " + issueKey(request->Repo, request->Issue) +
                  " is queued twice or queued while a slot holds it");
    }
    state.Queue.push_back(std::move(*request));
  }
  return state;
}

Result<std::optional<savedState>> loadStateFile(const std::string& path) {
  const std::string context = "loading state file " + quote(path);
  Result<std::optional<std::string>> text = readFileIfExists(path);
  if (!text) return fail(Error::wrap(context, std::move(text.error())));
  // An empty inner optional means the file does not exist, which is a first start and not an
  // error.
  if (!*text) return std::optional<savedState>();
  // An existing but empty file fails rather than counting as a fresh state.
  if ((*text)->empty()) return fail(context + ": the file is empty");
  Result<savedState> state = decodeState(**text);
  if (!state) return fail(Error::wrap(context, std::move(state.error())));
  return std::optional<savedState>(std::move(*state));
}

// Holding mu_ during the file write keeps two snapshots from racing on path_. A failed write
// leaves written_ unchanged, so the same generation can be written again.
Status StateWriter::write(std::uint64_t generation, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  // A later snapshot already on disk includes this change.
  if (generation <= written_) return {};
  if (Status s = writeFileAtomically(path_, text); !s) return s;
  written_ = generation;
  return {};
}

}  // namespace norvo::dispatcher
