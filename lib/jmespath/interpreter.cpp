// Tree-walking evaluator. Intermediate results borrow from the searched document
// (see interpreter.hpp); only the final result is copied out.
#include "jmespath/interpreter.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace jmespath {

namespace {

// All boolean results point to these two values, so they take no memory from the context and stay
// valid after it is gone.
const veskjson::Value kTrue(true);
const veskjson::Value kFalse(false);

// Reads a member from either form of object: one built by the query (seq) or one held as a
// veskjson value (v). A missing name or a value that is no object gives null, not an error.
Val field(const Node& n, Val cur) {
  if (cur.seq) {
    if (!cur.seq->isObject) return {};
    const std::string* keys = cur.seq->keys;
    // The keys are sorted and stand parallel to the items, so a key's position is also its value's
    // index.
    const std::string* it = std::lower_bound(keys, keys + cur.seq->size, n.name);
    return it != keys + cur.seq->size && *it == n.name ? cur.seq->items()[it - keys] : Val{};
  }
  if (!cur.v || !cur.v->isObject()) return {};
  const veskjson::Object& obj = cur.v->asObject();
  const auto begin = obj.begin();
  const std::size_t size = obj.size();
  const uint32_t hint = n.hint.load(std::memory_order_relaxed);
  // The hint is trusted only after the bounds and the name are checked. If the last object had the
  // name at index 3 and this one has two members, 3 < 2 fails and the search below runs.
  if (hint < size && begin[hint].first.view() == n.name) return Val{&begin[hint].second, nullptr};
  // Depends on the object keeping its members sorted by key.
  const auto it = std::lower_bound(begin, obj.end(), n.name,
                                   [](const veskjson::Member& m, std::string_view k) { return m.first.view() < k; });
  if (it == obj.end() || it->first.view() != n.name) return {};
  n.hint.store(static_cast<uint32_t>(it - begin), std::memory_order_relaxed);
  return Val{&it->second, nullptr};
}

Val evalSlice(const Node& n, Val base, Ctx& ctx) {
  const int64_t step = n.step.value_or(1);
  // Tested before the type of base, so a zero step is an error even where the slice would
  // otherwise give null.
  if (step == 0) throw Error(ErrorKind::InvalidValue, "invalid value: slice step cannot be 0");
  if (!base.isArray()) return {};
  const auto len = static_cast<int64_t>(base.size());
  // Resolves a bound against the length and clamps it to where the loop can start or stop. With
  // length 5, -2 becomes 3; 10 becomes 5 for a forward slice and 4 for a backward one.
  auto adjust = [&](int64_t v) -> int64_t {
    if (v < 0) {
      v += len;
      if (v < 0) v = step < 0 ? -1 : 0;
    } else if (v >= len) {
      v = step < 0 ? len - 1 : len;
    }
    return v;
  };
  const int64_t start = n.start ? adjust(*n.start) : (step < 0 ? len - 1 : 0);
  // For a backward slice the default stop is -1, the place before the first element. It must
  // bypass adjust, which would read -1 as the last element: [::-1] over 5 elements runs from 4
  // down to 0.
  const int64_t stop = n.stop ? adjust(*n.stop) : (step < 0 ? -1 : len);
  const std::size_t mark = ctx.mark();
  if (step > 0) {
    for (int64_t i = start; i < stop; i += step) ctx.push(base.at(static_cast<std::size_t>(i)));
  } else {
    for (int64_t i = start; i > stop; i += step) ctx.push(base.at(static_cast<std::size_t>(i)));
  }
  return ctx.finishArray(mark);
}

// Equality works for values of all types, and its result is always a boolean.
Val evalCompare(CompareOp op, Val a, Val b, Ctx& ctx) {
  if (op == CompareOp::Eq) return Ctx::boolean(Equal(a, b, ctx));
  if (op == CompareOp::Ne) return Ctx::boolean(!Equal(a, b, ctx));
  // Ordering is defined for numbers only; anything else compares to null.
  if (!a.isNumber() || !b.isNumber()) return {};
  const double x = a.v->asNumber(), y = b.v->asNumber();
  switch (op) {
    case CompareOp::Lt: return Ctx::boolean(x < y);
    case CompareOp::Le: return Ctx::boolean(x <= y);
    case CompareOp::Gt: return Ctx::boolean(x > y);
    // Only Ge is left here; Eq and Ne returned above.
    default: return Ctx::boolean(x >= y);
  }
}

// Evaluates the arguments against the current value and passes them on to CallFunction, which
// checks their types.
Val evalCall(const Node& n, Val cur, Ctx& ctx) {
  // Small argument lists live on the stack; only variadic calls with many arguments allocate.
  constexpr std::size_t kInline = 4;
  Arg inlineArgs[kInline];
  std::vector<Arg> heapArgs;
  Arg* args = inlineArgs;
  if (n.children.size() > kInline) {
    heapArgs.resize(n.children.size());
    args = heapArgs.data();
  }
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    const Node& a = n.child(i);
    if (a.type == NodeType::Expref) {
      // A reference is handed over unevaluated; the function applies it to each element itself.
      // Passing it to Eval would throw.
      args[i].expref = &a;
    } else {
      args[i].val = Eval(a, cur, ctx);
    }
  }
  return CallFunction(*n.function, std::span<const Arg>(args, n.children.size()), ctx);
}

