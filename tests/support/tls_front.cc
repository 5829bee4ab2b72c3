/*
 * Starts the TLS front as a python3 child process running the script from the source tree against
 * a fresh temporary directory. It then reads one ready line from the child's standard output for
 * the port and the CA file path. The destructor asks the child to stop and removes the directory.
 */
#include "tests/support/tls_front.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "src/common/os/process.h"
#include "tests/support/build_paths.h"

namespace norvo::test {
namespace {

std::string scriptPath() { return sourceDir() + "/tests/support/tls_front.py"; }

Result<std::string> makeTempDirectory() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // When the standard temporary path cannot be determined, /tmp is used instead.
  if (ec) base = "/tmp";
  // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the path of the created
  // directory.
  std::string pattern = (base / "norvo-tls-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return fail("creating temporary directory in " + base.string() + ": " +
                std::error_code(errno, std::generic_category()).message());
  }
  return pattern;
}

}  // namespace

Result<std::unique_ptr<TlsFront>> TlsFront::start(int backendPort) {
  Result<std::string> python = lookPath("python3");
  if (!python) return fail(Error::wrap("starting tls front", python.error()));
  Result<std::string> directory = makeTempDirectory();
  if (!directory) return fail(directory.error());

  // Plain new is needed because the constructor is private and std::make_unique cannot reach it.
  std::unique_ptr<TlsFront> front(new TlsFront());
  front->directory_ = *directory;
  if (!front->process_.startProgram(*python, {scriptPath(), "--backend-port",
                                              std::to_string(backendPort), "--dir", *directory})) {
    return fail("starting tls front: " + front->process_.err());
  }
  // The script prints its line only once it listens; making the keys takes well under a second,
  // the wait is generous for loaded machines.
  std::optional<std::string> line = front->process_.readStdoutLine(std::chrono::seconds(60));
  // For a line such as "port=8443 ca=/d/ca.pem" the port is the text between the two keys, 8443,
  // and the CA file is everything after " ca=", so that path may contain spaces.
  const std::string portKey = "port=", caKey = " ca=";
  std::size_t caAt = line ? line->find(caKey) : std::string::npos;
  if (!line || line->rfind(portKey, 0) != 0 || caAt == std::string::npos) {
    return fail("starting tls front: no ready line; its standard error: " + front->process_.err());
  }
  front->port_ = std::stoi(line->substr(portKey.size(), caAt - portKey.size()));
  front->caFile_ = line->substr(caAt + caKey.size());
  // The CA directory is not read from the line; it is taken as the ca-dir subdirectory of the
  // temporary directory.
  front->caDir_ = (std::filesystem::path(*directory) / "ca-dir").string();
  return front;
}

TlsFront::~TlsFront() {
  // The wait runs only when the signal could be sent.
  if (process_.sendSignal(SIGTERM)) process_.wait(std::chrono::seconds(10));
  // A front that did not stop is killed by process_'s own destructor; the files go either way.
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

std::string TlsFront::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace norvo::test
