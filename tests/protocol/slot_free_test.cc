// The slot-free request as `agent done` writes it and the dispatcher reads it.
#include "src/protocol/slot_free.h"

#include <string>

#include <gtest/gtest.h>

namespace norvo::protocol {
namespace {

TEST(SlotFreeTest, WrittenAndRead) {
  EXPECT_EQ(slotFreeJson({.Slot = "norvo-slot-2"}), R"({"slot":"norvo-slot-2"})");
  EXPECT_EQ(slotFreeJson({.Slot = "<a&\"b>"}), R"({"slot":"\u003ca\u0026\"b\u003e"})");
  EXPECT_EQ(decodeSlotFree(slotFreeJson({.Slot = "<a&\"b>\n"})).Slot, "<a&\"b>\n");

  struct Case {
    const char* body;
    const char* slot;  // "" names no slot
  };
  const Case cases[] = {
      {R"({"SLOT":"s1","other":[1,{}]})", "s1"},
      {R"({"slot":"s1"} trailing text is not read)", "s1"},
      {R"({"slot":"s1"}{"slot":"s2"})", "s1"},
      {R"({"slot":null})", ""},
      {R"({"slot":7})", ""},
      {R"(["s1"])", ""},
      {"", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decodeSlotFree(c.body).Slot, c.slot);
  }
}

}  // namespace
}  // namespace norvo::protocol