// Member lookup in either kind of object; false when the key is absent.
bool lookup(Val o, std::string_view key, Val& out) {
  // Here o must be an object. The result is a bool because a member that holds null has to be told
  // apart from an absent one: {"a": null} does not equal {"b": null}.
  if (o.seq) {
    const std::string* keys = o.seq->keys;
    const std::string* it = std::lower_bound(keys, keys + o.seq->size, key);
    if (it == keys + o.seq->size || *it != key) return false;
    out = o.seq->items()[it - keys];
    return true;
  }
  out = Val{o.v->asObject().find(key), nullptr};
  return out.v != nullptr;
}

// Estimated bytes of one node of a value as a veskjson::Value, its children not included.
std::size_t nodeBytes(const veskjson::Value& v) {
  std::size_t n = sizeof(veskjson::Value);
  if (v.isString()) {
    n += v.asString().size();
  } else if (v.isObject()) {
    // Keys are counted with their object, since the recursion in the callers visits only the
    // values.
    for (const auto& m : v.asObject()) n += sizeof(std::string) + m.first.size();
  }
  return n;
}

// Walks the whole document, which is why overdraw does this at most once per context.
std::size_t documentBytes(const veskjson::Value& v) {
  std::size_t n = nodeBytes(v);
  if (v.isArray()) {
    for (const auto& e : v.asArray()) n += documentBytes(e);
  } else if (v.isObject()) {
    for (const auto& m : v.asObject()) n += documentBytes(m.second);
  }
  return n;
}

// Whole MiB are rounded down: 3.5 MiB reads "3 MiB", and sizes under 1 MiB are given in bytes.
std::string sizeText(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20)) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// Returns if the bytes fit into the budget after it has grown, otherwise throws. Nothing is
// deducted here.
void Ctx::overdraw(std::size_t bytes, const char* what) {
  // A large document may need more than the floor: once, the budget grows to eight
  // times the document's size.
  if (!extended_ && data_) {
    // Set before the walk, so a second overdraft goes straight to the error.
    extended_ = true;
    const std::size_t extra = 8 * documentBytes(*data_);
    if (extra > budget_) {
      // Adds only the growth, so what was spent stays spent. With a budget of 1000, 100 left and a
      // document of 500 bytes, extra is 4000 and budgetLeft_ becomes 100 + 3000 = 3100.
      budgetLeft_ += extra - budget_;
      budget_ = extra;
    }
    if (bytes <= budgetLeft_) return;
  }
  throw Error(ErrorKind::TooLarge,
              std::string("the query ") + what + " more than " + sizeText(budget_) + " (its evaluation limit)");
}

// Charges node by node, so a value that is too large throws partway through the walk rather than
// after it.
void Ctx::chargeCopy(const veskjson::Value& v) {
  charge(nodeBytes(v));
  if (v.isArray()) {
    for (const auto& e : v.asArray()) chargeCopy(e);
  } else if (v.isObject()) {
    for (const auto& m : v.asObject()) chargeCopy(m.second);
  }
}

