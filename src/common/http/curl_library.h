// libcurl, opened when a command first sends an HTTP request.
//
// libcurl and the libraries it pulls in (TLS, Kerberos, LDAP, SSH, IDN, ...) are most of what the
// dynamic loader would map at start-up, for the many commands that never touch the network. So
// the program is built against libcurl's headers only and reaches its functions through this
// table, filled from the shared library (libcurl.so.4, libcurl.4.dylib on macOS) on first use.
//
// The members are the libcurl functions of the same name without the "curl_" prefix (the headers
// define some of those names as macros). To call another function, add it to the list below.
//
// Thread-safety: loadCurl() may be called from any thread; the table never changes once loaded.
#pragma once

#include <cstddef>

#include <curl/curl.h>

#include "src/common/error.h"
#include "src/common/os/lazy_library.h"

namespace norvo {

#define NORVO_CURL_FUNCTIONS(X)                                                              \
  X(curl_, global_init) X(curl_, version_info) X(curl_, free)                                 \
  X(curl_, easy_init) X(curl_, easy_cleanup) X(curl_, easy_reset) X(curl_, easy_setopt) X(curl_, easy_getinfo)    \
  X(curl_, easy_perform) X(curl_, easy_strerror)                                              \
  X(curl_, url) X(curl_, url_cleanup) X(curl_, url_set) X(curl_, url_get)                     \
  X(curl_, url_strerror)                                                                      \
  X(curl_, slist_append) X(curl_, slist_free_all)                                             \
  X(curl_, multi_init) X(curl_, multi_cleanup) X(curl_, multi_setopt)                         \
  X(curl_, multi_add_handle) X(curl_, multi_remove_handle) X(curl_, multi_perform)            \
  X(curl_, multi_poll) X(curl_, multi_wakeup) X(curl_, multi_info_read)                       \
  X(curl_, multi_strerror)

struct CurlFunctions {
  NORVO_CURL_FUNCTIONS(NORVO_LAZY_MEMBER)
};

// The table, after opening libcurl on the first call. Fails with "loading libcurl: <reason>" when
// the library or one of the functions is missing, the same on every call.
Result<const CurlFunctions*> loadCurl();

// Whether a transfer failed in its TLS layer (handshake, certificates, keys).
bool isCurlTlsError(CURLcode code);

// Whether a failed transfer had sent the whole request (headers and body of bodySize bytes)
// before it failed, so the peer may have acted on it. When libcurl cannot tell, true.
bool curlSentWholeRequest(const CurlFunctions& curl, CURL* easy, CURLcode code,
                          std::size_t bodySize);

}  // namespace norvo
