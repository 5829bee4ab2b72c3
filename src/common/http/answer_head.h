// The head of an HTTP answer as the server writes it, and the header test its connections use.
//
// Framing is the server's: the head always carries its own Content-Length and Connection,
// whatever the handler set, header values from outside cannot add lines, and the Date header is
// made once per second per thread.
#pragma once

#include <string>
#include <string_view>

#include "src/common/http/http_types.h"

namespace norvo::http {

// Appends the answer's status line and headers to out; whether the body goes after them (not
// for HEAD requests, nor for 1xx, 204 and 304 answers).
bool serializeHead(std::string& out, const Response& response, int minorVersion, bool head,
                   bool keepAlive);

// Whether a comma-separated header value (such as Connection's) holds token, in any letter case.
bool containsTokenIgnoreCase(std::string_view list, std::string_view token);

}  // namespace norvo::http