// Keeps a value made during evaluation and returns a handle to it. The handle points into values_,
// so that container must not move its elements when it grows.
Val Ctx::own(veskjson::Value v) {
  chargeCopy(v);
  return Val{&values_.emplace_back(std::move(v)), nullptr};
}

Val Ctx::boolean(bool b) { return Val{b ? &kTrue : &kFalse, nullptr}; }

// Takes one block for the header and n values from the current chunk. The charge comes before the
// allocation, so an oversized request fails without using memory. The items are left unset for the
// caller to fill.
Seq* Ctx::allocSeq(std::size_t n) {
  const std::size_t bytes = sizeof(Seq) + n * sizeof(Val);
  charge(bytes);
  // The items follow the header directly; this guarantees that they are aligned there.
  static_assert(alignof(Seq) >= alignof(Val) && sizeof(Seq) % alignof(Val) == 0);
  if (bytes > left_) {
    // Chunks double up to 1 MiB; a larger array gets a chunk of its own.
    const std::size_t size = std::max(bytes, nextChunk_);
    nextChunk_ = std::min<std::size_t>(nextChunk_ * 2, 1 << 20);
    // What was left of the previous chunk is given up, but the chunk stays in chunks_ because
    // earlier sequences still lie in it.
    chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    free_ = chunks_.back().get();
    left_ = size;
  }
  Seq* s = new (free_) Seq{false, n, nullptr};
  free_ += bytes;
  left_ -= bytes;
  return s;
}

Val Ctx::array(std::span<const Val> items) {
  Seq* s = allocSeq(items.size());
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!items.empty()) std::memcpy(s->items(), items.data(), items.size() * sizeof(Val));
  return Val{nullptr, s};
}

// Moves everything above mark from the stack into a new sequence and pops it. Nested evaluations
// each return to their own mark, so the elements of the outer one stay together. With keys the
// result is an object; the keys are borrowed and must outlive it.
Val Ctx::finish(std::size_t mark, const std::string* keys) {
  const Val r = array(std::span<const Val>(stack_.data() + mark, stack_.size() - mark));
  const_cast<Seq*>(r.seq)->isObject = keys != nullptr;
  const_cast<Seq*>(r.seq)->keys = keys;
  stack_.resize(mark);
  return r;
}

// The argument must be an object; neither form is checked.
std::size_t ObjectSize(Val o) { return o.seq ? o.seq->size : o.v->asObject().size(); }

// Decides ||, &&, ! and filter conditions. Null, false and empty strings, arrays and objects count
// as false; every number counts as true, 0 included.
bool Truthy(Val v) {
  switch (v.kind()) {
    case veskjson::Kind::Null: return false;
    case veskjson::Kind::Bool: return v.v->asBool();
    case veskjson::Kind::Number: return true;
    case veskjson::Kind::String: return !v.v->asString().empty();
    case veskjson::Kind::Array: return v.size() != 0;
    case veskjson::Kind::Object: return ObjectSize(v) != 0;
  }
  return false;
}

// Compares by content across both forms, so an array built by the query can equal one in the
// document.
bool Equal(Val a, Val b, Ctx& ctx) {
  // One value is equal to itself at once: results the query shares ([@,@] puts the
  // same value twice) are compared without a walk.
  if (a.v == b.v && a.seq == b.seq) return true;
  const veskjson::Kind kind = a.kind();
  if (kind != b.kind()) return false;
  // Every pair visited is paid for, texts by their length: values that are equal
  // without being the same can share parts many times over, and a walk through
  // them would be exponential in the query's length.
  ctx.charge(2 * sizeof(Val), "compares");
  switch (kind) {
    case veskjson::Kind::Null: return true;
    case veskjson::Kind::Bool: return a.v->asBool() == b.v->asBool();
    case veskjson::Kind::Number: return a.v->asNumber() == b.v->asNumber();
    case veskjson::Kind::String: {
      const std::string_view x = a.v->asString(), y = b.v->asString();
      // Texts of different length are settled before their bytes are charged.
      if (x.size() != y.size()) return false;
      ctx.charge(x.size(), "compares");
      return x == y;
    }
    case veskjson::Kind::Array: {
      const std::size_t n = a.size();
      if (n != b.size()) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!Equal(a.at(i), b.at(i), ctx)) return false;
      }
      return true;
    }
    case veskjson::Kind::Object: break;
  }
  // With equal sizes, finding each key of a in b is enough; b can have no further key.
  if (ObjectSize(a) != ObjectSize(b)) return false;
  bool same = true;
  ForEachMember(a, [&](std::string_view key, Val value) {
    Val other;
    // After the first difference same stays false, and the remaining members are neither looked up
    // nor compared.
    same = same && lookup(b, key, other) && Equal(value, other, ctx);
  });
  return same;
}

