#include "veskclient/paging.hpp"

#include <array>
#include <cstring>

namespace veskclient {

namespace {

// A structural reader of JSON text: it finds where values begin and end, and reads
// texts without escapes; it checks nothing the decoder will not check again.
// Bytes that end a number, true, false or null.
constexpr auto kDelimiter = [] {
  std::array<bool, 256> t{};
  for (const char c : std::string_view(",:]} \t\r\n")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool ok() const { return ok_; }
  std::size_t at() const { return i_; }
  void seek(std::size_t i) { i_ = i; }

  void blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // The next significant character, not taken; '\0' at the end.
  char peek() {
    blank();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Passes over the text at the cursor (on its opening quote).
  bool pass() {
    ++i_;
    for (;;) {
      const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_);
      if (!q) return false;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
      std::size_t slashes = 0;
      while (s_[end - slashes - 1] == '\\') ++slashes;
      i_ = end + 1;
      if (slashes % 2 == 0) return true;
    }
  }
  // A text at the cursor; plain is set when it holds no escape, and then text is it.
  bool string(std::string_view& text, bool& plain) {
    if (!take('"')) return fail();
    const std::size_t start = i_;
    plain = true;
    for (;;) {
      const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_);
      if (!q) return fail();
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
      // A quote preceded by an odd number of backslashes is escaped.
      std::size_t slashes = 0;
      while (end - slashes > start && s_[end - slashes - 1] == '\\') ++slashes;
      if (std::memchr(s_.data() + i_, '\\', end - i_)) plain = false;
      i_ = end + 1;
      if (slashes % 2 == 0) {
        text = s_.substr(start, end - start);
        return true;
      }
    }
  }
  // Passes over one value of any kind, in one loop over the bytes: a page is read
  // this way before the next one is asked for, so it must cost little.
  bool skip() {
    int depth = 0;
    while (i_ < s_.size()) {
      switch (s_[i_]) {
        case '"':
          if (!pass()) return fail();
          break;
        case '{':
        case '[':
          ++depth;
          ++i_;
          continue;
        case '}':
        case ']':
          if (--depth < 0) return fail();
          ++i_;
          break;
        case ',':
        case ':':
          if (depth == 0) return fail();
          ++i_;
          continue;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          ++i_;
          continue;
        default:
          while (i_ < s_.size() && !kDelimiter[static_cast<unsigned char>(s_[i_])]) ++i_;
      }
      if (depth == 0) return true;
    }
    return fail();
  }
  bool fail() {
    ok_ = false;
    return false;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  bool ok_ = true;
};

// The elements of the array at the cursor: their number, and where the last begins.
bool elements(Scanner& sc, std::size_t& count, std::size_t& last) {
  if (!sc.take('[')) return false;
  count = 0;
  if (sc.take(']')) return true;
  for (;;) {
    sc.blank();
    last = sc.at();
    if (!sc.skip()) return false;
    ++count;
    if (sc.take(']')) return true;
    if (!sc.take(',')) return false;
  }
}

// The members of the object at the cursor, calling f(key, plainKey) with the cursor at
// each value; f passes over the value.
template <typename F>
bool members(Scanner& sc, F&& f) {
  if (!sc.take('{')) return false;
  if (sc.take('}')) return true;
  for (;;) {
    std::string_view key;
    bool plain = false;
    if (!sc.string(key, plain) || !sc.take(':')) return false;
    if (!f(key, plain)) return false;
    if (sc.take('}')) return true;
    if (!sc.take(',')) return false;
  }
}

}  // namespace

PagePeek PeekPage(std::string_view body, std::string_view listKey) {
  Scanner sc(body);
  std::size_t count = 0, last = std::string_view::npos;
  bool found = false, unsure = false;
  if (sc.peek() == '[') {
    found = elements(sc, count, last);
  } else {
    const bool read = members(sc, [&](std::string_view key, bool plain) {
      // A key with escapes might be listKey written another way.
      if (!plain) unsure = true;
      if (!plain || key != listKey) return sc.skip();
      if (sc.peek() != '[') {
        found = false;
        return sc.skip();
      }
      last = std::string_view::npos;
      found = elements(sc, count, last);
      return found;
    });
    found = found && read;
  }
  if (!found || unsure || !sc.ok()) return {};
  PagePeek peek;
  peek.items = count;
  if (count == 0) return peek;
  // The last element's own "id" (its last occurrence, as the decoder keeps it).
  Scanner item(body);
  item.seek(last);
  std::optional<std::string> id;
  bool idUnsure = false;
  const bool read = members(item, [&](std::string_view key, bool plain) {
    if (!plain) idUnsure = true;
    if (!plain || key != "id") return item.skip();
    id.reset();
    if (item.peek() != '"') return item.skip();
    std::string_view text;
    bool plainText = false;
    if (!item.string(text, plainText)) return false;
    if (plainText) id = std::string(text);
    return true;
  });
  if (idUnsure) return peek;
  if (read) peek.lastID = std::move(id);
  return peek;
}

}  // namespace veskclient
