// The compact tree: counted texts, arenas, arrays and objects in blocks of their own.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

#include "json/tree.hpp"

namespace veskjson {

namespace detail {

namespace {

// Sizes are stored in 32 bits. The margin of 16 leaves room for the 8 header bytes and the NUL, so
// a block's total size also fits in 32 bits.
std::uint32_t checkedSize(std::size_t n) {
  if (n > UINT32_MAX - 16) throw std::length_error("json: text or container too large");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// Lays out [count][size][text][NUL] in one allocation: "abc" takes 8 + 3 + 1 = 12 bytes. The count
// starts at 1, which belongs to the caller and is given back through ReleaseBlock().
std::uint32_t* NewBlock(std::string_view s) {
  const std::uint32_t n = checkedSize(s.size());
  auto* b = static_cast<std::uint32_t*>(std::malloc(8 + std::size_t(n) + 1));
  if (!b) throw std::bad_alloc();
  b[0] = 1;
  b[1] = n;
  char* text = reinterpret_cast<char*>(b + 2);
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (n) std::memcpy(text, s.data(), n);
  text[n] = '\0';
  return b;
}

// The count is the first word, so the block's address is also the count's. Relaxed order is enough
// because the caller already holds a reference that keeps the block alive.
void RetainBlock(const std::uint32_t* block) noexcept {
  __atomic_fetch_add(const_cast<std::uint32_t*>(block), 1, __ATOMIC_RELAXED);
}

void ReleaseBlock(const std::uint32_t* block) noexcept {
  // The release half publishes this thread's last use of the block, and the acquire half makes the
  // thread that reaches zero see the others' uses before it frees the memory.
  if (__atomic_sub_fetch(const_cast<std::uint32_t*>(block), 1, __ATOMIC_ACQ_REL) == 0) {
    std::free(const_cast<std::uint32_t*>(block));
  }
}

Arena* Arena::Create() { return new Arena(); }

// Texts in an arena are not freed one by one; their memory goes when the last reference to the
// arena does.
Arena::~Arena() {
  for (void* c : chunks_) std::free(c);
}

void Arena::retain(std::size_t n) noexcept { __atomic_fetch_add(&refs_, n, __ATOMIC_RELAXED); }

// The arena may be gone when this returns, so a caller must not touch it or its texts without
// another reference.
void Arena::release() noexcept {
  if (__atomic_sub_fetch(&refs_, 1, __ATOMIC_ACQ_REL) == 0) delete this;
}

void Arena::addChunk() {
  // Making room first means the push_back below cannot throw and lose the new chunk.
  chunks_.reserve(chunks_.size() + 1);
  // The chunk is aligned to its own size, so rounding an address inside it down to a multiple of
  // kChunk gives its first word. That word holds the owning arena, which lets a text find its
  // count without storing a pointer.
  void* c = std::aligned_alloc(kChunk, kChunk);
  if (!c) throw std::bad_alloc();
  chunks_.push_back(c);
  *static_cast<Arena**>(c) = this;
  // Allocation starts behind the owner pointer. Whatever was left of the previous chunk is
  // abandoned, not reused.
  cur_ = static_cast<char*>(c) + sizeof(Arena*);
  end_ = static_cast<char*>(c) + kChunk;
}

}  // namespace detail

using detail::Arena;

// ---- Key

Key::Key(std::string_view s) {
  // malloc returns aligned memory, so the lowest bit of p_ is 0 here. retain() and release() read
  // that bit to tell a block with its own count from one in an arena. An empty key gets no block.
  if (!s.empty()) p_ = reinterpret_cast<std::uintptr_t>(detail::NewBlock(s));
}

void Key::retain() const noexcept {
  if (!p_) return;
  if (p_ & 1) {
    Arena::Of(block())->retain(1);
  } else {
    detail::RetainBlock(block());
  }
}

void Key::release() noexcept {
  if (!p_) return;
  if (p_ & 1) {
    Arena::Of(block())->release();
  } else {
    detail::ReleaseBlock(block());
  }
  // Cleared so that a second release() does nothing.
  p_ = 0;
}

std::ostream& operator<<(std::ostream& out, const Key& k) { return out << k.view(); }

// ---- Value

Value::Value(std::string_view s) : kind_(Kind::String), raw_(0) {
  // Empty text points at a literal, which has no count. It must not be marked as Block or Arena,
  // or destroy() would try to release it.
  if (s.empty()) {
    s_ = "";
    return;
  }
  std::uint32_t* b = detail::NewBlock(s);
  home_ = Home::Block;
  n_ = b[1];
  // s_ points at the characters, two words into the block, which is why destroy() and copyFrom()
  // step back by 2 to reach the count.
  s_ = reinterpret_cast<const char*>(b + 2);
}

// Array and Object members are built by placement new, so their destructors have to be called by
// hand. Ending as Null makes a repeated call harmless.
void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::String:
      if (home_ == Home::Block) {
        detail::ReleaseBlock(reinterpret_cast<const std::uint32_t*>(s_) - 2);
      } else if (home_ == Home::Arena) {
        Arena::Of(s_)->release();
      }
      break;
    case Kind::Array:
      a_.~Array();
      break;
    case Kind::Object:
      o_.~Object();
      break;
    default:
      break;
  }
  kind_ = Kind::Null;
}

// Overwrites the payload without releasing it, so this value must own nothing when called. Strings
// share their text and only raise a count, while arrays and objects are copied element by element.
void Value::copyFrom(const Value& o) {
  switch (o.kind_) {
    case Kind::String:
      if (o.home_ == Home::Block) {
        detail::RetainBlock(reinterpret_cast<const std::uint32_t*>(o.s_) - 2);
      } else if (o.home_ == Home::Arena) {
        Arena::Of(o.s_)->retain(1);
      }
      raw_ = o.raw_;
      break;
    case Kind::Array:
      new (&a_) Array(o.a_);
      break;
    case Kind::Object:
      new (&o_) Object(o.o_);
      break;
    default:
      raw_ = o.raw_;
      break;
  }
  home_ = o.home_;
  n_ = o.n_;
  // Set last: if copying a container throws, the kind does not yet claim one that was never built.
  kind_ = o.kind_;
}

// Strings compare by text, wherever it is stored. Numbers compare as doubles, so NaN differs from
// itself.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.b_ == b.b_;
    case Kind::Number: return a.d_ == b.d_;
    case Kind::String: return a.asString() == b.asString();
    case Kind::Array: return a.a_ == b.a_;
    case Kind::Object: return a.o_ == b.o_;
  }
  return false;
}

