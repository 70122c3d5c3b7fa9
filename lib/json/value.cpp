#include "json/value.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>

#include "json/stream.hpp"

namespace veskjson {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Collects output in a fixed buffer and hands it on in large pieces. The writers ask
// for room first (room(n): n bytes can be written at at() without further checks),
// then write through the pointer, so that a member costs a handful of stores rather
// than a call per character.
class Emitter {
 public:
  static constexpr std::size_t kSize = std::size_t(1) << 16;
  using Sink = void (*)(void* target, const char* data, std::size_t n);
  Emitter(Sink sink, void* target) : sink_(sink), target_(target) {}
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // n at most kSize.
  void room(std::size_t n) {
    if (static_cast<std::size_t>(buf_ + kSize - p_) < n) flush();
  }
  char*& at() { return p_; }

  void put(char c) {
    room(1);
    *p_++ = c;
  }
  void append(const char* p, std::size_t len) {
    if (len > static_cast<std::size_t>(buf_ + kSize - p_)) {
      flush();
      if (len >= kSize) {
        sink_(target_, p, len);
        return;
      }
    }
    std::memcpy(p_, p, len);
    p_ += len;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void flush() {
    if (p_ != buf_) sink_(target_, buf_, static_cast<std::size_t>(p_ - buf_));
    p_ = buf_;
  }

 private:
  Sink sink_;
  void* target_;
  char* p_ = buf_;
  char buf_[kSize];
};

void toString(void* target, const char* data, std::size_t n) { static_cast<std::string*>(target)->append(data, n); }

void toStream(void* target, const char* data, std::size_t n) {
  static_cast<std::ostream*>(target)->write(data, static_cast<std::streamsize>(n));
}

// What a byte asks of a JSON string: 0 copy as it is, 1 escape, 2 start of a
// multi-byte sequence to check, 3 copy unless HTML escaping is on.
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = 1;
  t['<'] = t['>'] = t['&'] = 3;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Whether any of the eight bytes in x asks for a look: a control character, a quote,
// a backslash, a byte of a multi-byte sequence, or (with HTML escaping) <, > or &.
// Text is mostly plain, so most of it is passed over eight bytes at a time.
inline bool needsLook(std::uint64_t x, bool escapeHTML) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto zeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t hit = (x - ones * 0x20) | zeroByte(x ^ (ones * '"')) | zeroByte(x ^ (ones * '\\')) | x;
  if (escapeHTML) hit |= zeroByte(x ^ (ones * '<')) | zeroByte(x ^ (ones * '>')) | zeroByte(x ^ (ones * '&'));
  return (hit & highs) != 0;
}

// The longest escape of one input byte ("\u00XX" for a control character, "\ufffd"
// for an invalid byte) is six bytes: a text of n bytes never takes more than 6n + 2.
constexpr std::size_t kDirect = (Emitter::kSize - 16) / 6;

// Writes s escaped at p, which has room for 6 * s.size() bytes.
char* escapeInto(char* p, std::string_view s, bool escapeHTML) {
  const char* data = s.data();
  const std::size_t size = s.size();
  std::size_t run = 0;  // start of the bytes not yet written
  std::size_t i = 0;
  const auto flushRun = [&] {
    std::memcpy(p, data + run, i - run);
    p += i - run;
  };
  while (i < size) {
    if (size - i >= 8) {
      std::uint64_t x;
      std::memcpy(&x, data + i, 8);
      if (!needsLook(x, escapeHTML)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(data[i]);
    const unsigned char cls = kByteClass[c];
    if (cls == 0 || (cls == 3 && !escapeHTML)) {
      ++i;
      continue;
    }
    if (cls == 2) {
      char32_t cp = 0;
      const std::size_t n = DecodeUTF8(s, i, cp);
      // Line and paragraph separators break JavaScript string literals; always escape them.
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;
        continue;
      }
      flushRun();
      std::memcpy(p, n == 0 ? "\\ufffd" : cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      p += 6;
      i += n == 0 ? 1 : n;
      run = i;
      continue;
    }
    flushRun();
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      default: {
        const char u[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(p, u, sizeof u);
        p += sizeof u;
      }
    }
    run = ++i;
  }
  flushRun();
  return p;
}

// The same between quotes: room for 6 * s.size() + 2 bytes.
char* quoteInto(char* p, std::string_view s, bool escapeHTML) {
  *p++ = '"';
  p = escapeInto(p, s, escapeHTML);
  *p++ = '"';
  return p;
}

void writeString(Emitter& out, std::string_view s, bool escapeHTML) {
  if (s.size() <= kDirect) {
    out.room(6 * s.size() + 2);
    out.at() = quoteInto(out.at(), s, escapeHTML);
    return;
  }
  // A long text goes in pieces, never cut inside a multi-byte sequence.
  out.put('"');
  std::size_t from = 0;
  while (from < s.size()) {
    std::size_t to = std::min(s.size(), from + kDirect);
    std::size_t back = to;
    while (back < s.size() && back + 3 > to && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    if (back < s.size() && (static_cast<unsigned char>(s[back]) & 0xC0) != 0x80) to = back;
    out.room(6 * (to - from));
    out.at() = escapeInto(out.at(), s.substr(from, to - from), escapeHTML);
    from = to;
  }
  out.put('"');
}

void checkFinite(double d) {
  if (!std::isfinite(d)) throw WriteError("json: unsupported value: " + std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
}

// Integers below 2^53 in magnitude are their own shortest form, written as integers
// (-0 is not one: it keeps its sign in the general form).
bool exactInteger(double d) { return d == std::trunc(d) && std::fabs(d) < 9007199254740992.0 && !(d == 0 && std::signbit(d)); }

void writeNumber(Emitter& out, double d) {
  checkFinite(d);
  if (exactInteger(d)) {
    out.room(24);
    out.at() = std::to_chars(out.at(), out.at() + 24, static_cast<int64_t>(d)).ptr;
    return;
  }
  out.append(FormatJSONNumber(d));
}

// A line break and the indentation of a level, for levels up to kIndents deep at two
// spaces; deeper or wider indentation is written space by space.
constexpr std::size_t kIndents = 63;
constexpr auto kBreak = [] {
  std::array<char, 2 * kIndents + 1> t{};
  t[0] = '\n';
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = ' ';
  return t;
}();

class JSONWriter {
 public:
  JSONWriter(Emitter& out, const WriteOptions& o)
      : out_(out), indent_(static_cast<std::size_t>(std::max(0, o.indent))), html_(o.escapeHTML) {}

  void value(const Value& v, std::size_t depth) {
    switch (v.kind()) {
      case Kind::Null:
        out_.room(4);
        std::memcpy(out_.at(), "null", 4);
        out_.at() += 4;
        return;
      case Kind::Bool:
        out_.room(5);
        std::memcpy(out_.at(), v.asBool() ? "true" : "false", 5);
        out_.at() += v.asBool() ? 4 : 5;
        return;
      case Kind::Number:
        writeNumber(out_, v.asNumber());
        return;
      case Kind::String:
        writeString(out_, v.asString(), html_);
        return;
      case Kind::Array: {
        const Array& a = v.asArray();
        if (a.empty()) {
          out_.append("[]");
          return;
        }
        out_.put('[');
        bool first = true;
        for (const Value& e : a) {
          if (!first) out_.put(',');
          first = false;
          newline(depth + 1);
          value(e, depth + 1);
        }
        newline(depth);
        out_.put(']');
        return;
      }
      case Kind::Object:
        object(v.asObject(), depth);
        return;
    }
  }

  void object(const Object& obj, std::size_t depth) {
    if (obj.empty()) {
      out_.append("{}");
      return;
    }
    out_.put('{');
    bool first = true;
    for (const Member& m : obj) {
      const Text k = m.first.view();
      if (k.size() <= kDirect / 2 && depth < kIndents && indent_ == 2) {
        // The common case in one go: separator, line break, indentation, key, colon.
        out_.room(6 * k.size() + 2 * depth + 8);
        char* p = out_.at();
        *p = ',';
        p += !first;
        std::memcpy(p, kBreak.data(), 2 * depth + 3);
        p = quoteInto(p + 2 * depth + 3, k, html_);
        std::memcpy(p, ": ", 2);
        out_.at() = p + 2;
      } else {
        if (!first) out_.put(',');
        newline(depth + 1);
        writeString(out_, k, html_);
        if (indent_) {
          out_.append(": ");
        } else {
          out_.put(':');
        }
      }
      first = false;
      value(m.second, depth + 1);
    }
    newline(depth);
    out_.put('}');
  }

 private:
  void newline(std::size_t depth) {
    if (!indent_) return;
    std::size_t n = indent_ * depth + 1;
    if (n <= kBreak.size()) {
      out_.append(kBreak.data(), n);
      return;
    }
    out_.put('\n');
    for (--n; n > 0;) {
      const std::size_t step = std::min(n, kBreak.size() - 1);
      out_.append(kBreak.data() + 1, step);
      n -= step;
    }
  }

  Emitter& out_;
  std::size_t indent_;
  bool html_;
};

// The first number JSON cannot carry, in document order; nullptr when there is none.
const Value* firstNonFinite(const Value& v) {
  switch (v.kind()) {
    case Kind::Number:
      return std::isfinite(v.asNumber()) ? nullptr : &v;
    case Kind::Array:
      for (const Value& e : v.asArray())
        if (const Value* bad = firstNonFinite(e)) return bad;
      return nullptr;
    case Kind::Object:
      for (const auto& [k, e] : v.asObject())
        if (const Value* bad = firstNonFinite(e)) return bad;
      return nullptr;
    default:
      return nullptr;
  }
}

// Shortest round-trip digits in the requested style.
std::string toChars(double d, std::chars_format fmt) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
  return std::string(buf, r.ptr);
}

// Shortest round-trip digits laid out without an exponent: the digits of the
// shortest scientific form padded with zeros (1e20 is 100000000000000000000, not
// the exact binary value's digits).
std::string shortestFixed(double d) {
  const std::string s = toChars(d, std::chars_format::scientific);
  std::string out;
  std::size_t i = 0;
  if (s[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k)
    if (s[k] != '.') digits += s[k];
  const int exp = std::stoi(s.substr(e + 1));
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Scientific form with at least two exponent digits, as e+21 and e-07.
std::string sciTwoDigit(double d) {
  std::string s = toChars(d, std::chars_format::scientific);
  auto e = s.find('e');
  if (e != std::string::npos && s.size() - e == 3) s.insert(e + 2, "0");
  return s;
}

void defaultForm(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "<nil>";
      return;
    case Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Kind::Number: {
      const double d = v.asNumber();
      if (std::isnan(d)) {
        out += "NaN";
        return;
      }
      if (std::isinf(d)) {
        out += d > 0 ? "+Inf" : "-Inf";
        return;
      }
      const double a = std::fabs(d);
      out += (a != 0 && (a < 1e-4 || a >= 1e21)) ? sciTwoDigit(d) : shortestFixed(d);
      return;
    }
    case Kind::String:
      out += v.asString();
      return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.asArray()) {
        if (!first) out += ' ';
        first = false;
        defaultForm(out, e);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.asObject()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        defaultForm(out, e);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::size_t InvalidUTF8Offset(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

void WriteString(std::string& out, std::string_view s, bool escapeHTML) {
  Emitter e(toString, &out);
  writeString(e, s, escapeHTML);
  e.flush();
}

void WriteTo(std::string& out, const Value& v, WriteOptions opts) {
  Emitter e(toString, &out);
  JSONWriter(e, opts).value(v, 0);
  e.flush();
}

void WriteTo(std::string& out, const Object& o, WriteOptions opts) {
  Emitter e(toString, &out);
  JSONWriter(e, opts).object(o, 0);
  e.flush();
}

void WriteTo(std::ostream& out, const Value& v, WriteOptions opts) {
  // Nothing reaches the stream when the document cannot be written whole.
  if (const Value* bad = firstNonFinite(v)) checkFinite(bad->asNumber());
  auto e = std::make_unique<Emitter>(toStream, &out);
  JSONWriter(*e, opts).value(v, 0);
  e->flush();
}

std::string Write(const Value& v, WriteOptions opts) {
  std::string out;
  WriteTo(out, v, opts);
  return out;
}

std::string FormatJSONNumber(double d) {
  if (exactInteger(d)) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    return std::string(buf, r.ptr);
  }
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = toChars(d, std::chars_format::scientific);
    // e-07 reads better as e-7; positive exponents keep their sign.
    auto e = s.find("e-0");
    if (e != std::string::npos) s.erase(e + 2, 1);
    return s;
  }
  return shortestFixed(d);
}

std::string FormatPlainNumber(double d) { return shortestFixed(d); }

std::string FormatDefault(const Value& v) {
  std::string out;
  defaultForm(out, v);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view text, bool keepTabAndNewline) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code = 0x100;  // none
    if ((c < 0x20 && !(keepTabAndNewline && (c == '\t' || c == '\n'))) || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(text[++i]);  // U+0080..U+009F, the C1 controls
    }
    if (code == 0x100) {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 15];
  }
  return out;
}

}  // namespace veskjson