// Turns a borrowed result into a value that stands alone. Search does this last; merge() and
// to_string() use it for their copies.
veskjson::Value Materialize(Val v, Ctx& ctx) {
  if (!v.seq) {
    if (!v.v) return veskjson::Value();
    // Parts of the document may be shared many times over by what the query built.
    ctx.chargeCopy(*v.v);
    return *v.v;
  }
  ctx.charge(sizeof(veskjson::Value));
  if (!v.seq->isObject) {
    veskjson::Array out;
    out.reserve(v.seq->size);
    ForEach(v, [&](Val e) { out.push_back(Materialize(e, ctx)); });
    return veskjson::Value(std::move(out));
  }
  veskjson::Object out;
  out.reserve(v.seq->size);
  ForEachMember(v, [&](std::string_view key, Val value) {
    // Charged here because the recursive call pays only for the member's value, not for its key.
    ctx.charge(sizeof(std::string) + key.size());
    out.appendUnsorted(key, Materialize(value, ctx));
  });
  out.finish();
  return veskjson::Value(std::move(out));
}

const char* TypeName(Val v) {
  switch (v.kind()) {
    case veskjson::Kind::Null: return "null";
    case veskjson::Kind::Bool: return "boolean";
    case veskjson::Kind::Number: return "number";
    case veskjson::Kind::String: return "string";
    case veskjson::Kind::Array: return "array";
    case veskjson::Kind::Object: return "object";
  }
  return "null";
}