// A missing key, a value of another kind and an empty string all give "", so use get() where the
// difference matters.
std::string Value::getString(std::string_view key) const {
  const Value* v = get(key);
  return (v && v->isString()) ? std::string(v->asString()) : std::string();
}

// ---- Array

namespace {

// Allocates the header and raw room for cap items right behind it. No item is constructed, and
// size stays 0 until the caller has built some.
template <typename Rep, typename T>
Rep* allocRep(std::size_t cap) {
  if (cap > (UINT32_MAX >> 1)) throw std::length_error("json: container too large");
  auto* r = static_cast<Rep*>(std::malloc(sizeof(Rep) + cap * sizeof(T)));
  if (!r) throw std::bad_alloc();
  r->size = 0;
  r->cap = static_cast<std::uint32_t>(cap);
  return r;
}

}  // namespace

Array::Array(std::initializer_list<Value> init) {
  reserve(init.size());
  for (const Value& v : init) push_back(v);
}

Array::Array(std::size_t n) { resize(n); }

Array::Array(std::size_t n, const Value& v) {
  reserve(n);
  for (std::size_t i = 0; i < n; ++i) push_back(v);
}

Array::Array(const Array& o) {
  if (o.empty()) return;
  // The capacity is exactly the size, so the first push_back on a copy reallocates.
  r_ = allocRep<Rep, Value>(o.size());
  Value* d = data();
  for (const Value& v : o) {
    new (d + r_->size) Value(v);
    ++r_->size;
  }
}

Array& Array::operator=(const Array& o) {
  // The copy is finished before the swap, so if it throws this array is unchanged. The old
  // elements go with the temporary.
  if (this != &o) Array(o).swap(*this);
  return *this;
}

Array& Array::operator=(Array&& o) noexcept {
  Array(std::move(o)).swap(*this);
  return *this;
}

Array::~Array() {
  if (!r_) return;
  clear();
  std::free(r_);
}

Value& Array::at(std::size_t i) {
  if (i >= size()) throw std::out_of_range("json: array index out of range");
  return data()[i];
}

const Value& Array::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("json: array index out of range");
  return data()[i];
}

void Array::grow(std::size_t need) {
  // Grows by half, starting at 4: pushing one at a time gives capacities 4, 6, 9, 13. This keeps
  // the average cost of an append constant.
  reserve(std::max<std::size_t>(need, capacity() < 4 ? 4 : capacity() + capacity() / 2));
}

