// Shared libraries opened when first needed instead of at start-up.
//
// Every library a program links is mapped by the dynamic loader before main runs, together with
// everything it depends on in turn, and every command pays for that, also the many that never
// call it. A LazyLibrary opens its library with dlopen on the first load() and fills a table of
// function pointers (a struct the caller defines) by name, once. Later calls return the same
// table, or the same error, so a missing library or function is reported by every command that
// needs it and by no other. The library stays open for the life of the process.
//
// A table is best written as one list naming each function once, which declares the members and
// binds them alike (NORVO_LAZY_MEMBER, NORVO_LAZY_BIND below). A program built against a
// library's header only can define the library's functions itself as forwarders through call(),
// which answers a fallback value while the library cannot be opened.
//
// Thread-safety: load() may be called from several threads at once; the first call does the
// work while the others wait for it, and the table is never changed afterwards.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/common/error.h"

// For a list macro that applies X to (prefix, name) for each function prefix##name:
//   #define NORVO_FOO_FUNCTIONS(X) X(foo_, open) X(foo_, close)
//   struct FooFunctions { NORVO_FOO_FUNCTIONS(NORVO_LAZY_MEMBER) };
//   LazyLibrary<FooFunctions> library("libfoo", sharedLibraryFileName("libfoo", 1),
//       [](SymbolResolver& resolver, FooFunctions& table) {
//         NORVO_FOO_FUNCTIONS(NORVO_LAZY_BIND)
//       });
// declares the members open and close and binds them to foo_open and foo_close. The members
// drop the prefix because a header may define the full names as macros.
#define NORVO_LAZY_MEMBER(prefix, name) decltype(&::prefix##name) name;
#define NORVO_LAZY_BIND(prefix, name) resolver.bind(table.name, #prefix #name);

namespace norvo {

// The file name under which the platform's loader finds major version `major` of library `name`:
// "libcurl.so.4" on ELF systems, "libcurl.4.dylib" on macOS.
std::string sharedLibraryFileName(std::string_view name, int major);

// Looks up functions in one opened library; the first name that is missing makes it fail.
class SymbolResolver {
 public:
  explicit SymbolResolver(void* handle) : handle_(handle) {}

  template <typename Function>
  void bind(Function*& slot, const char* symbol) {
    slot = reinterpret_cast<Function*>(find(symbol));
  }
  // The loader's message for the first missing name ("...: undefined symbol: curl_foo").
  const std::optional<std::string>& error() const { return error_; }

 private:
  void* find(const char* symbol);

  void* handle_;
  std::optional<std::string> error_;
};

// Opens `fileName` (searched as the loader searches for linked libraries), keeping it open.
// Fails with the loader's message, which names the file.
Result<void*> openSharedLibrary(const std::string& fileName);

template <typename Table>
class LazyLibrary {
 public:
  using Binder = std::function<void(SymbolResolver&, Table&)>;

  // `label` names the library in errors: "loading <label>: <loader's message>".
  LazyLibrary(std::string label, std::string fileName, Binder bind)
      : label_(std::move(label)), fileName_(std::move(fileName)), bind_(std::move(bind)) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The table on success; on failure "loading <label>: <reason>", the same on every call.
  Result<const Table*> load() {
    std::call_once(once_, [this] { error_ = fill(); });
    if (error_) return fail(*error_);
    return &table_;
  }
  // load() without the table: "loading <label>: <reason>" on failure.
  Status check() {
    Result<const Table*> table = load();
    if (!table) return fail(std::move(table.error()));
    return {};
  }
  // The table, or nullptr when the library cannot be opened.
  const Table* get() {
    Result<const Table*> table = load();
    return table ? *table : nullptr;
  }
  // Calls the table's function `member` with args, or answers `otherwise` when the library cannot
  // be opened.
  template <typename Function, typename Otherwise, typename... Args>
  auto call(Function* Table::*member, Otherwise otherwise, Args... args) {
    const Table* table = get();
    return table != nullptr ? (table->*member)(args...) : otherwise;
  }

 private:
  std::optional<Error> fill() {
    Result<void*> handle = openSharedLibrary(fileName_);
    if (!handle) return Error::wrap("loading " + label_, handle.error());
    SymbolResolver resolver(*handle);
    bind_(resolver, table_);
    if (resolver.error()) return Error("loading " + label_ + ": " + *resolver.error());
    return std::nullopt;
  }

  // Constant after construction.
  const std::string label_;
  const std::string fileName_;
  const Binder bind_;

  // Written once, inside call_once; only read afterwards.
  std::once_flag once_;
  Table table_{};
  std::optional<Error> error_;
};

}  // namespace norvo
