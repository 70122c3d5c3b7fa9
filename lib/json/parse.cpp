// The one translation unit that includes Boost.JSON: its SAX parser feeds our own
// Value directly, so no second tree is built.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "json/tree.hpp"

namespace veskjson {

namespace {

namespace bj = boost::json;

using detail::Access;
using detail::Arena;

// Below this size a document's texts take blocks of their own: an arena's first
// chunk would cost more than it saves.
constexpr std::size_t kArenaFrom = std::size_t(16) << 10;

// The arena's count for its maker, dropped last of all.
struct ArenaHold {
  Arena* arena = nullptr;
  ~ArenaHold() {
    if (arena) arena->release();
  }
};

// Each distinct key of a document once, in its arena: open addressing over the
// key blocks ([unused][size][text][NUL]).
class KeyTable {
 public:
  const std::uint32_t* intern(std::string_view k, Arena& arena) {
    if ((used_ + 1) * 2 > slots_.size()) rehash();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>()(k) & mask;; i = (i + 1) & mask) {
      const std::uint32_t* b = slots_[i];
      if (!b) {
        auto* block = reinterpret_cast<std::uint32_t*>(arena.allocate(8 + k.size() + 1, 4));
        block[0] = 0;
        block[1] = static_cast<std::uint32_t>(k.size());
        char* text = reinterpret_cast<char*>(block + 2);
        std::memcpy(text, k.data(), k.size());
        text[k.size()] = '\0';
        slots_[i] = block;
        ++used_;
        return block;
      }
      if (b[1] == k.size() && std::memcmp(b + 2, k.data(), k.size()) == 0) return b;
    }
  }

 private:
  void rehash() {
    std::vector<const std::uint32_t*> old(std::max<std::size_t>(64, slots_.size() * 2), nullptr);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint32_t* b : old) {
      if (!b) continue;
      const std::string_view k(reinterpret_cast<const char*>(b + 2), b[1]);
      std::size_t i = std::hash<std::string_view>()(k) & mask;
      while (slots_[i]) i = (i + 1) & mask;
      slots_[i] = b;
    }
  }
  std::vector<const std::uint32_t*> slots_;
  std::size_t used_ = 0;
};

// Members and elements of the open containers wait on two shared stacks; a container
// takes its own in one exact allocation when it closes, instead of growing a vector
// of its own element by element.
class Builder {
 public:
  struct Frame {
    bool isObject;
    std::size_t start;  // where its items begin on the stack of its kind
  };

