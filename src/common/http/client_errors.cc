#include "src/common/http/client_errors.h"

#include <fmt/format.h>

#include <cerrno>

#include "src/common/quote.h"
#include "src/common/text.h"

namespace norvo::http {
namespace {

bool tlsBackendIsOpenSsl(const CurlFunctions& curl) {
  const curl_version_info_data* info = curl.version_info(CURLVERSION_NOW);
  std::string_view ssl = info != nullptr && info->ssl_version != nullptr ? info->ssl_version : "";
  return ssl.starts_with("OpenSSL") || ssl.starts_with("LibreSSL") || ssl.starts_with("BoringSSL");
}

}  // namespace

// Library messages start with a capital ("Failed to ..."); ours are lower case. Acronyms
// ("OpenSSL", "SSL") keep theirs.
std::string lowerFirst(std::string s) {
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = asciiLower(s[0]);
  }
  return s;
}

// "POST" -> "Post", as errors name the request.
std::string methodWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string word(1, method[0]);
  word += asciiLower(method.substr(1));
  return word;
}

// The URL as errors show it: a password in the user information is replaced by "***".
std::string redactedUrl(std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  std::size_t authorityStart = schemeEnd + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authorityStart + colon + 1)) + "***" +
         std::string(url.substr(authorityStart + at));
}

// Milliseconds as a short duration: "5s", "1.5s", "250ms".
std::string formatDuration(std::chrono::milliseconds duration) {
  long long ms = duration.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

std::string certificateReason(const CurlFunctions& curl, CURL* easy, const std::string& host,
                              const std::string& detail) {
  const std::string prefix = "tls: failed to verify certificate: ";
  long verify = 0;
  if (tlsBackendIsOpenSsl(curl) &&
      curl.easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK) {
    // Verification codes of the OpenSSL family (X509_V_ERR_*).
    switch (verify) {
      case 2:   // unable to get issuer certificate
      case 18:  // self-signed certificate
      case 19:  // self-signed certificate in chain
      case 20:  // unable to get local issuer certificate
      case 21:  // unable to verify the first certificate
        return prefix + "x509: certificate signed by unknown authority";
      case 9:   // not yet valid
      case 10:  // expired
        return prefix + "x509: certificate has expired or is not yet valid";
      case 0:   // the chain is fine, so the name did not match
      case 62:  // hostname mismatch
        return prefix + "x509: certificate is not valid for " + quote(host);
      default:
        break;
    }
  }
  return prefix + lowerFirst(detail);
}

std::string connectReason(const CurlFunctions& curl, CURL* easy, const std::string& detail) {
  long osErrno = 0;
  curl.easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  switch (osErrno) {
    case ECONNREFUSED:
      return "connection refused";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case ETIMEDOUT:
      return "connection timed out";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    default:
      return lowerFirst(detail);
  }
}

}  // namespace norvo::http
