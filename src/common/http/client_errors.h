// How the HTTP client words its failures: '<Method> "<url>": <reason>', with the reason in our
// lower-case style and the URL shown without its password. The exchange (http_client.cc) picks
// the reason; the words are made here.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "src/common/http/curl_library.h"

namespace norvo::http {

// Library messages start with a capital ("Failed to ..."); ours are lower case. Acronyms
// ("OpenSSL", "SSL") keep theirs.
std::string lowerFirst(std::string s);

// "POST" -> "Post", as errors name the request.
std::string methodWord(std::string_view method);

// The URL as errors show it: a password in the user information is replaced by "***".
std::string redactedUrl(std::string_view url);

// Milliseconds as a short duration: "5s", "1.5s", "250ms".
std::string formatDuration(std::chrono::milliseconds duration);

// Why a certificate was refused, as "tls: failed to verify certificate: <reason>"; host is
// the name the certificate was checked against.
std::string certificateReason(const CurlFunctions& curl, CURL* easy, const std::string& host,
                              const std::string& detail);

// Why a connection could not be made, from the system's error where libcurl kept it; detail
// is libcurl's own text, used when there is none.
std::string connectReason(const CurlFunctions& curl, CURL* easy, const std::string& detail);

}  // namespace norvo::http