void Array::reserve(std::size_t n) {
  if (n > capacity()) {
    const std::size_t n0 = size();
    Rep* r = allocRep<Rep, Value>(n);
    Value* to = reinterpret_cast<Value*>(r + 1);
    for (std::size_t i = 0; i < n0; ++i) new (to + i) Value(std::move(data()[i]));
    r->size = static_cast<std::uint32_t>(n0);
    // Frees the memory without running destructors on the old slots, so a moved-from Value must
    // not own anything.
    std::free(r_);
    r_ = r;
  }
}

void Array::resize(std::size_t n) {
  if (n > capacity()) reserve(n);
  while (size() > n) pop_back();
  while (size() < n) {
    new (data() + r_->size) Value();
    ++r_->size;
  }
}

void Array::clear() noexcept {
  while (!empty()) pop_back();
}

void Array::push_back(const Value& v) {
  if (size() == capacity()) {
    Value copy(v);  // v may be an element of this array
    grow(size() + 1);
    new (data() + r_->size) Value(std::move(copy));
  } else {
    new (data() + r_->size) Value(v);
  }
  // Counted only once the element is built, so a copy that throws leaves the size as it was.
  ++r_->size;
}

void Array::push_back(Value&& v) {
  if (size() == capacity()) {
    // Taken out before grow() frees the old block, in case v refers to an element in it.
    Value taken(std::move(v));
    grow(size() + 1);
    new (data() + r_->size) Value(std::move(taken));
  } else {
    new (data() + r_->size) Value(std::move(v));
  }
  ++r_->size;
}

// The array must not be empty: there would be no last element to destroy, and the size would wrap
// around.
void Array::pop_back() noexcept {
  data()[r_->size - 1].~Value();
  --r_->size;
}

Array::iterator Array::insert(const_iterator pos, Value v) {
  // Kept as an index because push_back may move the elements and invalidate pos. Inserting x at 1
  // in [a, b, c] appends it, then rotates the tail to give [a, x, b, c].
  const std::size_t at = static_cast<std::size_t>(pos - begin());
  push_back(std::move(v));
  std::rotate(begin() + at, end() - 1, end());
  return begin() + at;
}

Array::iterator Array::erase(const_iterator pos) { return erase(pos, pos + 1); }

Array::iterator Array::erase(const_iterator first, const_iterator last) {
  const std::size_t at = static_cast<std::size_t>(first - begin());
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (n == 0) return begin() + at;
  // Closes the gap by moving the tail down, then drops the n leftover slots at the end. Erasing
  // positions 1 and 2 of [a, b, c, d] moves d to position 1 and pops two, leaving [a, d].
  std::move(begin() + at + n, end(), begin() + at);
  for (std::size_t i = 0; i < n; ++i) pop_back();
  return begin() + at;
}

