// A stand-in for the Forgejo pod as kubectl shows it: a `kubectl` script in a temporary bin
// directory that records each call's arguments and cats files from a temporary "pod" tree.
// The real zstd compresses the fixtures and decompresses them in the code under test.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "src/common/os/process.h"

namespace norvo::test {

class FakePod {
 public:
  FakePod() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "norvo-fake-pod-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "pod");
    std::filesystem::create_directories(root_ / "empty");
    serveWith("exec /bin/cat \"$file\"");
  }
  ~FakePod() { std::filesystem::remove_all(root_); }
  FakePod(const FakePod&) = delete;
  FakePod& operator=(const FakePod&) = delete;

  // Replaces how the stand-in kubectl answers for a file that exists: a shell line in which
  // $file names it (the default cats it whole). For kubectl failing partway, or at once.
  void serveWith(const std::string& line) {
    std::ofstream script(root_ / "bin" / "kubectl");
    // Records the call, insists on the shape `exec -n NS deployment/D -c C -- cat PATH`, and
    // fails like kubectl does when the file is not in the pod.
    script << "#!/bin/sh\n"
           << "printf '[%s]' \"$@\" >> '" << callsFile() << "'\n"
           << "echo >> '" << callsFile() << "'\n"
           << "if [ \"$#\" -ne 9 ] || [ \"$1\" != exec ] || [ \"$7\" != -- ] || [ \"$8\" != cat ]; "
              "then\n"
           << "  echo 'kubectl stub: unexpected arguments' >&2; exit 2\n"
           << "fi\n"
           << "file='" << (root_ / "pod").string() << "'\"$9\"\n"
           << "if [ ! -f \"$file\" ]; then\n"
           << "  echo \"cat: $9: No such file or directory\" >&2\n"
           << "  echo 'command terminated with exit code 1' >&2\n"
           << "  exit 1\n"
           << "fi\n"
           << line << "\n";
    script.close();
    ::chmod((root_ / "bin" / "kubectl").c_str(), 0755);
  }

  // Stores text zstd-compressed at podPath; returns false when zstd failed.
  bool addLog(const std::string& podPath, const std::string& text) {
    auto compressed = runProcess(
        {.args = {"zstd", "-q", "-c", "-"}, .input = text, .stderrMode = StderrMode::kCapture});
    if (!compressed) return false;
    addRaw(podPath, compressed->out);
    return true;
  }
  // Stores bytes unchanged at podPath.
  void addRaw(const std::string& podPath, const std::string& bytes) {
    std::filesystem::path file = root_ / "pod" / std::filesystem::path(podPath).relative_path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

  std::string binDir() const { return (root_ / "bin").string(); }
  // A directory with no programs at all.
  std::string emptyDir() const { return (root_ / "empty").string(); }
  // PATH with the stand-in kubectl first, then the test's own PATH (for zstd).
  std::string path() const {
    const char* inherited = std::getenv("PATH");
    return binDir() + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
  }
  // One line per kubectl call, each argument in brackets.
  std::string calls() const {
    std::ifstream in(callsFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string callsFile() const { return (root_ / "calls").string(); }

  std::filesystem::path root_;
};

// Text of about size bytes that compresses well but not trivially, without a final line feed.
inline std::string sampleLog(std::size_t size) {
  std::ostringstream text;
  for (std::size_t i = 0; static_cast<std::size_t>(text.tellp()) < size; ++i) {
    text << "2024-05-01T12:00:" << (i % 60) << "Z step " << i * 7919 % 1000 << " ✓ ok\n";
  }
  std::string out = text.str();
  out.resize(size);
  if (out.back() == '\n') out.back() = '.';
  return out;
}

}  // namespace norvo::test
