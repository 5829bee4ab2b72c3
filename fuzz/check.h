// What the fuzz targets share: a property check that ends the run with a message, after which
// libFuzzer keeps the input that broke the property as a crash-* reproducer.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace norvo::fuzz {

[[noreturn]] inline void propertyFailed(const char* property, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, property);
  std::abort();
}

}  // namespace norvo::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::norvo::fuzz::propertyFailed(#cond, __FILE__, __LINE__))
