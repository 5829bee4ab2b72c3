#include "src/common/net/lan_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/common/net/ip.h"
#include "src/common/text.h"

namespace norvo {
namespace {

// getifaddrs lists one entry per address (plus link-level entries), not one per interface, and may
// list an interface's IPv4 addresses before another interface's link entry. Grouping the entries by
// name in first-seen order gives the interfaces in the system's order, each with its addresses in
// listed order.
struct Interface {
  std::string name;
  unsigned int flags = 0;
  std::vector<const sockaddr*> addresses;
};

std::vector<Interface> groupByInterface(const ifaddrs* list) {
  std::vector<Interface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    std::string_view name = entry->ifa_name;
    Interface* found = nullptr;
    for (Interface& candidate : interfaces) {
      if (candidate.name == name) {
        found = &candidate;
        break;
      }
    }
    if (found == nullptr) {
      found = &interfaces.emplace_back(
          Interface{.name = std::string(name), .flags = entry->ifa_flags, .addresses = {}});
    }
    found->addresses.push_back(entry->ifa_addr);
  }
  return interfaces;
}

// The IPv4 address an entry stands for, or nullopt for an entry that carries no IP address, a
// loopback address or an IPv6 address that is not an IPv4-mapped one.
std::optional<IpAddress> usableIPv4(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  IpAddress ip;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    ip = IpAddress::v4(ntohl(in->sin_addr.s_addr));
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    ip = IpAddress::v6(bytes);  // a mapped address comes out as IPv4
  } else {
    return std::nullopt;
  }
  // ::1 and every other IPv6 address, and 127.0.0.0/8.
  if (!ip.isV4() || ip.bytes()[0] == 127) return std::nullopt;
  return ip;
}

}  // namespace

Result<std::string> lanIP() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    int error = errno;
    return fail(fmt::format("listing network interfaces: {}", systemErrorMessage(error)));
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

  for (const Interface& interface : groupByInterface(list.get())) {
    // Only "up" and "loopback" count; running, point-to-point and the rest do not matter.
    if ((interface.flags & IFF_UP) == 0 || (interface.flags & IFF_LOOPBACK) != 0) continue;
    for (const sockaddr* address : interface.addresses) {
      std::optional<IpAddress> v4 = usableIPv4(address);
      if (v4) return v4->text();
    }
  }
  return fail("no non-loopback IPv4 address found");
}

}  // namespace norvo