  explicit Builder(bool useArena) {
    if (useArena) hold.arena = Arena::Create();
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  ArenaHold hold;  // first: released after everything below
  KeyTable keys;
  std::vector<Frame> stack;
  std::vector<Value> elements;
  std::vector<Member> members;
  std::string key;    // pieces of a key split across calls
  Value result;
  std::string part;  // pieces of a text, key or number split across calls

  Value text(std::string_view s) {
    if (s.empty()) return Access::EmptyText();
    if (!hold.arena || s.size() > Arena::kLargest) return Value(s);
    char* p = hold.arena->allocate(s.size() + 1, 1);
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    hold.arena->retainBuilding();
    return Access::ArenaText(p, s.size());
  }

  Key makeKey(std::string_view s) {
    if (s.empty()) return Key();
    if (!hold.arena || s.size() > Arena::kLargest) return Key(s);
    const std::uint32_t* block = keys.intern(s, *hold.arena);
    hold.arena->retainBuilding();
    return Access::ArenaKey(block);
  }

  void open(bool isObject) { stack.push_back(Frame{isObject, isObject ? members.size() : elements.size()}); }

  void push(Value v) {
    if (stack.empty()) {
      result = std::move(v);
    } else if (stack.back().isObject) {
      members.back().second = std::move(v);
    } else {
      elements.push_back(std::move(v));
    }
  }

  void close() {
    const Frame f = stack.back();
    stack.pop_back();
    if (f.isObject) {
      Object o = Access::AdoptObject(members.data() + f.start, members.size() - f.start);
      members.resize(f.start);
      o.finish();
      push(Value(std::move(o)));
      return;
    }
    Array a = Access::AdoptArray(elements.data() + f.start, elements.size() - f.start);
    elements.resize(f.start);
    push(Value(std::move(a)));
  }

  // Whether a number that does not fit a double is below its range rather than above:
  // the power of ten of its first significant digit, plus its exponent, is negative.
  static bool tiny(std::string_view n) {
    std::size_t i = n[0] == '-' ? 1 : 0;
    long long magnitude = 0;
    bool significant = false, fraction = false;
    for (; i < n.size() && n[i] != 'e' && n[i] != 'E'; ++i) {
      if (n[i] == '.') {
        fraction = true;
      } else if (!significant && n[i] != '0') {
        significant = true;
        if (!fraction) magnitude = 1;
      } else if (!significant && fraction) {
        --magnitude;
      } else if (significant && !fraction) {
        ++magnitude;
      }
    }
    long long exponent = 0;
    bool negativeExponent = false;
    if (i < n.size()) ++i;
    if (i < n.size() && (n[i] == '+' || n[i] == '-')) negativeExponent = n[i++] == '-';
    for (; i < n.size(); ++i) exponent = std::min(exponent * 10 + (n[i] - '0'), 1000000000LL);
    return magnitude + (negativeExponent ? -exponent : exponent) < 0;
  }

  // Boost's own digit conversion is not always correctly rounded; from_chars is.
  void pushDouble(std::string_view s) {
    part.append(s.data(), s.size());
    double d = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow also reports out of range: a tiny magnitude reads as (signed) zero.
      const bool negative = part[0] == '-';
      d = tiny(part) ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
    }
    part.clear();
    push(Value(d));
  }
};

struct Handler {
  explicit Handler(bool useArena) : b(useArena) {}
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Builder b;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    b.open(false);
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    b.close();
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    b.open(true);
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    b.close();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    b.part.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (b.part.empty()) {
      b.push(b.text(std::string_view(s.data(), s.size())));
      return true;
    }
    b.part.append(s.data(), s.size());
    b.push(b.text(b.part));
    b.part.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    b.key.append(s.data(), s.size());
    return true;
  }
  // The member waits on the stack with its key, so that the members of a container
  // in its value stack up after it.
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (b.key.empty()) {
      b.members.emplace_back(b.makeKey(std::string_view(s.data(), s.size())), Value());
      return true;
    }
    b.key.append(s.data(), s.size());
    b.members.emplace_back(b.makeKey(b.key), Value());
    b.key.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    b.part.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) {
    b.part.clear();
    b.push(Value(static_cast<double>(i)));
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    b.part.clear();
    b.push(Value(static_cast<double>(u)));
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code&) {
    b.pushDouble(std::string_view(s.data(), s.size()));
    return true;
  }
  bool on_bool(bool v, bj::error_code&) {
    b.push(Value(v));
    return true;
  }
  bool on_null(bj::error_code&) {
    b.push(Value());
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Line and column (1-based) of a byte offset, for error messages.
std::string where(std::string_view text, std::size_t offset) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

}  // namespace

Value Parse(std::string_view text) {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  bj::basic_parser<Handler> p(opt, text.size() >= kArenaFrom);
  bj::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) {
    ec = bj::error::extra_data;
  }
  if (ec) {
    std::string what = ec.message();
    if (ec == bj::error::too_deep) what = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    if (ec == bj::error::incomplete || (n >= text.size() && ec != bj::error::extra_data)) {
      if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) throw ParseError("unexpected end of JSON input");
    }
    throw ParseError("invalid JSON at " + where(text, n) + ": " + what);
  }
  return std::move(p.handler().b.result);
}

}  // namespace veskjson
