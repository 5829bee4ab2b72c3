/*
 * Exercises LazyLibrary against the C library and libcurl. It covers the platform's shared-library
 * file name, loading a function table once and caching it, and failures that carry the library's
 * label and repeat unchanged. It also covers tables declared through the NORVO_LAZY_MEMBER and
 * NORVO_LAZY_BIND list macros, and call() answering a given fallback when the library cannot load.
 */
#include "src/common/os/lazy_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/common/http/curl_library.h"

namespace norvo {
namespace {

// This is a one-entry table whose member has strlen's own pointer type, so calls through it are
// checked against strlen's signature.
struct LibcFunctions {
  decltype(&::strlen) strlen;
};

TEST(LazyLibraryTest, PlatformFileNames) {
#if defined(__APPLE__)
  EXPECT_EQ(sharedLibraryFileName("libcurl", 4), "libcurl.4.dylib");
#else
  EXPECT_EQ(sharedLibraryFileName("libcurl", 4), "libcurl.so.4");
#endif
}

TEST(LazyLibraryTest, LoadsTheTableOnceAndKeepsIt) {
  int binds = 0;
  LazyLibrary<LibcFunctions> libc("libc", sharedLibraryFileName("libc", 6),
                                  [&binds](SymbolResolver& r, LibcFunctions& f) {
                                    ++binds;
                                    r.bind(f.strlen, "strlen");
                                  });
  Result<const LibcFunctions*> first = libc.load();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)->strlen("four"), 4u);
  Result<const LibcFunctions*> second = libc.load();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(binds, 1);
}

TEST(LazyLibraryTest, FailuresNameTheLibraryAndStay) {
  int binds = 0;
  // No system has this file name, so loading fails when the file is opened and the bind callback
  // is never reached, as the final check on binds shows.
  LazyLibrary<LibcFunctions> missing("libnothing", "libnorvo-no-such-library.so.1",
                                     [&binds](SymbolResolver&, LibcFunctions&) { ++binds; });
  // There are two attempts, and each must fail with the same text.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<const LibcFunctions*> loaded = missing.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(),
              "loading libnothing: libnorvo-no-such-library.so.1: cannot open shared object file: "
              "No such file or directory");
  }
  EXPECT_EQ(binds, 0);

  // A library that lacks a function the table lists fails as a whole.
  LazyLibrary<LibcFunctions> incomplete("libc", sharedLibraryFileName("libc", 6),
                                        [](SymbolResolver& r, LibcFunctions& f) {
                                          r.bind(f.strlen, "norvo_no_such_function");
                                        });
  Result<const LibcFunctions*> loaded = incomplete.load();
  ASSERT_FALSE(loaded);
  // Only the prefix and suffix are checked, because the text between them comes from the system
  // loader and varies.
  EXPECT_TRUE(loaded.error().text().starts_with("loading libc: ")) << loaded.error().text();
  EXPECT_TRUE(loaded.error().text().ends_with("undefined symbol: norvo_no_such_function"))
      << loaded.error().text();
}

// A table written as a list; the second entry's prefix shows how the full name is made.
#define NORVO_TEST_LIBC_FUNCTIONS(X) X(, strlen) X(str, cmp)

struct ListedFunctions {
  // Expands to one member per list entry, named by the entry's second part, so the second entry
  // yields a member called cmp.
  NORVO_TEST_LIBC_FUNCTIONS(NORVO_LAZY_MEMBER)
};

void bindListed(SymbolResolver& resolver, ListedFunctions& table) {
  NORVO_TEST_LIBC_FUNCTIONS(NORVO_LAZY_BIND)
}

TEST(LazyLibraryTest, CallsForwardWhenLoadedAndAnswerTheFallbackOtherwise) {
  LazyLibrary<ListedFunctions> libc("libc", sharedLibraryFileName("libc", 6), bindListed);
  ASSERT_TRUE(libc.check());
  ASSERT_NE(libc.get(), nullptr);
  // call() takes the member, a fallback value and the arguments. With the library loaded, the
  // fallback 99 is ignored and strlen gives 4.
  EXPECT_EQ(libc.call(&ListedFunctions::strlen, std::size_t{99}, "four"), 4u);
  EXPECT_EQ(libc.call(&ListedFunctions::cmp, 99, "a", "a"), 0);

  LazyLibrary<ListedFunctions> missing("libnothing", "libnorvo-no-such-library.so.1", bindListed);
  // When loading fails, get() answers null rather than an error, and call() then returns the
  // fallback 99.
  EXPECT_EQ(missing.get(), nullptr);
  EXPECT_EQ(missing.call(&ListedFunctions::strlen, std::size_t{99}, "four"), 99u);
  EXPECT_EQ(missing.call(&ListedFunctions::cmp, 99, "a", "a"), 99);
  Status checked = missing.check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(),
            "loading libnothing: libnorvo-no-such-library.so.1: cannot open shared object file: "
            "No such file or directory");
}

TEST(LazyLibraryTest, LibcurlTableIsComplete) {
  Result<const CurlFunctions*> curl = loadCurl();
  ASSERT_TRUE(curl) << curl.error().text();
  // CURLVERSION_NOW asks for the version-info layout this build was compiled against.
  const curl_version_info_data* info = (*curl)->version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_GE(info->version_num, 0x075500u);  // 7.85.0: the oldest the package accepts
}

}  // namespace
}  // namespace norvo
