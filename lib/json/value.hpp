// The generic JSON value every vesk layer passes around: null, boolean, number
// (always a double), text, array, and object with members in ascending byte order
// of their keys (so sorted JSON output costs nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veskjson {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

// Object keeps its members sorted by key (byte order) in one vector: lookups are
// binary searches and iteration is already in output order.
class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);

  // Pointer to the member's value, or nullptr when absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The member's value, inserted as null when absent.
  Value& operator[](std::string_view key);
  // Inserts or replaces.
  void set(std::string key, Value value);
  // Removes the member; false when it was absent.
  bool erase(std::string_view key);

  // Appends without keeping order; call finish() once after a run of appends.
  // Used by the parser: for a repeated key the last occurrence wins.
  void appendUnsorted(std::string key, Value value);
  void finish();

  // size(), empty() and reserve() need a complete Value, so they are defined after it.
  std::size_t size() const;
  bool empty() const;
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }
  auto begin() { return members_.begin(); }
  auto end() { return members_.end(); }
  void reserve(std::size_t n);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(int64_t i) : v_(static_cast<double>(i)) {}
  Value(std::size_t i) : v_(static_cast<double>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Accessors throw std::bad_variant_access on the wrong kind.
  bool asBool() const { return std::get<bool>(v_); }
  double asNumber() const { return std::get<double>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  std::string& asString() { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }
  Object& asObject() { return std::get<Object>(v_); }

  // Member lookup that tolerates any kind: nullptr unless this is an object holding key.
  const Value* get(std::string_view key) const;
  // Text member or empty text when missing or not text.
  std::string getString(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }

// Thrown by Parse for malformed input (message says what and where).
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by the writers for values JSON cannot hold (NaN, infinities).
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one JSON document (surrounding white space allowed). Integers beyond 2^53
// become the nearest double. Nesting deeper than kMaxDepth is refused.
inline constexpr std::size_t kMaxDepth = 512;
Value Parse(std::string_view text);

struct WriteOptions {
  int indent = 0;           // spaces per level; 0 writes compact JSON on one line
  bool escapeHTML = false;  // write <, > and & as \u003c, \u003e, \u0026
};
// Serialises without a trailing newline. Throws WriteError for NaN or infinities.
std::string Write(const Value& v, WriteOptions opts = {});
void WriteTo(std::string& out, const Value& v, WriteOptions opts = {});
// The same for an object held on its own, without making a Value of it first.
void WriteTo(std::string& out, const Object& o, WriteOptions opts = {});
// Appends s as a quoted JSON string.
void WriteString(std::string& out, std::string_view s, bool escapeHTML);

// Number forms.
// JSON: shortest round-trip; integral values without fraction; exponent (1e-7, 1e+21)
// for magnitudes below 1e-6 (except 0) or from 1e21 on.
std::string FormatJSONNumber(double d);
// Plain decimal, shortest round-trip, never an exponent.
std::string FormatPlainNumber(double d);
// The default text form used in messages ("%v"): texts as they are, numbers in the
// shortest form, "<nil>" for null, [a b] for arrays, map[k:v ...] for objects.
std::string FormatDefault(const Value& v);
// Decodes the UTF-8 sequence starting at s[i] into cp and returns its length, or 0
// when the bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& cp);
// The offset of the first byte of s that does not belong to a valid UTF-8 sequence, or
// std::string_view::npos when s is valid UTF-8 throughout. A JSON text cannot carry such
// a byte: writing it gives U+FFFD in its place.
std::size_t InvalidUTF8Offset(std::string_view s);
// Double-quoted with backslash escapes ("%q").
std::string Quote(std::string_view s);
// s with its control characters (C0, DEL, and the C1 range written as UTF-8) shown as
// visible escapes ("\u001b"); tab and newline stay as they are when keepTabAndNewline.
// Everything else, invalid UTF-8 included, is unchanged.
std::string EscapeControls(std::string_view s, bool keepTabAndNewline);

}  // namespace veskjson
