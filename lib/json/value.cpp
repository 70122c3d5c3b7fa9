#include "json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace veskjson {

namespace {

auto lowerBound(const std::vector<Member>& m, std::string_view key) {
  return std::lower_bound(m.begin(), m.end(), key,
                          [](const Member& a, std::string_view k) { return std::string_view(a.first) < k; });
}

constexpr char kHex[] = "0123456789abcdef";

void writeNumber(std::string& out, double d) {
  if (!std::isfinite(d)) throw WriteError("json: unsupported value: " + std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  out += FormatJSONNumber(d);
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

void writeValue(std::string& out, const Value& v, const WriteOptions& o, int depth) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Kind::Number:
      writeNumber(out, v.asNumber());
      return;
    case Kind::String:
      WriteString(out, v.asString(), o.escapeHTML);
      return;
    case Kind::Array: {
      const Array& a = v.asArray();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Value& e : a) {
        if (!first) out += ',';
        first = false;
        if (o.indent) newline(out, o.indent, depth + 1);
        writeValue(out, e, o, depth + 1);
      }
      if (o.indent) newline(out, o.indent, depth);
      out += ']';
      return;
    }
    case Kind::Object: {
      const Object& obj = v.asObject();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : obj) {
        if (!first) out += ',';
        first = false;
        if (o.indent) newline(out, o.indent, depth + 1);
        WriteString(out, k, o.escapeHTML);
        out += o.indent ? ": " : ":";
        writeValue(out, e, o, depth + 1);
      }
      if (o.indent) newline(out, o.indent, depth);
      out += '}';
      return;
    }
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

Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) set(m.first, m.second);
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

const Value* Object::find(std::string_view key) const {
  auto it = lowerBound(members_, key);
  return (it != members_.end() && it->first == key) ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::operator[](std::string_view key) {
  auto it = lowerBound(members_, key);
  if (it != members_.end() && it->first == key) return members_[it - members_.begin()].second;
  return members_.insert(members_.begin() + (it - members_.begin()), Member(std::string(key), Value()))->second;
}

void Object::set(std::string key, Value value) {
  auto it = lowerBound(members_, key);
  if (it != members_.end() && it->first == key) {
    members_[it - members_.begin()].second = std::move(value);
    return;
  }
  members_.insert(members_.begin() + (it - members_.begin()), Member(std::move(key), std::move(value)));
}

bool Object::erase(std::string_view key) {
  auto it = lowerBound(members_, key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(members_.begin() + (it - members_.begin()));
  return true;
}

void Object::appendUnsorted(std::string key, Value value) { members_.emplace_back(std::move(key), std::move(value)); }

void Object::finish() {
  if (std::is_sorted(members_.begin(), members_.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; })) {
    // Sorted input may still repeat a key; keep the last occurrence.
    auto dup = std::adjacent_find(members_.begin(), members_.end(),
                                  [](const Member& a, const Member& b) { return a.first == b.first; });
    if (dup == members_.end()) return;
  }
  std::stable_sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
  // Among equal keys the stable sort kept document order; the last one wins.
  std::vector<Member> out;
  out.reserve(members_.size());
  for (auto& m : members_) {
    if (!out.empty() && out.back().first == m.first) {
      out.back().second = std::move(m.second);
    } else {
      out.push_back(std::move(m));
    }
  }
  members_ = std::move(out);
}

const Value* Value::get(std::string_view key) const { return isObject() ? asObject().find(key) : nullptr; }

std::string Value::getString(std::string_view key) const {
  const Value* v = get(key);
  return (v && v->isString()) ? v->asString() : std::string();
}

void WriteString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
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
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals; always escape them.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void WriteTo(std::string& out, const Value& v, WriteOptions opts) { writeValue(out, v, opts, 0); }

std::string Write(const Value& v, WriteOptions opts) {
  std::string out;
  writeValue(out, v, opts, 0);
  return out;
}

std::string FormatJSONNumber(double d) {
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

}  // namespace veskjson
