#include "src/relay/webhook_scan.h"

#include <charconv>
#include <utility>

#include "src/common/json/json_reader.h"
#include "src/common/json/json_runs.h"
#include "src/common/text.h"

namespace norvo::relay {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether a string token's text is itself: no escape and ASCII only.
bool plainString(std::string_view raw) {
  for (char c : raw) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}



}  // namespace

PayloadPaths::PayloadPaths(std::span<const std::string_view> paths) {
  // A trie first, then laid out in preorder so that a node's descendants follow it.
  struct TrieNode {
    std::string_view name;
    std::vector<std::size_t> children;
    bool leaf = false;
  };
  std::vector<TrieNode> trie(1);
  for (std::string_view path : paths) {
    std::size_t at = 0;
    std::string_view rest = path;
    for (;;) {
      const std::size_t dot = rest.find('.');
      const std::string_view name = rest.substr(0, dot);
      std::size_t next = trie.size();
      for (std::size_t child : trie[at].children) {
        if (trie[child].name == name) next = child;
      }
      if (next == trie.size()) {
        trie[at].children.push_back(next);
        trie.push_back(TrieNode{.name = name, .children = {}, .leaf = false});
      }
      at = next;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    trie[at].leaf = true;
  }
  auto layOut = [&](auto& self, std::size_t t) -> std::size_t {
    const std::size_t index = nodes_.size();
    nodes_.push_back(Node{.name = trie[t].name, .end = 0, .children = {}, .leaf = trie[t].leaf});
    std::vector<std::size_t> children;
    for (std::size_t child : trie[t].children) children.push_back(self(self, child));
    nodes_[index].children = std::move(children);
    nodes_[index].end = nodes_.size();
    return index;
  };
  layOut(layOut, 0);
}

std::optional<std::size_t> PayloadPaths::find(std::string_view path) const {
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = path.find('.');
    const std::string_view name = path.substr(0, dot);
    std::optional<std::size_t> next;
    for (std::size_t child : nodes_[at].children) {
      if (nodes_[child].name == name) next = child;
    }
    if (!next) return std::nullopt;
    at = *next;
    if (dot == std::string_view::npos) return nodes_[at].leaf ? std::optional(at) : std::nullopt;
    path.remove_prefix(dot + 1);
  }
}

// A recursive descent over the text. Every function returns false where the scan gives up,
// whether the text is invalid or merely beyond what the scan settles.
class PayloadScan::Scanner {
 public:
  Scanner(PayloadScan& scan, std::string_view text)
      : nodes_(scan.paths_->nodes_),
        slots_(scan.slots_),
        p_(text.data()),
        end_(text.data() + text.size()) {}

  bool document() {
    p_ = skipJsonSpace(p_, end_);
    if (p_ == end_ || *p_ != '{') return false;
    if (!object(0)) return false;
    return skipJsonSpace(p_, end_) == end_;
  }

 private:
  static constexpr std::size_t kUntracked = static_cast<std::size_t>(-1);

  // The value at p_; node: the tree's node it is the member of, kUntracked when none.
  bool value(std::size_t node) {
    if (p_ == end_) return false;
    const char c = *p_;
    const char* start = p_;
    const bool tracked = node != kUntracked;
    const bool leaf = tracked && nodes_[node].leaf;
    if (c == '{' || c == '[') {
      if (tracked && !leaf) {
        if (c == '[') slots_[node].wrongKind = true;
        return c == '{' ? object(node) : array();
      }
      if (leaf) slots_[node].value.kind = Value::Kind::kContainer;
      return c == '{' ? object(kUntracked) : array();
    }
    Value::Kind kind;
    if (c == '"') {
      if (!string()) return false;
      kind = Value::Kind::kString;
    } else if (c == '-' || isDigit(c)) {
      if (!number()) return false;
      kind = Value::Kind::kNumber;
    } else if (c == 't') {
      if (!literal("true")) return false;
      kind = Value::Kind::kTrue;
    } else if (c == 'f') {
      if (!literal("false")) return false;
      kind = Value::Kind::kFalse;
    } else if (c == 'n') {
      // Null reads as absent, which the slot already says.
      return literal("null");
    } else {
      return false;
    }
    if (leaf) {
      slots_[node].value = Value{.kind = kind, .raw = std::string_view(start, p_ - start)};
    } else if (tracked) {
      slots_[node].wrongKind = true;
    }
    return true;
  }

