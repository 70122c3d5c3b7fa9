// Evaluation over borrowed values. Internal to the jmespath library.
//
// Intermediate results are Vals: a pointer into the searched document (or to a
// value made during the evaluation), or a Seq, an array or object built by the
// evaluation in its arena whose items are again Vals. Nothing of the document is
// copied until the final result is materialised.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jmespath/ast.hpp"

namespace jmespath {

struct Seq;

struct Val {
  const veskjson::Value* v = nullptr;  // null when both pointers are null
  const Seq* seq = nullptr;            // set for arrays and objects built during evaluation

  veskjson::Kind kind() const;
  bool isNull() const { return kind() == veskjson::Kind::Null; }
  bool isArray() const { return kind() == veskjson::Kind::Array; }
  bool isObject() const { return kind() == veskjson::Kind::Object; }
  bool isNumber() const { return v && v->isNumber(); }
  bool isString() const { return v && v->isString(); }
  // Array access; only valid when isArray().
  std::size_t size() const;
  Val at(std::size_t i) const;
};

// An array, or an object whose keys (sorted, unique) belong to the compiled
// expression. Its items follow the header in the arena.
struct Seq {
  bool isObject;
  std::size_t size;
  const std::string* keys;
  const Val* items() const { return reinterpret_cast<const Val*>(this + 1); }
  Val* items() { return reinterpret_cast<Val*>(this + 1); }
};

inline veskjson::Kind Val::kind() const {
  if (seq) return seq->isObject ? veskjson::Kind::Object : veskjson::Kind::Array;
  return v ? v->kind() : veskjson::Kind::Null;
}
inline std::size_t Val::size() const { return seq ? seq->size : v->asArray().size(); }
inline Val Val::at(std::size_t i) const { return seq ? seq->items()[i] : Val{&v->asArray()[i], nullptr}; }

// Calls f(Val) for each element of an array Val.
template <class F>
void ForEach(Val a, F&& f) {
  if (a.seq) {
    for (const Val *e = a.seq->items(), *end = e + a.seq->size; e != end; ++e) f(*e);
  } else {
    for (const veskjson::Value& e : a.v->asArray()) f(Val{&e, nullptr});
  }
}

// Elements are visited in order but each sits in its own allocations, so a loop
// over a large array waits on one cache miss after another. Asking early for the
// members the element expression reads (at the positions they were found last
// time), and a little later for what those members hold, lets the misses overlap.
inline constexpr std::size_t kAhead = 4;
using Leads = std::array<const Node*, 4>;

inline const veskjson::Member* hintedMember(Val e, const Node& field) {
  if (!e.v || !e.v->isObject()) return nullptr;
  const veskjson::Object& obj = e.v->asObject();
  const uint32_t hint = field.hint.load(std::memory_order_relaxed);
  return hint < obj.size() ? &obj.begin()[hint] : nullptr;
}

inline void prefetchMembers(Val e, const Leads& leads) {
  for (const Node* f : leads) {
    if (!f) return;
    if (const veskjson::Member* m = hintedMember(e, *f)) __builtin_prefetch(m);
  }
}

inline void prefetchContents(Val e, const Leads& leads) {
  for (const Node* f : leads) {
    if (!f) return;
    const veskjson::Member* m = hintedMember(e, *f);
    if (!m) continue;
    if (m->second.isObject() && !m->second.asObject().empty()) __builtin_prefetch(&*m->second.asObject().begin());
    if (m->second.isArray() && !m->second.asArray().empty()) __builtin_prefetch(m->second.asArray().data());
  }
}

// ForEach, prefetching what the fields in leads will read a few elements ahead.
template <class F>
void ForEachAhead(Val a, const Leads& leads, F&& f) {
  if (!leads[0]) return ForEach(a, f);
  const std::size_t n = a.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 2 * kAhead < n) prefetchMembers(a.at(i + 2 * kAhead), leads);
    if (i + kAhead < n) prefetchContents(a.at(i + kAhead), leads);
    f(a.at(i));
  }
}

// Calls f(std::string_view key, Val value) for each member of an object Val, in key order.
template <class F>
void ForEachMember(Val o, F&& f) {
  if (o.seq) {
    for (std::size_t i = 0; i < o.seq->size; ++i) f(o.seq->keys[i], o.seq->items()[i]);
  } else {
    for (const auto& m : o.v->asObject()) f(m.first.view(), Val{&m.second, nullptr});
  }
}
std::size_t ObjectSize(Val o);

// Storage for one evaluation; everything it hands out stays valid until it is destroyed.
// It keeps the evaluation's budget: every array, object, text and copy built is
// charged (estimated in bytes) before it is built, and every comparison as it walks.
class Ctx {
 public:
  // data is the searched document: when the budget runs out, eight times its size
  // is granted once more (see kDefaultBudget).
  Ctx(std::size_t budget, const veskjson::Value* data) : budgetLeft_(budget), budget_(budget), data_(data) {}

  // Throws Error(TooLarge) when bytes do not fit in what is left of the budget; its
  // message says what the query does past it ("builds", "compares").
  void charge(std::size_t bytes, const char* what = "builds") {
    if (bytes > budgetLeft_) overdraw(bytes, what);
    budgetLeft_ -= bytes;
  }
  // Charges for a deep copy of v (its estimated size), walking no further than the budget.
  void chargeCopy(const veskjson::Value& v);

  Val own(veskjson::Value v);
  static Val boolean(bool b);

  // Arrays and objects are collected on a stack: note mark(), push() the items
  // (nested evaluations push and finish their own above them), then finish.
  std::size_t mark() const { return stack_.size(); }
  void push(Val v) { stack_.push_back(v); }
  Val finishArray(std::size_t mark) { return finish(mark, nullptr); }
  Val finishObject(std::size_t mark, const std::string* keys) { return finish(mark, keys); }
  Val array(std::span<const Val> items);

 private:
  Val finish(std::size_t mark, const std::string* keys);
  Seq* allocSeq(std::size_t n);

  void overdraw(std::size_t bytes, const char* what);

  std::size_t budgetLeft_;
  std::size_t budget_;
  const veskjson::Value* data_;
  bool extended_ = false;
  std::deque<veskjson::Value> values_;
  std::vector<Val> stack_;
  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  std::byte* free_ = nullptr;
  std::size_t left_ = 0;
  std::size_t nextChunk_ = 4096;
};

// A function argument: a value, or an expression reference (the Expref node, whose
// child is the expression and whose leads say what it reads from each element).
struct Arg {
  Val val;
  const Node* expref = nullptr;
};

struct Function {
  std::string_view name;
  std::vector<unsigned> params;  // one type mask per parameter (see functions.cpp)
  bool variadic;                 // the last parameter repeats, at least once
  Val (*call)(std::span<const Arg> args, Ctx& ctx);
};

// nullptr for an unknown name.
const Function* FindFunction(std::string_view name);
// Checks the argument count; throws Error(InvalidArity).
void CheckArity(const Function& f, std::size_t count);
// Checks the argument types (throws Error(InvalidType)), then calls f.
Val CallFunction(const Function& f, std::span<const Arg> args, Ctx& ctx);

Val Eval(const Node& n, Val cur, Ctx& ctx);
bool Truthy(Val v);
// Equality as the language defines it, each pair of values visited charged to ctx.
bool Equal(Val a, Val b, Ctx& ctx);
// The value as a veskjson::Value, charged to ctx's budget as it is built.
veskjson::Value Materialize(Val v, Ctx& ctx);
// "number", "string", "boolean", "array", "object" or "null".
const char* TypeName(Val v);

}  // namespace jmespath