bool operator==(const Array& a, const Array& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// ---- Object

Object::Object(std::initializer_list<Member> members) {
  reserve(members.size());
  // set() keeps the members sorted and lets a later duplicate replace an earlier one.
  for (const Member& m : members) set(m.first, m.second);
}

Object::Object(const Object& o) {
  if (o.empty()) return;
  r_ = allocRep<Rep, Member>(o.size());
  Member* d = members();
  for (const Member& m : o) {
    new (d + r_->size) Member(m.first, m.second);
    ++r_->size;
  }
}

Object& Object::operator=(const Object& o) {
  if (this != &o) Object(o).swap(*this);
  return *this;
}

Object& Object::operator=(Object&& o) noexcept {
  Object(std::move(o)).swap(*this);
  return *this;
}

Object::~Object() {
  if (!r_) return;
  Member* m = members();
  for (std::size_t i = 0; i < r_->size; ++i) m[i].~Member();
  std::free(r_);
}

void Object::reserve(std::size_t n) {
  if (n <= (r_ ? r_->cap : 0)) return;
  Rep* r = allocRep<Rep, Member>(n);
  Member* to = reinterpret_cast<Member*>(r + 1);
  const std::size_t n0 = size();
  Member* from = members();
  for (std::size_t i = 0; i < n0; ++i) {
    new (to + i) Member(std::move(from[i]));
    from[i].~Member();
  }
  r->size = static_cast<std::uint32_t>(n0);
  std::free(r_);
  r_ = r;
}

// A binary search by the keys' bytes, so it works only on sorted members. After appendUnsorted(),
// finish() has to run before any lookup, set() or erase().
Member* Object::lowerBound(std::string_view key) const {
  return std::lower_bound(members(), members() + size(), key,
                          [](const Member& a, std::string_view k) { return a.first.view() < k; });
}

const Value* Object::find(std::string_view key) const {
  Member* it = lowerBound(key);
  return (it != end() && it->first == key) ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  Member* it = lowerBound(key);
  return (it != end() && it->first == key) ? &it->second : nullptr;
}

Member* Object::insertAt(Member* at, Key key, Value value) {
  // Kept as an index because reserve() may move the members and leave at dangling.
  const std::size_t i = static_cast<std::size_t>(at - members());
  if (size() == (r_ ? r_->cap : 0)) reserve(std::max<std::size_t>(4, size() + size() / 2 + 1));
  Member* m = members();
  const std::size_t n = size();
  if (i == n) {
    new (m + n) Member(std::move(key), std::move(value));
  } else {
    // The slot past the end is raw memory, so the last member is constructed there, while the
    // others are assigned over live ones. With four members and i = 1, slot 4 is built from 3,
    // then 3 takes 2 and 2 takes 1, which frees slot 1.
    new (m + n) Member(std::move(m[n - 1]));
    for (std::size_t k = n - 1; k > i; --k) m[k] = std::move(m[k - 1]);
    m[i] = Member(std::move(key), std::move(value));
  }
  ++r_->size;
  return m + i;
}

// A missing key is inserted with a null value. The reference lasts until a later insertion or
// erasure moves the members.
Value& Object::operator[](std::string_view key) {
  Member* it = lowerBound(key);
  if (it != end() && it->first == key) return it->second;
  return insertAt(it, Key(key), Value())->second;
}

void Object::set(Key key, Value value) {
  Member* it = lowerBound(key.view());
  if (it != end() && it->first == key.view()) {
    it->second = std::move(value);
    return;
  }
  insertAt(it, std::move(key), std::move(value));
}

bool Object::erase(std::string_view key) {
  Member* it = lowerBound(key);
  if (it == end() || it->first != key) return false;
  std::move(it + 1, end(), it);
  members()[size() - 1].~Member();
  --r_->size;
  return true;
}

// Neither order nor duplicates are checked here, which makes appending cheap; finish() settles
// both at once.
void Object::appendUnsorted(Key key, Value value) {
  if (size() == (r_ ? r_->cap : 0)) reserve(std::max<std::size_t>(4, size() + size() / 2 + 1));
  new (members() + size()) Member(std::move(key), std::move(value));
  ++r_->size;
}

void Object::finish() {
  if (size() < 2) return;
  const auto less = [](const Member& a, const Member& b) { return a.first.view() < b.first.view(); };
  Member* b = members();
  Member* e = b + size();
  if (std::is_sorted(b, e, less)) {
    // Sorted input may still repeat a key; keep the last occurrence.
    const auto same = [](const Member& x, const Member& y) { return x.first.view() == y.first.view(); };
    // Sorted keys without repeats need no work, which spares such objects the sort.
    if (std::adjacent_find(b, e, same) == e) return;
  }
  std::stable_sort(b, e, less);
  // Among equal keys the stable sort kept document order; the last one wins.
  std::size_t out = 0;
  // out counts the members kept so far. From b:1, a:2, b:3 the sort makes a:2, b:1, b:3; the
  // second b hands its value to the first, leaving a:2, b:3 and one surplus slot to destroy below.
  for (std::size_t i = 0; i < size(); ++i) {
    if (out > 0 && b[out - 1].first.view() == b[i].first.view()) {
      b[out - 1].second = std::move(b[i].second);
    } else if (out != i) {
      b[out++] = std::move(b[i]);
    } else {
      ++out;
    }
  }
  while (size() > out) {
    b[size() - 1].~Member();
    --r_->size;
  }
}

// Both sides are sorted by key, so comparing in step ignores the order of insertion. Differing
// sizes compare unequal.
bool operator==(const Object& a, const Object& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// ---- for the parser

namespace detail {

// Moves the values out of the caller's storage into a block of exact size. The emptied slots
// remain the caller's to drop, as the parser does by shrinking its stack.
Array Access::AdoptArray(Value* first, std::size_t n) {
  Array a;
  if (n == 0) return a;
  a.r_ = allocRep<Array::Rep, Value>(n);
  Value* to = a.data();
  for (std::size_t i = 0; i < n; ++i) new (to + i) Value(std::move(first[i]));
  a.r_->size = static_cast<std::uint32_t>(n);
  return a;
}

// Members arrive in document order, possibly with repeated keys, so the caller must run finish()
// before using the object.
Object Access::AdoptObject(Member* first, std::size_t n) {
  Object o;
  if (n == 0) return o;
  o.r_ = allocRep<Object::Rep, Member>(n);
  Member* to = o.members();
  for (std::size_t i = 0; i < n; ++i) new (to + i) Member(std::move(first[i]));
  o.r_->size = static_cast<std::uint32_t>(n);
  return o;
}

}  // namespace detail

}  // namespace veskjson