  bool object(std::size_t node) {
    if (++depth_ > kMaxScanDepth) return false;
    ++p_;  // '{'
    p_ = skipJsonSpace(p_, end_);
    if (p_ == end_) return false;
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    const bool inner = node != kUntracked && !nodes_[node].children.empty();
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* keyStart = p_;
      if (!string()) return false;
      std::size_t member = kUntracked;
      if (inner) {
        const std::string_view key(keyStart + 1, p_ - keyStart - 2);
        // Escapes and non-ASCII letters fold in ways the reader knows best.
        if (!plainString(key)) return false;
        for (std::size_t child : nodes_[node].children) {
          if (equalsIgnoreCase(key, nodes_[child].name)) member = child;
        }
      }
      p_ = skipJsonSpace(p_, end_);
      if (p_ == end_ || *p_ != ':') return false;
      p_ = skipJsonSpace(p_ + 1, end_);
      if (member != kUntracked) {
        // A later member of the same name replaces all that an earlier one held.
        for (std::size_t i = member; i < nodes_[member].end; ++i) slots_[i] = Slot{};
      }
      if (!value(member)) return false;
      p_ = skipJsonSpace(p_, end_);
      if (p_ == end_) return false;
      if (*p_ == ',') {
        p_ = skipJsonSpace(p_ + 1, end_);
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  bool array() {
    if (++depth_ > kMaxScanDepth) return false;
    ++p_;  // '['
    p_ = skipJsonSpace(p_, end_);
    if (p_ == end_) return false;
    if (*p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!value(kUntracked)) return false;
      p_ = skipJsonSpace(p_, end_);
      if (p_ == end_) return false;
      if (*p_ == ',') {
        p_ = skipJsonSpace(p_ + 1, end_);
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // A string from the quote at p_ to one past its closing quote.
  bool string() {
    ++p_;
    for (;;) {
      p_ = skipPlainStringBytes(p_, end_);
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return false;  // a control byte
      if (end_ - p_ < 2) return false;
      switch (p_[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p_ += 2;
          break;
        case 'u':
          if (end_ - p_ < 6 || !isHex(p_[2]) || !isHex(p_[3]) || !isHex(p_[4]) || !isHex(p_[5])) {
            return false;
          }
          p_ += 6;
          break;
        default:
          return false;
      }
    }
  }

  bool number() {
    const char* next = skipJsonNumber(p_, end_);
    if (next == nullptr) return false;
    p_ = next;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  const std::vector<PayloadPaths::Node>& nodes_;
  std::vector<Slot>& slots_;
  const char* p_;
  const char* const end_;
  std::size_t depth_ = 0;
};

PayloadScan::PayloadScan(const PayloadPaths& paths)
    : paths_(&paths), slots_(paths.nodes_.size()) {}

std::optional<PayloadScan> PayloadScan::scan(const PayloadPaths& paths, std::string_view text) {
  PayloadScan result(paths);
  Scanner scanner(result, text);
  if (!scanner.document()) return std::nullopt;
  return result;
}

std::optional<PayloadScan::Value> PayloadScan::at(std::string_view path) const {
  const std::optional<std::size_t> leaf = paths_->find(path);
  if (!leaf) return Value{};
  // The inner nodes on the way are those before the leaf whose range holds it.
  for (std::size_t i = 0; i < *leaf; ++i) {
    if (paths_->nodes_[i].end > *leaf && slots_[i].wrongKind) return std::nullopt;
  }
  return slots_[*leaf].value;
}

std::string PayloadScan::decodeString(std::string_view raw) {
  const std::string_view inside = raw.substr(1, raw.size() - 2);
  if (plainString(inside)) return std::string(inside);
  // Escapes and non-ASCII bytes, rare in the members read: the reader's own decoding.
  Result<Json> decoded = parseJson(raw, JsonMode::kExactlyOne);
  return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string();
}

std::optional<std::int64_t> PayloadScan::decodeInteger(std::string_view raw) {
  // The reader keeps a number without fraction or exponent that fits as an integer; any other is
  // not one for a record's integer field.
  if (raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return value;
}

}  // namespace norvo::relay
