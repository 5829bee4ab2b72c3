// The machine's LAN address: the first IPv4 address of an interface that is up and not loopback,
// in the order the operating system lists interfaces and addresses.
#pragma once

#include <string>

#include "src/common/error.h"

namespace norvo {

// Dotted-decimal IPv4, or "no non-loopback IPv4 address found".
Result<std::string> lanIP();

}  // namespace norvo
