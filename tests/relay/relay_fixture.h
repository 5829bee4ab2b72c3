// Shared pieces of the relay tests: a temporary directory for databases, a logger that keeps
// its lines, and a target that takes connections and never answers.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/log/logger.h"

namespace norvo::relay::test {

// Provides three test helpers that share no state: a temporary directory that is removed with its
// contents on destruction, a logger whose callback keeps every line under a mutex so a test can
// read them back, and a loopback listener whose background thread accepts connections and holds
// them open until destruction. TempDir and HangingServer delete copying because each owns a path
// or descriptors that its destructor removes or closes.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "norvo-relay-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; if it fails, path_ stays empty, so file() returns the
    // bare name and the destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A logger whose lines a test can read.
class RecordingLogger {
 public:
  // mu_ and lines_ are declared before logger_, so they are built before logger_ can run the
  // callback.
  RecordingLogger()
      : logger_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {}
  Logger& logger() { return logger_; }
  // Lines are joined exactly as stored, with no separator added.
  std::string text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& line : lines_) out += line;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  Logger logger_;
};

// Accepts every connection on 127.0.0.1 and holds it open without reading or answering, until
// destroyed.
class HangingServer {
 public:
  HangingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is left at zero, so the kernel picks a free one, and getsockname reads it back.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 4096) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "hanging server: cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms poll timeout bounds how long the destructor waits for the thread to see stop_.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        held_.push_back(fd);
      }
    });
  }
  ~HangingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // held_ is read without the lock only after join, once no other thread touches it.
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  HangingServer(const HangingServer&) = delete;
  HangingServer& operator=(const HangingServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;  // guarded by mu_
};

}  // namespace norvo::relay::test
