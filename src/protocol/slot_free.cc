/*
 * Writes and reads the {"slot":...} body. The reader never fails: it returns an empty Slot as soon
 * as parsing, the object check or the field read goes wrong.
 */
#include "src/protocol/slot_free.h"

#include <utility>

#include "src/common/json/json_reader.h"
#include "src/common/json/json_writer.h"

namespace norvo::protocol {

std::string slotFreeJson(const slotFreeRequest& request) {
  JsonWriter body;
  body.beginObject().key("slot").string(request.Slot).endObject();
  return body.take();
}

slotFreeRequest decodeSlotFree(std::string_view body) {
  slotFreeRequest request;
  // With kFirstValue, text after the first value is ignored, so {"slot":"a"} followed by junk
  // still gives "a".
  if (Result<Json> json = parseJson(body, JsonMode::kFirstValue); json) {
    if (Result<JsonFields> fields = JsonFields::of(*json); fields) {
      if (Result<std::string> slot = fields->string("slot"); slot) {
        request.Slot = std::move(*slot);
      }
    }
  }
  return request;
}

}  // namespace norvo::protocol
