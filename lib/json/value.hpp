// The generic JSON value every vesk layer passes around: null, boolean, number
// (always a double), text, array, and object with members in ascending byte order
// of their keys (so sorted JSON output costs nothing).
//
// The tree is compact because whole lists of servers are held at once: a value is
// 16 bytes, an object member 24 (a key handle and a value). A parsed document keeps
// its texts in an arena of its own and shares each distinct key among all the
// objects that use it; every text reference counts towards the arena, so a value
// copied or moved out of the document stays valid after the rest is gone. Texts a
// program makes (Value("x"), Object::set) live in small blocks of their own. Texts
// are read as Text, a view that is NUL-terminated and converts to std::string.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace veskjson {

class Value;
struct Member;

namespace detail {
struct Access;
}

// A view of a text held by a value or a key: valid while what holds the text lives,
// and NUL-terminated (c_str()). It is a std::string_view and converts to std::string
// where one is needed.
class Text : public std::string_view {
 public:
  constexpr Text() noexcept : std::string_view("", 0) {}
  constexpr Text(const char* s) noexcept : std::string_view(s) {}
  // s[n] must be NUL.
  constexpr Text(const char* s, std::size_t n) noexcept : std::string_view(s, n) {}
  const char* c_str() const noexcept { return data(); }
  std::string str() const { return std::string(data(), size()); }
  operator std::string() const { return str(); }
};

// A view's text joined with other text, as std::string's operator+ does for two strings.
inline std::string operator+(const std::string& a, Text b) { return std::string(a).append(b); }
inline std::string operator+(std::string&& a, Text b) { return std::move(a.append(b)); }
inline std::string operator+(Text a, const std::string& b) { return a.str().append(b); }
inline std::string operator+(const char* a, Text b) { return std::string(a).append(b); }
inline std::string operator+(Text a, const char* b) { return a.str().append(b); }
inline std::string operator+(Text a, Text b) { return a.str().append(b); }
inline std::string operator+(char a, Text b) { return std::string(1, a).append(b); }
inline std::string operator+(Text a, char b) { return a.str() + b; }

// An object member's key: one pointer to a shared, counted text.
class Key {
 public:
  Key() noexcept = default;
  Key(std::string_view s);
  Key(const char* s) : Key(std::string_view(s)) {}
  Key(const std::string& s) : Key(std::string_view(s)) {}
  Key(const Key& o) noexcept : p_(o.p_) { retain(); }
  Key(Key&& o) noexcept : p_(o.p_) { o.p_ = 0; }
  Key& operator=(const Key& o) noexcept {
    if (p_ != o.p_) {
      Key(o).swap(*this);
    }
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    Key(std::move(o)).swap(*this);
    return *this;
  }
  ~Key() { release(); }
  void swap(Key& o) noexcept { std::swap(p_, o.p_); }

  std::size_t size() const noexcept { return p_ ? block()[1] : 0; }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept { return p_ ? reinterpret_cast<const char*>(block() + 2) : ""; }
  const char* c_str() const noexcept { return data(); }
  Text view() const noexcept { return Text(data(), size()); }
  operator Text() const noexcept { return view(); }
  operator std::string() const { return std::string(data(), size()); }

  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::ostream& operator<<(std::ostream& out, const Key& k);

 private:
  friend struct detail::Access;
  // The block: [references][size][text][NUL], 32-bit words; the low bit of p_ marks a
  // key in a document's arena, whose references the arena counts.
  const std::uint32_t* block() const noexcept { return reinterpret_cast<const std::uint32_t*>(p_ & ~std::uintptr_t(1)); }
  void retain() const noexcept;
  void release() noexcept;
  std::uintptr_t p_ = 0;
};