// Applies node n to cur. The result may point into the document, the context or the expression
// tree itself, so all three must outlive it. A missing field or an unsuitable type mostly gives
// null; errors are thrown as exceptions. The recursion follows the tree, whose depth kMaxNesting
// bounds.
Val Eval(const Node& n, Val cur, Ctx& ctx) {
  switch (n.type) {
    case NodeType::Current: return cur;
    case NodeType::Field: return field(n, cur);
    case NodeType::Chain: {
      // A null does not end the chain, because a later step can still make something of it:
      // missing | type(@) gives "null".
      for (const auto& c : n.children) cur = Eval(*c, cur, ctx);
      return cur;
    }
    case NodeType::Index: {
      if (!cur.isArray()) return {};
      const auto len = static_cast<int64_t>(cur.size());
      // Negative indexes count from the end: with 3 elements, -1 becomes 2, while -4 becomes -1
      // and gives null.
      const int64_t i = n.index < 0 ? n.index + len : n.index;
      if (i < 0 || i >= len) return {};
      return cur.at(static_cast<std::size_t>(i));
    }
    case NodeType::Slice: return evalSlice(n, cur, ctx);
    case NodeType::Projection: {
      const Val base = Eval(n.child(0), cur, ctx);
      if (!base.isArray()) return {};
      const Node& right = n.child(1);
      const std::size_t mark = ctx.mark();
      // A bare projection such as [*] needs no evaluation per element; only nulls are dropped.
      if (right.type == NodeType::Current) {
        ForEach(base, [&](Val e) {
          if (!e.isNull()) ctx.push(e);
        });
      } else {
        ForEachAhead(base, n.leads, [&](Val e) {
          const Val r = Eval(right, e, ctx);
          // Null results are left out: [*].a over [{"a": 1}, {}, {"a": 3}] gives [1, 3].
          if (!r.isNull()) ctx.push(r);
        });
      }
      return ctx.finishArray(mark);
    }
    case NodeType::ValueProjection: {
      const Val base = Eval(n.child(0), cur, ctx);
      if (!base.isObject()) return {};
      const Node& right = n.child(1);
      const std::size_t mark = ctx.mark();
      ForEachMember(base, [&](std::string_view, Val value) {
        const Val r = Eval(right, value, ctx);
        if (!r.isNull()) ctx.push(r);
      });
      return ctx.finishArray(mark);
    }
    case NodeType::FilterProjection: {
      const Val base = Eval(n.child(0), cur, ctx);
      if (!base.isArray()) return {};
      const Node& right = n.child(1);
      const Node& condition = n.child(2);
      const std::size_t mark = ctx.mark();
      ForEachAhead(base, n.leads, [&](Val e) {
        // The right side is evaluated only for elements that pass the condition.
        if (!Truthy(Eval(condition, e, ctx))) return;
        const Val r = right.type == NodeType::Current ? e : Eval(right, e, ctx);
        if (!r.isNull()) ctx.push(r);
      });
      return ctx.finishArray(mark);
    }
    case NodeType::Flatten: {
      const Val base = Eval(n.child(0), cur, ctx);
      if (!base.isArray()) return {};
      const std::size_t mark = ctx.mark();
      ForEach(base, [&](Val e) {
        // Opens one level only, and keeps nulls: [[1, [2]], 3] becomes [1, [2], 3].
        if (e.isArray()) {
          ForEach(e, [&](Val x) { ctx.push(x); });
        } else {
          ctx.push(e);
        }
      });
      return ctx.finishArray(mark);
    }
    case NodeType::Literal: return Val{&n.literal, nullptr};
    case NodeType::Or: {
      const Val left = Eval(n.child(0), cur, ctx);
      // Gives the operand itself, not a boolean, and leaves the right side unevaluated when the
      // left one is truthy.
      return Truthy(left) ? left : Eval(n.child(1), cur, ctx);
    }
    case NodeType::And: {
      const Val left = Eval(n.child(0), cur, ctx);
      return Truthy(left) ? Eval(n.child(1), cur, ctx) : left;
    }
    case NodeType::Not: return Ctx::boolean(!Truthy(Eval(n.child(0), cur, ctx)));
    case NodeType::Compare: {
      const Val left = Eval(n.child(0), cur, ctx);
      return evalCompare(n.op, left, Eval(n.child(1), cur, ctx), ctx);
    }
    case NodeType::MultiList: {
      // A null current value gives null, not a list of nulls. Otherwise missing entries keep their
      // place: [a, b] on {"a": 1} gives [1, null].
      if (cur.isNull()) return {};
      const std::size_t mark = ctx.mark();
      for (const auto& c : n.children) ctx.push(Eval(*c, cur, ctx));
      return ctx.finishArray(mark);
    }
    case NodeType::MultiHash: {
      // The parser sorted the keys, so the values line up with an object's member order.
      if (cur.isNull()) return {};
      const std::size_t mark = ctx.mark();
      for (const auto& c : n.children) ctx.push(Eval(*c, cur, ctx));
      // The object borrows its keys from the node, so one value must be pushed per key, nulls
      // included, to keep the two in step.
      return ctx.finishObject(mark, n.keys.data());
    }
    case NodeType::Call: return evalCall(n, cur, ctx);
    case NodeType::Expref:
      throw Error(ErrorKind::InvalidType,
                  "invalid type: an expression reference (&...) is only allowed as a function argument");
  }
  return {};
}

// Each call has its own context and budget. The result is materialized before returning, since ctx
// and all that it owns end here.
veskjson::Value Expression::Search(const veskjson::Value& data, std::size_t budget) const {
  if (!root_) return {};  // moved from
  Ctx ctx(budget, &data);
  return Materialize(Eval(*root_, Val{&data, nullptr}, ctx), ctx);
}

// Defaulted in this file because Node is a complete type here; the public header only declares it.
Expression::Expression(Expression&&) noexcept = default;
Expression& Expression::operator=(Expression&&) noexcept = default;
Expression::~Expression() = default;

// Compiles the expression on each call, so syntax errors and evaluation errors both come from
// here. To search repeatedly, keep a compiled Expression.
veskjson::Value Search(std::string_view expression, const veskjson::Value& data) {
  return Expression::Compile(expression).Search(data);
}

}  // namespace jmespath
