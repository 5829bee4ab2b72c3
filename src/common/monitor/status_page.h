// The self-contained HTML status page that a service serves at "/".
//
// A service describes its page as static markup (the sections, with empty tables that its script
// fills) and a script that fetches the service's JSON endpoints and builds the rows. This unit
// wraps both into one document with the shared style sheet (light and dark by the system's
// preference, narrow screens) and the shared script helpers, and answers it with a
// Content-Security-Policy that lets only this page's own script and style run, by a nonce that is
// new for every answer, and lets the page talk to its own origin only.
//
// Everything that comes from outside reaches the page only through the JSON endpoints, and the
// shared helpers put it into the document as text (textContent), never as markup. The markup and
// the script given here are the service's own, trusted text; values put into markup on the
// server side go through escapeHtml.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/http/http_types.h"

namespace norvo::status {

struct PageSpec {
  std::string title;  // plain text; escaped when written
  // <meta name=... content=...> pairs, a way to hand settings to the script (plain text, escaped).
  std::vector<std::pair<std::string, std::string>> meta;
  std::string bodyHtml;  // trusted markup inside <main>
  std::string script;    // trusted script, run after the shared helpers (global `N`)
};

// Escapes &, <, >, " and ' for use in HTML text and quoted attribute values.
std::string escapeHtml(std::string_view text);

// The whole document, with nonce set on its <script> and <style> elements.
std::string renderPage(const PageSpec& spec, std::string_view nonce);

// The Content-Security-Policy value for a page rendered with nonce.
std::string contentSecurityPolicy(std::string_view nonce);

// A fresh nonce: 16 random bytes in base64.
std::string newNonce();

// GET answers the page (status 200, text/html, the policy and the usual hardening headers);
// any other method gets the plain-text 405 "method not allowed".
http::Response servePage(const PageSpec& spec, const http::Request& request);

}  // namespace norvo::status
