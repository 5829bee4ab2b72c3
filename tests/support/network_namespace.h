// A network namespace of its own for a process under test, joined to the host by a veth pair, so
// that a test can cut the process off the network (take its link down) without closing any of
// its sockets: to the process it looks like a machine whose cable was pulled, not one whose
// connections were reset.
//
// The host end and the namespace end get the two addresses of a /30 in 10.213.0.0/16 that no
// interface uses yet. Servers on the host that the process must reach listen on hostAddress()
// (a TcpForwarder there relays to ones bound to 127.0.0.1); the process's own servers are reached
// at innerAddress(). Making a namespace needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and the `ip`
// tool; create() says why when either is missing, for the test to skip with.
//
// Thread-safety: a NetworkNamespace is driven by one test thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/common/error.h"

namespace norvo::test {

class NetworkNamespace {
 public:
  // A new namespace with its link up. The error says why none could be made.
  static Result<std::unique_ptr<NetworkNamespace>> create();
  // Removes the veth pair and the namespace; processes still in it are the test's to end first.
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const { return name_; }
  const std::string& hostAddress() const { return hostAddress_; }
  const std::string& innerAddress() const { return innerAddress_; }

  // The program and arguments that run `program args...` inside the namespace (for
  // runProgram or NorvoProcess::startProgram). The process keeps its pid: `ip netns exec` execs.
  std::pair<std::string, std::vector<std::string>> command(const std::string& program,
                                                          std::vector<std::string> args) const;

  // Takes the namespace's end of the link down (packets stop both ways, sockets stay open), or
  // brings it back up.
  Status linkDown();
  Status linkUp();

 private:
  NetworkNamespace() = default;
  Status ip(std::vector<std::string> args) const;

  std::string name_;
  std::string hostLink_;
  std::string innerLink_;
  std::string hostAddress_;
  std::string innerAddress_;
  bool made_ = false;     // the namespace exists
  bool linked_ = false;   // the veth pair exists
};

}  // namespace norvo::test
