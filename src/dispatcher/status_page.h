// The dispatcher's status page at GET /: the slots, the queue when the dispatcher has one, and
// the recent events, refreshed every few seconds from /slots, /queue and /events.
//
// Thread-safety: a pure function, safe from any thread.
#pragma once

#include <string>

#include "src/common/monitor/status_page.h"

namespace norvo::dispatcher {

// forgejoURL: the Forgejo base URL; issues are linked as <base>/<owner>/<name>/issues/<n> when it
// is an http(s) URL and the repository is a plain owner/name.
status::PageSpec dispatcherStatusPage(const std::string& forgejoURL);

}  // namespace norvo::dispatcher
