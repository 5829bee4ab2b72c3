/*
 * Checks that a LazyLibrary loaded from several threads at once runs its bind callback one time
 * and gives every thread the same function table. Each thread writes the table pointer and a
 * strlen result into its own slot. The main thread compares the slots only after joining every
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "src/common/os/lazy_library.h"

namespace norvo {
namespace {

struct LibcFunctions {
  decltype(&::strlen) strlen;
};

// Requests on several threads may be the first at once: one opens the library, all get its table.
TEST(LazyLibraryConcurrencyTest, FirstLoadsRaceToOneTable) {
  // This is atomic because the bind callback may run on any of the racing threads, and the test
  // expects exactly one increment.
  std::atomic<int> binds = 0;
  LazyLibrary<LibcFunctions> libc("libc", sharedLibraryFileName("libc", 6),
                                  [&binds](SymbolResolver& r, LibcFunctions& f) {
                                    ++binds;
                                    r.bind(f.strlen, "strlen");
                                  });
  constexpr int kThreads = 8;
  std::vector<const LibcFunctions*> seen(kThreads, nullptr);
  std::vector<std::size_t> lengths(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Result<const LibcFunctions*> table = libc.load();
      if (!table) return;
      seen[i] = *table;
      lengths[i] = (*table)->strlen("norvo");
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(binds.load(), 1);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_NE(seen[i], nullptr);
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(lengths[i], 5u);
  }
}

}  // namespace
}  // namespace norvo
