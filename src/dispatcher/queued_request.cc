/*
 * Serialises one queuedRequest into the caller's JsonWriter as a single object.
 */
#include "src/dispatcher/queued_request.h"

namespace norvo::dispatcher {

void writeQueuedRequest(JsonWriter& w, const queuedRequest& request, QueuedTitle title) {
  w.beginObject();
  w.key("repo").string(request.Repo);
  w.key("issue").integer(request.Issue);
  if (title == QueuedTitle::kInclude) w.key("title").string(request.Title);
  w.key("user").string(request.User);
  w.key("intent").string(request.Intent);
  // QueuedAt goes out as RFC 3339 text, the form timeField in the state file reads back.
  w.key("queued_at").string(formatRfc3339(request.QueuedAt));
  w.endObject();
}

}  // namespace norvo::dispatcher
