// libcurl, opened when a command first sends an HTTP request.
//
// libcurl and the libraries it pulls in (TLS, Kerberos, LDAP, SSH, IDN, ...) are most of what the
// dynamic loader would map at start-up, for the many commands that never touch the network. So
// the program is built against libcurl's headers only and reaches its functions through this
// table, filled from the shared library (libcurl.so.4, libcurl.4.dylib on macOS) on first use.
//
// The members are the libcurl functions of the same name without the "curl_" prefix (the headers
// define some of those names as macros). To call another function, add a member here and bind it
// in curl_library.cc.
//
// Thread-safety: loadCurl() may be called from any thread; the table never changes once loaded.
#pragma once

#include <cstddef>

#include <curl/curl.h>

#include "src/common/error.h"

namespace norvo {

struct CurlFunctions {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_free) free;

  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;

  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;

  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;

  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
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
