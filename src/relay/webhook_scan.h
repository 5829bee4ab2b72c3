// The few members of a webhook payload that the relay forwards, found in one validating pass over
// the text without building the document: a Forgejo payload is whole API records (about 8 KiB for
// a comment) of which the relay reads a handful of fields.
//
// The pass accepts only what the JSON reader accepts, but not everything it accepts: it gives up
// (nullopt) on whatever it does not settle itself (invalid JSON, a document that is not an
// object, a key with an escape or a non-ASCII byte in an object on a path, nesting deeper than
// kMaxScanDepth), and the caller then reads the payload with the full reader, which gives the same
// answer or the exact error. Keys match the path's names as the reader's records match them
// (ASCII letters in any case, the last matching member wins, null reads as absent).
//
// Pure; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::relay {

inline constexpr std::size_t kMaxScanDepth = 256;

// Dotted member paths ("comment.user.login") as a tree, built once and shared by every scan.
class PayloadPaths {
 public:
  explicit PayloadPaths(std::span<const std::string_view> paths);

 private:
  friend class PayloadScan;
  struct Node {
    std::string_view name;  // "" for the document itself
    std::size_t end = 0;    // one past its last descendant: descendants follow it in order
    std::vector<std::size_t> children;
    bool leaf = false;  // a path ends here
  };
  // Index of the node for path, or nullopt when it is not a path given.
  std::optional<std::size_t> find(std::string_view path) const;

  std::vector<Node> nodes_;  // in preorder; [0] is the document
};

class PayloadScan {
 public:
  // What a path's member held, as far as its reader needs to know.
  struct Value {
    enum class Kind : unsigned char { kAbsent, kString, kNumber, kTrue, kFalse, kContainer };
    Kind kind = Kind::kAbsent;  // absent also for null
    std::string_view raw;       // the token as written; for a string, quotes included
  };

  // Scans text, which must be one JSON object with only white space around it; nullopt when the
  // scan cannot tell (see above).
  static std::optional<PayloadScan> scan(const PayloadPaths& paths, std::string_view text);

  // The member at path (one of those the tree was built from). nullopt when an object on the way
  // is neither an object nor null (the reader's error, for the full reader to word).
  std::optional<Value> at(std::string_view path) const;

  // A string value as the reader decodes it: escapes resolved, invalid UTF-8 as U+FFFD.
  static std::string decodeString(std::string_view raw);
  // An integer value as the reader's records take one; nullopt when it is not a whole number
  // within int64.
  static std::optional<std::int64_t> decodeInteger(std::string_view raw);

 private:
  class Scanner;
  explicit PayloadScan(const PayloadPaths& paths);

  // Per node of the tree: the value of a leaf; for an inner node whether the last matching
  // member was of another kind than object or null.
  struct Slot {
    Value value;
    bool wrongKind = false;
  };

  const PayloadPaths* paths_;
  std::vector<Slot> slots_;
};

}  // namespace norvo::relay
