// Headless chromium (Debian's package chromium) for the status page tests: loads a page, lets
// its script run for a few seconds of virtual time, and hands back what the flags asked for
// (--dump-dom prints the document the script built; --screenshot=FILE takes a picture).
//
// Tests skip (GTEST_SKIP) when chromium is not installed.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/binary_runner.h"

namespace norvo::test {

inline constexpr const char* kChromium = "/usr/bin/chromium";

inline bool haveChromium() { return access(kChromium, X_OK) == 0; }

// Runs chromium on url with extra flags, with home as HOME and profileDir as a fresh profile
// (both directories the test owns).
inline RunResult runHeadlessChromium(const std::string& home, const std::string& profileDir,
                                     const std::vector<std::string>& flags,
                                     const std::string& url) {
  std::vector<std::string> args = {"--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profileDir,
                                   "--virtual-time-budget=4000"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(url);
  RunOptions options;
  options.env["HOME"] = home;
  options.timeout = std::chrono::seconds(90);
  return runProgram(kChromium, args, options);
}

}  // namespace norvo::test
