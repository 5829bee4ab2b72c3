// The relay's status page at GET /: per target URL its queue and last delivery result, the
// registrations, and the recent webhooks with what became of them, refreshed every few seconds
// from /targets, /registrations and /events.
//
// Thread-safety: a pure function, safe from any thread.
#pragma once

#include "src/common/monitor/status_page.h"

namespace norvo::relay {

status::PageSpec relayStatusPage();

}  // namespace norvo::relay
