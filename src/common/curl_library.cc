/*
 * Keeps a lazily opened libcurl behind a table of function pointers, and classifies failed
 * transfers. loadCurl() binds each table member to its exported symbol on first use and returns
 * the same result afterwards. isCurlTlsError() groups libcurl's TLS-layer codes.
 * curlSentWholeRequest() uses those and the connect failures to decide, from libcurl's transfer
 * counters, whether the peer could have received the whole request.
 */
#include "src/common/curl_library.h"

#include "src/common/lazy_library.h"

namespace norvo {

Result<const CurlFunctions*> loadCurl() {
  // A function-local static, so the library object is built once even when several threads make
  // the first call; each bind pairs a table member with the exported symbol it is filled from.
  static LazyLibrary<CurlFunctions> library(
      "libcurl", sharedLibraryFileName("libcurl", 4), [](SymbolResolver& r, CurlFunctions& f) {
        r.bind(f.global_init, "curl_global_init");
        r.bind(f.version_info, "curl_version_info");
        r.bind(f.free, "curl_free");
        r.bind(f.easy_init, "curl_easy_init");
        r.bind(f.easy_cleanup, "curl_easy_cleanup");
        r.bind(f.easy_reset, "curl_easy_reset");
        r.bind(f.easy_setopt, "curl_easy_setopt");
        r.bind(f.easy_getinfo, "curl_easy_getinfo");
        r.bind(f.easy_perform, "curl_easy_perform");
        r.bind(f.easy_strerror, "curl_easy_strerror");
        r.bind(f.url, "curl_url");
        r.bind(f.url_cleanup, "curl_url_cleanup");
        r.bind(f.url_set, "curl_url_set");
        r.bind(f.url_get, "curl_url_get");
        r.bind(f.url_strerror, "curl_url_strerror");
        r.bind(f.slist_append, "curl_slist_append");
        r.bind(f.slist_free_all, "curl_slist_free_all");
        r.bind(f.multi_init, "curl_multi_init");
        r.bind(f.multi_cleanup, "curl_multi_cleanup");
        r.bind(f.multi_setopt, "curl_multi_setopt");
        r.bind(f.multi_add_handle, "curl_multi_add_handle");
        r.bind(f.multi_remove_handle, "curl_multi_remove_handle");
        r.bind(f.multi_perform, "curl_multi_perform");
        r.bind(f.multi_poll, "curl_multi_poll");
        r.bind(f.multi_wakeup, "curl_multi_wakeup");
        r.bind(f.multi_info_read, "curl_multi_info_read");
        r.bind(f.multi_strerror, "curl_multi_strerror");
      });
  return library.load();
}

bool isCurlTlsError(CURLcode code) {
  // Only the codes listed count as TLS failures; any other code, CURLE_OK included, gives false.
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

bool curlSentWholeRequest(const CurlFunctions& curl, CURL* easy, CURLcode code, std::size_t bodySize) {
  // Resolution, connect and TLS failures end before any request byte reaches the peer, so these
  // answer false without consulting libcurl.
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
      code == CURLE_COULDNT_CONNECT || isCurlTlsError(code)) {
    return false;
  }
  long requestSize = 0;
  curl_off_t uploaded = 0;
  if (curl.easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestSize) != CURLE_OK ||
      curl.easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) != CURLE_OK) {
    return true;  // unknown: assume the peer may have it
  }
  // REQUEST_SIZE counts header bytes sent and SIZE_UPLOAD_T body bytes. Headers of 120 bytes with
  // 500 of 500 body bytes gives true, 200 of 500 gives false, and no headers sent gives false.
  return requestSize > 0 && uploaded >= static_cast<curl_off_t>(bodySize);
}

}  // namespace norvo
