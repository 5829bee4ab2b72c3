// A webhook payload parsed by simdjson, for the few members the relay forwards.
//
// simdjson validates and indexes a whole document with vector instructions, about twice as fast
// as the scan of webhook_scan.h on a real payload. Its answers are those of the JSON reader or
// none: parse() gives up (nullopt) on whatever simdjson refuses (invalid JSON, but also invalid
// UTF-8, lone surrogates, integers past 64 bits, nesting deeper than kMaxScanDepth), on a
// document that is not an object and on payloads over kMaxSimdPayloadBytes; the readers below fail
// without a reason wherever the JSON reader might answer otherwise (a key with a non-ASCII byte in
// an object on a path, an object on the way that is of another kind, a number that is not a
// 64-bit integer, a member of the wrong type). The caller then asks the scan and the full reader.
// Keys match as the reader's records match them: ASCII letters in any case, the last matching
// member wins, null reads as absent.
//
// Built only with simdjson (NORVO_HAVE_SIMDJSON); the scan is the path without it.
//
// Thread-safety: each thread parses with a parser of its own; a document is read on the thread
// that parsed it, before that thread parses another.
#pragma once

#if defined(NORVO_HAVE_SIMDJSON)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "src/common/error.h"

namespace norvo::relay {

// Larger payloads go to the scan: a parser keeps room for the largest document it has read.
inline constexpr std::size_t kMaxSimdPayloadBytes = 64 * 1024;

class PayloadDocument {
 public:
  static std::optional<PayloadDocument> parse(std::string_view text);

  // What a path led to: present is false for an absent or null member.
  struct Member {
    bool present = false;
    simdjson::dom::element value;
  };

  // The string at a dotted path; "" when absent or null.
  Result<std::string> text(std::string_view path) const;
  // The integer at a dotted path; 0 when absent or null.
  Result<std::int64_t> number(std::string_view path) const;
  // The boolean member name of the object member object; nullopt when absent or null.
  Result<std::optional<bool>> flag(std::string_view object, std::string_view name) const;

 private:
  explicit PayloadDocument(simdjson::dom::element root) : root_(root) {}
  // The member at path; nullopt to give up.
  std::optional<Member> at(std::string_view path) const;

  simdjson::dom::element root_;
};

}  // namespace norvo::relay

#endif
