// A TLS front for HTTPS tests.
//
// TlsFront makes a throwaway CA and a server certificate for "localhost" and "127.0.0.1" in a
// fresh temporary directory, and terminates TLS on 127.0.0.1:<port()>, forwarding the plain bytes
// of each connection to a plain server on 127.0.0.1:<backend port> (a stub server, say). Point
// SSL_CERT_FILE at caFile() (or SSL_CERT_DIR at caDir()) so that the client trusts it. The work is
// done by tests/support/tls_front.py under python3, with the openssl command; start() returns once
// the port accepts connections.
//
// Thread-safety: start() may be called from several threads at once; a TlsFront's accessors are
// constant after start(). The destructor stops the front and removes the directory.
#pragma once

#include <memory>
#include <string>

#include "src/common/error.h"
#include "tests/support/binary_runner.h"

namespace norvo::test {

class TlsFront {
 public:
  static Result<std::unique_ptr<TlsFront>> start(int backendPort);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>", without trailing slash.
  std::string url() const;
  // The CA certificate in PEM form, and a directory holding it under its hash name.
  const std::string& caFile() const { return caFile_; }
  const std::string& caDir() const { return caDir_; }

 private:
  TlsFront() = default;

  std::string directory_;  // the temporary directory, removed by the destructor
  std::string caFile_;
  std::string caDir_;
  int port_ = 0;
  NorvoProcess process_;
};

}  // namespace norvo::test
