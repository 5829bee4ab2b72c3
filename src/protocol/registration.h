// The registration record: what the dispatcher and the wakeup listener send to the relay's
// /register (POST to register a URL, DELETE to remove it), and what the relay reads, stores and
// lists under /registrations.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo::protocol {

struct agentRegistration {
  std::string Repo;
  std::int64_t Issue = 0;  // left out of the JSON when 0
  std::string Branch;      // left out of the JSON when empty
  std::string URL;
};

// {"repo":...,"issue":...,"branch":...,"url":...} without white space or trailing line feed.
std::string registrationJson(const agentRegistration& record);

// Reads a record like every record: exactly one JSON value, keys in any letter case, unknown keys
// ignored, null as absent. Fails with "invalid JSON" for anything else, a value of the wrong
// type included.
Result<agentRegistration> decodeRegistration(std::string_view body);

}  // namespace norvo::protocol
