/*
 * Opens libcurl once into a function table, tells which transfer errors come from its TLS layer,
 * and judges whether a failed transfer sent its whole request. Lookups of resolve, connect and TLS
 * failures need no handle, while the sent-whole check reads two counters from the easy handle.
 */
#include "src/common/http/curl_library.h"

namespace norvo {

Result<const CurlFunctions*> loadCurl() {
  // A function-local static, so every call shares one library object and only the first call
  // builds it.
  static LazyLibrary<CurlFunctions> library(
      "libcurl", sharedLibraryFileName("libcurl", 4),
      [](SymbolResolver& resolver, CurlFunctions& table) {
        NORVO_CURL_FUNCTIONS(NORVO_LAZY_BIND)
      });
  return library.load();
}

bool isCurlTlsError(CURLcode code) {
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
  // These failures are treated as happening before any request byte left, so libcurl's counters
  // are not consulted.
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
  // Whole means header bytes went out and the upload reached bodySize: a body of 100 bytes with 60
  // uploaded gives false, and 100 uploaded gives true.
  return requestSize > 0 && uploaded >= static_cast<curl_off_t>(bodySize);
}

}  // namespace norvo