// Elements in one counted block; the interface of std::vector where it is used.
class Array {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Value&;
  using const_reference = const Value&;
  using pointer = Value*;
  using const_pointer = const Value*;
  using iterator = Value*;
  using const_iterator = const Value*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Array() noexcept = default;
  Array(std::initializer_list<Value> init);
  template <typename It, typename = std::enable_if_t<!std::is_integral_v<It>>>
  Array(It first, It last) {
    using Category = typename std::iterator_traits<It>::iterator_category;
    if constexpr (std::is_base_of_v<std::forward_iterator_tag, Category>) {
      reserve(static_cast<std::size_t>(std::distance(first, last)));
    }
    for (; first != last; ++first) emplace_back(*first);
  }
  explicit Array(std::size_t n);
  Array(std::size_t n, const Value& v);
  Array(const Array& o);
  Array(Array&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Array& operator=(const Array& o);
  Array& operator=(Array&& o) noexcept;
  ~Array();

  std::size_t size() const noexcept { return r_ ? r_->size : 0; }
  std::size_t capacity() const noexcept { return r_ ? r_->cap : 0; }
  bool empty() const noexcept { return size() == 0; }
  Value* data() noexcept { return r_ ? reinterpret_cast<Value*>(r_ + 1) : nullptr; }
  const Value* data() const noexcept { return r_ ? reinterpret_cast<const Value*>(r_ + 1) : nullptr; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept;
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept;
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  Value& operator[](std::size_t i) noexcept;
  const Value& operator[](std::size_t i) const noexcept;
  Value& at(std::size_t i);
  const Value& at(std::size_t i) const;
  Value& front() noexcept { return *data(); }
  const Value& front() const noexcept { return *data(); }
  Value& back() noexcept;
  const Value& back() const noexcept;

  void reserve(std::size_t n);
  void resize(std::size_t n);
  void clear() noexcept;
  void push_back(const Value& v);
  void push_back(Value&& v);
  template <typename... A>
  Value& emplace_back(A&&... args);
  void pop_back() noexcept;
  iterator insert(const_iterator pos, Value v);
  template <typename It, typename = std::enable_if_t<!std::is_integral_v<It>>>
  iterator insert(const_iterator pos, It first, It last);
  iterator erase(const_iterator pos);
  iterator erase(const_iterator first, const_iterator last);
  void swap(Array& o) noexcept { std::swap(r_, o.r_); }

  friend bool operator==(const Array& a, const Array& b);

 private:
  friend struct detail::Access;
  struct Rep {
    std::uint32_t size, cap;
  };
  void grow(std::size_t need);
  Rep* r_ = nullptr;
};

// Object keeps its members sorted by key (byte order) in one block: lookups are
// binary searches and iteration is already in output order.
class Object {
 public:
  using value_type = Member;
  using iterator = Member*;
  using const_iterator = const Member*;

  Object() noexcept = default;
  Object(std::initializer_list<Member> members);
  Object(const Object& o);
  Object(Object&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Object& operator=(const Object& o);
  Object& operator=(Object&& o) noexcept;
  ~Object();

  // Pointer to the member's value, or nullptr when absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The member's value, inserted as null when absent.
  Value& operator[](std::string_view key);
  // Inserts or replaces.
  void set(Key key, Value value);
  // Removes the member; false when it was absent.
  bool erase(std::string_view key);

  // Appends without keeping order; call finish() once after a run of appends.
  // Used by the parser: for a repeated key the last occurrence wins.
  void appendUnsorted(Key key, Value value);
  void finish();

  std::size_t size() const noexcept { return r_ ? r_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  Member* begin() noexcept { return members(); }
  Member* end() noexcept;
  const Member* begin() const noexcept { return members(); }
  const Member* end() const noexcept;
  void reserve(std::size_t n);
  void swap(Object& o) noexcept { std::swap(r_, o.r_); }

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend struct detail::Access;
  struct Rep {
    std::uint32_t size, cap;
  };
  Member* members() const noexcept { return r_ ? reinterpret_cast<Member*>(r_ + 1) : nullptr; }
  Member* lowerBound(std::string_view key) const;
  Member* insertAt(Member* at, Key key, Value value);
  Rep* r_ = nullptr;
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  Value() noexcept : raw_(0) {}
  Value(std::nullptr_t) noexcept : raw_(0) {}
  Value(bool b) noexcept : kind_(Kind::Bool), raw_(0) { b_ = b; }
  Value(double d) noexcept : kind_(Kind::Number), d_(d) {}
  Value(int i) noexcept : kind_(Kind::Number), d_(static_cast<double>(i)) {}
  Value(int64_t i) noexcept : kind_(Kind::Number), d_(static_cast<double>(i)) {}
  Value(std::size_t i) noexcept : kind_(Kind::Number), d_(static_cast<double>(i)) {}
  Value(std::string_view s);
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a) noexcept : kind_(Kind::Array), a_(std::move(a)) {}
  Value(Object o) noexcept : kind_(Kind::Object), o_(std::move(o)) {}
  Value(const Value& o) : kind_(Kind::Null), raw_(0) { copyFrom(o); }
  // A value moves as its bits: nothing in it points back at itself.
  Value(Value&& o) noexcept : kind_(o.kind_), home_(o.home_), n_(o.n_), raw_(o.raw_) { o.kind_ = Kind::Null; }
  Value& operator=(const Value& o) {
    Value(o).swap(*this);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    // o may live inside this value: take it before letting go of what this held.
    Value taken(std::move(o));
    swap(taken);
    return *this;
  }
  ~Value() {
    if (kind_ >= Kind::String) destroy();
  }

  Kind kind() const noexcept { return kind_; }
  bool isNull() const noexcept { return kind_ == Kind::Null; }
  bool isBool() const noexcept { return kind_ == Kind::Bool; }
  bool isNumber() const noexcept { return kind_ == Kind::Number; }
  bool isString() const noexcept { return kind_ == Kind::String; }
  bool isArray() const noexcept { return kind_ == Kind::Array; }
  bool isObject() const noexcept { return kind_ == Kind::Object; }

  // Accessors throw std::bad_variant_access on the wrong kind.
  bool asBool() const { return check(Kind::Bool), b_; }
  double asNumber() const { return check(Kind::Number), d_; }
  // A view of the text, valid while this value lives unchanged. Of a temporary
  // value, a copy, so that the text cannot outlive what held it.
  Text asString() const& { return check(Kind::String), Text(s_, n_); }
  std::string asString() const&& { return check(Kind::String), std::string(s_, n_); }
  const Array& asArray() const { return check(Kind::Array), a_; }
  Array& asArray() { return check(Kind::Array), a_; }
  const Object& asObject() const { return check(Kind::Object), o_; }
  Object& asObject() { return check(Kind::Object), o_; }

  // Member lookup that tolerates any kind: nullptr unless this is an object holding key.
  const Value* get(std::string_view key) const { return isObject() ? o_.find(key) : nullptr; }
  // Text member or empty text when missing or not text.
  std::string getString(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);
  void swap(Value& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(home_, o.home_);
    std::swap(n_, o.n_);
    std::swap(raw_, o.raw_);
  }

 private:
  friend struct detail::Access;
  // Where a text lives: nowhere to count (the empty text), a block of its own, or a
  // document's arena.
  enum class Home : std::uint8_t { None, Block, Arena };
  void check(Kind k) const {
    if (kind_ != k) throw std::bad_variant_access();
  }
  void destroy() noexcept;
  void copyFrom(const Value& o);

  Kind kind_ = Kind::Null;
  Home home_ = Home::None;
  std::uint32_t n_ = 0;  // length of a text
  union {
    bool b_;
    double d_;
    const char* s_;
    Array a_;
    Object o_;
    std::uint64_t raw_;
  };
};

struct Member {
  Key first;
  Value second;

  Member() = default;
  Member(Key k, Value v) noexcept : first(std::move(k)), second(std::move(v)) {}

  // Structured bindings give the key as Text: `for (const auto& [k, v] : object)`.
  template <std::size_t I>
  decltype(auto) get() const& {
    if constexpr (I == 0) return first.view();
    else return static_cast<const Value&>(second);
  }
  template <std::size_t I>
  decltype(auto) get() & {
    if constexpr (I == 0) return first.view();
    else return static_cast<Value&>(second);
  }
  template <std::size_t I>
  decltype(auto) get() && {
    if constexpr (I == 0) return first.view();
    else return static_cast<Value&&>(second);
  }
  friend bool operator==(const Member& a, const Member& b) { return a.first == b.first.view() && a.second == b.second; }
};

static_assert(sizeof(Value) == 16, "a value is 16 bytes");
static_assert(sizeof(Member) == 24, "a member is 24 bytes");

inline Array::iterator Array::end() noexcept { return data() + size(); }
inline Array::const_iterator Array::end() const noexcept { return data() + size(); }
inline Value& Array::operator[](std::size_t i) noexcept { return data()[i]; }
inline const Value& Array::operator[](std::size_t i) const noexcept { return data()[i]; }
inline Value& Array::back() noexcept { return data()[size() - 1]; }
inline const Value& Array::back() const noexcept { return data()[size() - 1]; }
inline Member* Object::end() noexcept { return members() + size(); }
inline const Member* Object::end() const noexcept { return members() + size(); }

template <typename It, typename>
Array::iterator Array::insert(const_iterator pos, It first, It last) {
  const std::size_t at = static_cast<std::size_t>(pos - begin());
  Array tail(begin() + at, end());
  resize(at);
  for (; first != last; ++first) emplace_back(*first);
  for (Value& v : tail) push_back(std::move(v));
  return begin() + at;
}

template <typename... A>
Value& Array::emplace_back(A&&... args) {
  Value v(std::forward<A>(args)...);
  push_back(std::move(v));
  return back();
}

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

template <>
struct std::tuple_size<veskjson::Member> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, veskjson::Member> {
  using type = veskjson::Text;
};
template <>
struct std::tuple_element<1, veskjson::Member> {
  using type = veskjson::Value;
};
