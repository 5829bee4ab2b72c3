#include "src/common/os/lazy_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace norvo {

std::string sharedLibraryFileName(std::string_view name, int major) {
  // The one place that knows how platforms name versioned shared libraries.
#if defined(__APPLE__)
  return fmt::format("{}.{}.dylib", name, major);
#else
  return fmt::format("{}.so.{}", name, major);
#endif
}

Result<void*> openSharedLibrary(const std::string& fileName) {
  // RTLD_LOCAL keeps the library's symbols out of the global namespace, so they never stand in
  // for another library's; RTLD_NOW finds a broken installation here rather than mid-request.
  void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return fail(reason != nullptr ? reason : fileName + ": cannot be opened");
  }
  return handle;
}

void* SymbolResolver::find(const char* symbol) {
  if (error_) return nullptr;
  dlerror();  // clear an earlier message, so a null symbol is told apart from a missing one
  void* address = dlsym(handle_, symbol);
  if (address == nullptr) {
    const char* reason = dlerror();
    if (reason != nullptr) error_ = reason;
  }
  return address;
}

}  // namespace norvo
