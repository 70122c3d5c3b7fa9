/*
 * Folds case, trims and converts hexadecimal one byte at a time, with no state between calls. The
 * trimming functions return views into their argument, so the caller must keep that text alive,
 * while Lower, Hex and Unhex return strings of their own.
 */
#include "text/text.hpp"

namespace vesktext {

namespace {
// Bytes outside A to Z pass unchanged, including those of multi-byte characters.
constexpr char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerByte(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding never changes a length, so unequal sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerByte(a[i]) != lowerByte(b[i])) return false;
  }
  return true;
}

std::string_view TrimLeft(std::string_view s, std::string_view set) {
  const std::size_t b = s.find_first_not_of(set);
  // substr would throw for npos, so a text made up wholly of the set returns an empty view.
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

std::string_view TrimRight(std::string_view s, std::string_view set) {
  const std::size_t e = s.find_last_not_of(set);
  // e is the index of the last byte kept, hence the + 1.
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::string_view Trim(std::string_view s, std::string_view set) { return TrimRight(TrimLeft(s, set), set); }

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool IsBlank(std::string_view s) { return s.find_first_not_of(kSpace) == std::string_view::npos; }

std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A negative char would give a negative index into digits.
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = HexDigit(s[i]);
    const int lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // '7' and 'f' give 7 << 4 | 15, or 0x7f.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vesktext
