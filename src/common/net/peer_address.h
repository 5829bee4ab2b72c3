// The address of a connected socket's peer, as text.
#pragma once

#include <string>

namespace norvo {

// The peer's IP address as text, IPv4-mapped IPv6 addresses in their IPv4 form (so one
// allow-list rule sees one spelling); "" when the socket has no IP peer.
std::string peerAddress(int fd);

}  // namespace norvo
