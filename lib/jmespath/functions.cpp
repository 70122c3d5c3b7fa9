// The function table: signatures checked before each call, then the built-ins.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "jmespath/interpreter.hpp"

namespace jmespath {

namespace {

using veskjson::Value;

// Parameter type masks.
constexpr unsigned kNumber = 1, kString = 2, kBool = 4, kNull = 8, kArray = 16, kObject = 32, kExpref = 64,
                   kArrayNumber = 128, kArrayString = 256;
// Leaves out kExpref, so a parameter of any type still rejects &expr. The two element-typed array
// masks are not needed, because kArray already accepts every array.
constexpr unsigned kAny = kNumber | kString | kBool | kNull | kArray | kObject;

// Lists the accepted types in the order of names, with commas and a final "or": the mask of
// length() gives "string, array or object".
std::string describe(unsigned mask) {
  static const std::pair<unsigned, const char*> names[] = {
      {kNumber, "number"},       {kString, "string"},       {kBool, "boolean"},   {kNull, "null"},
      {kArray, "array"},         {kObject, "object"},       {kExpref, "expression (&...)"},
      {kArrayNumber, "array[number]"}, {kArrayString, "array[string]"}};
  if ((mask & kAny) == kAny) return "any";
  std::vector<const char*> parts;
  for (const auto& [bit, name] : names) {
    if (mask & bit) parts.push_back(name);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " or " : ", ";
    out += parts[i];
  }
  return out;
}

// The type of an argument as a message shows it; arrays name their element type.
std::string actual(const Arg& a) {
  if (a.expref) return "expression (&...)";
  // An empty array has no element type to name and is shown as plain "array".
  if (!a.val.isArray() || a.val.size() == 0) return TypeName(a.val);
  std::string elem = TypeName(a.val.at(0));
  bool mixed = false;
  // Each element is compared with the first: [1, 2] gives "array[number]", while [1, "a"] gives
  // "array of mixed types".
  ForEach(a.val, [&](Val e) { mixed = mixed || elem != TypeName(e); });
  return mixed ? "array of mixed types" : "array[" + elem + "]";
}

// True for an empty array, so sum([]) and avg([]) pass the type check and their functions must
// handle zero elements.
bool allOf(Val a, bool (Val::*pred)() const) {
  bool ok = true;
  ForEach(a, [&](Val e) { ok = ok && (e.*pred)(); });
  return ok;
}

// An expression reference is tested first because it carries a node and no value; it matches
// nothing but kExpref.
bool accepts(unsigned mask, const Arg& a) {
  if (a.expref) return mask & kExpref;
  switch (a.val.kind()) {
    case veskjson::Kind::Null: return mask & kNull;
    case veskjson::Kind::Bool: return mask & kBool;
    case veskjson::Kind::Number: return mask & kNumber;
    case veskjson::Kind::String: return mask & kString;
    case veskjson::Kind::Object: return mask & kObject;
    case veskjson::Kind::Array:
      // A plain array parameter needs no look at the elements.
      if (mask & kArray) return true;
      // With both masks set, the array must be all numbers or all strings: [1, "a"] is refused.
      // sort, max and min rely on this when they compare elements without checking them again.
      return ((mask & kArrayNumber) && allOf(a.val, &Val::isNumber)) ||
             ((mask & kArrayString) && allOf(a.val, &Val::isString));
  }
  return false;
}

// argIndex counts from 0, the message from 1.
[[noreturn]] void typeError(std::string_view fn, std::size_t argIndex, const std::string& expected,
                            const std::string& got) {
  throw Error(ErrorKind::InvalidType, "invalid type for argument " + std::to_string(argIndex + 1) + " of " +
                                          std::string(fn) + "(): expected " + expected + ", got " + got);
}

// num and str read the value without a check of their own; they depend on CallFunction having
// matched the argument against the parameter mask.
double num(const Arg& a) { return a.val.v->asNumber(); }
std::string_view str(const Arg& a) { return a.val.v->asString(); }

// A key from an expression reference in sort_by, min_by and max_by: every key must
// be a number, or every key a string.
struct Keyed {
  Val key;
  Val item;
};
// Evaluates the referenced expression once per element, in array order, so that sorting does not
// evaluate it again at each comparison. An empty array gives an empty list, and the first
// unsuitable key throws.
std::vector<Keyed> keyed(std::string_view fn, Val array, const Node& expref, Ctx& ctx) {
  std::vector<Keyed> out;
  out.reserve(array.size());
  ForEachAhead(array, expref.leads, [&](Val e) {
    const Val k = Eval(expref.child(0), e, ctx);
    if (!k.isNumber() && !k.isString()) {
      throw Error(ErrorKind::InvalidType, "invalid type in " + std::string(fn) +
                                              "(): the expression must give a number or a string, got " +
                                              TypeName(k));
    }
    // Comparing with the first key is enough: if all kinds equal the first, they equal each other.
    if (!out.empty() && k.kind() != out.front().key.kind()) {
      throw Error(ErrorKind::InvalidType, "invalid type in " + std::string(fn) +
                                              "(): the expression gives both numbers and strings");
    }
    out.push_back({k, e});
  });
  return out;
}

// Orders numbers by value and strings by code point (byte order in UTF-8).
bool less(Val a, Val b) {
  // The kind of a decides for both, so b must have the same kind. accepts() ensures this for sort,
  // min and max, keyed() for the _by functions.
  if (a.isNumber()) return a.v->asNumber() < b.v->asNumber();
  return a.v->asString() < b.v->asString();
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). "é" is C3 A9: C3
// counts, A9 does not, so the result is 1.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Val fnAbs(std::span<const Arg> a, Ctx& ctx) { return ctx.own(std::fabs(num(a[0]))); }
Val fnCeil(std::span<const Arg> a, Ctx& ctx) { return ctx.own(std::ceil(num(a[0]))); }
Val fnFloor(std::span<const Arg> a, Ctx& ctx) { return ctx.own(std::floor(num(a[0]))); }

// The sum of an empty array is 0.
Val fnSum(std::span<const Arg> a, Ctx& ctx) {
  double s = 0;
  ForEach(a[0].val, [&](Val e) { s += e.v->asNumber(); });
  return ctx.own(s);
}

Val fnAvg(std::span<const Arg> a, Ctx& ctx) {
  // An empty array has no average: null is returned, and the division below never sees a zero
  // size.
  if (a[0].val.size() == 0) return {};
  double s = 0;
  ForEach(a[0].val, [&](Val e) { s += e.v->asNumber(); });
  return ctx.own(s / static_cast<double>(a[0].val.size()));
}

// Looks for a substring in a string or for an equal element in an array. Array elements go through
// Equal, so nested arrays and objects match by content and the comparison is charged to the
// budget.
Val fnContains(std::span<const Arg> a, Ctx& ctx) {
  const Val subject = a[0].val, search = a[1].val;
  if (subject.isString()) {
    // A search value of another type is not an error but simply not contained; isString() has to
    // come before asString().
    return Ctx::boolean(search.isString() && subject.v->asString().find(search.v->asString()) != std::string::npos);
  }
  bool found = false;
  // Once found is set, the remaining elements are no longer compared.
  ForEach(subject, [&](Val e) { found = found || Equal(e, search, ctx); });
  return Ctx::boolean(found);
}

Val fnEndsWith(std::span<const Arg> a, Ctx&) {
  const std::string_view s = str(a[0]), suffix = str(a[1]);
  // The size test must come first: the sizes are unsigned, and a suffix longer than s would make
  // the subtraction wrap around.
  return Ctx::boolean(s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0);
}

Val fnStartsWith(std::span<const Arg> a, Ctx&) { return Ctx::boolean(str(a[0]).starts_with(str(a[1]))); }

Val fnJoin(std::span<const Arg> a, Ctx& ctx) {
  const std::string_view glue = str(a[0]);
  // The length is known before the text is built, and charged first.
  std::size_t length = 0;
  // Counts one glue per element, one more than is written. Three one-byte texts joined by ", " are
  // charged 3 * (2 + 1) = 9 bytes for 7 bytes of output.
  ForEach(a[1].val, [&](Val e) { length += glue.size() + e.v->asString().size(); });
  ctx.charge(length);
  std::string out;
  out.reserve(length);
  bool first = true;
  ForEach(a[1].val, [&](Val e) {
    if (!first) out += glue;
    first = false;
    out += e.v->asString();
  });
  return ctx.own(std::move(out));
}

// The names become new strings in a new array, so unlike fnValues this result is owned by ctx
// rather than borrowed.
Val fnKeys(std::span<const Arg> a, Ctx& ctx) {
  veskjson::Array out;
  ForEachMember(a[0].val, [&](std::string_view key, Val) { out.emplace_back(key); });
  return ctx.own(std::move(out));
}

// Collects the member values on the stack of ctx and turns them into an array. The values
// themselves are borrowed, not copied.
Val fnValues(std::span<const Arg> a, Ctx& ctx) {
  const std::size_t mark = ctx.mark();
  ForEachMember(a[0].val, [&](std::string_view, Val value) { ctx.push(value); });
  return ctx.finishArray(mark);
}

Val fnLength(std::span<const Arg> a, Ctx& ctx) {
  const Val v = a[0].val;
  // Strings are measured in code points, not bytes: "é" has length 1.
  if (v.isString()) return ctx.own(codePoints(v.v->asString()));
  if (v.isArray()) return ctx.own(v.size());
  return ctx.own(ObjectSize(v));
}

Val fnMap(std::span<const Arg> a, Ctx& ctx) {
  const std::size_t mark = ctx.mark();
  ForEachAhead(a[1].val, a[0].expref->leads, [&](Val e) {
    const Val r = Eval(a[0].expref->child(0), e, ctx);
    // Null results are kept, unlike in a projection, so the output has as many elements as the
    // input.
    ctx.push(r);
  });
  return ctx.finishArray(mark);
}

// Keeps the first of equal elements, because best is replaced only when strictly beaten. A null
// best means that no element was seen yet; this works since the type check admits only numbers or
// only strings. An empty array gives null.
template <bool kMax>
Val extreme(std::span<const Arg> a, Ctx&) {
  Val best;
  ForEach(a[0].val, [&](Val e) {
    if (best.isNull() || (kMax ? less(best, e) : less(e, best))) best = e;
  });
  return best;
}

template <bool kMax>
Val extremeBy(std::span<const Arg> a, Ctx& ctx) {
  const std::vector<Keyed> items = keyed(kMax ? "max_by" : "min_by", a[0].val, *a[1].expref, ctx);
  // A pointer marks "none yet" here, because the item itself may be null. It stays valid since
  // items no longer grows. Among equal keys the first item wins.
  const Keyed* best = nullptr;
  for (const Keyed& k : items) {
    if (!best || (kMax ? less(best->key, k.key) : less(k.key, best->key))) best = &k;
  }
  return best ? best->item : Val{};
}

Val fnMerge(std::span<const Arg> a, Ctx& ctx) {
  veskjson::Object out;
  for (const Arg& x : a) {
    // Objects are applied from left to right, so for a key found in several of them the last value
    // is set last. Materialize copies each value and charges for the copy.
    ForEachMember(x.val, [&](std::string_view key, Val value) { out.set(key, Materialize(value, ctx)); });
  }
  return ctx.own(std::move(out));
}

// All arguments were evaluated before the call, so an error in a later one is thrown even if the
// first is not null.
Val fnNotNull(std::span<const Arg> a, Ctx&) {
  for (const Arg& x : a) {
    if (!x.val.isNull()) return x.val;
  }
  return {};
}

Val fnReverse(std::span<const Arg> a, Ctx& ctx) {
  const Val v = a[0].val;
  if (v.isString()) {
    // Reverse whole UTF-8 sequences, not bytes.
    const std::string_view s = v.v->asString();
    std::string out;
    out.reserve(s.size());
    std::size_t end = s.size();
    while (end > 0) {
      // Steps back over continuation bytes to the lead byte. For "aé" (61 C3 A9) end is 3 and
      // start moves from 2 to 1, so C3 A9 is appended whole; then "a" follows, giving "éa".
      std::size_t start = end - 1;
      while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      out.append(s, start, end - start);
      end = start;
    }
    return ctx.own(std::move(out));
  }
  const std::size_t mark = ctx.mark();
  // The test compares i before the decrement, so the unsigned index runs from size - 1 down to 0
  // and an empty array pushes nothing.
  for (std::size_t i = v.size(); i-- > 0;) ctx.push(v.at(i));
  return ctx.finishArray(mark);
}

// Sorts a list of borrowed handles, leaving the searched document as it was.
Val fnSort(std::span<const Arg> a, Ctx& ctx) {
  std::vector<Val> items;
  items.reserve(a[0].val.size());
  ForEach(a[0].val, [&](Val e) { items.push_back(e); });
  std::stable_sort(items.begin(), items.end(), less);
  return ctx.array(items);
}

Val fnSortBy(std::span<const Arg> a, Ctx& ctx) {
  std::vector<Keyed> items = keyed("sort_by", a[0].val, *a[1].expref, ctx);
  // The sort is stable: elements with equal keys keep the order they had in the array.
  std::stable_sort(items.begin(), items.end(), [](const Keyed& x, const Keyed& y) { return less(x.key, y.key); });
  const std::size_t mark = ctx.mark();
  for (const Keyed& k : items) ctx.push(k.item);
  return ctx.finishArray(mark);
}

Val fnToArray(std::span<const Arg> a, Ctx& ctx) {
  if (a[0].val.isArray()) return a[0].val;
  // A value that is not an array, null included, becomes an array of one element. ctx.array copies
  // the handle, so the span need not outlive the call.
  return ctx.array(std::span<const Val>(&a[0].val, 1));
}

// Decimal numbers only: optional sign, digits with an optional fraction, optional exponent.
bool parseNumber(std::string_view s, double& out) {
  // The syntax is checked by hand because from_chars would also take forms such as "inf" and "nan"
  // and would stop quietly before trailing text.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  // from_chars does not accept a leading '+', so the conversion starts after the sign and a minus
  // is applied at the end.
  const std::size_t digitsFrom = i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  // Anything left over, a space or a unit as in "12px", makes the text no number.
  if (i != s.size()) return false;
  const bool negative = s[0] == '-';
  auto r = std::from_chars(s.data() + digitsFrom, s.data() + s.size(), out);
  // Overflow has no JSON form; an underflow reads as zero.
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow by the same code and leaves out unset. The sign of
    // the exponent tells them apart: "1e999" is refused, "1e-999" becomes 0.
    if (s.find_first_of("eE") == std::string::npos || s.find("-", s.find_first_of("eE")) == std::string::npos) {
      return false;
    }
    out = 0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return false;
  }
  if (negative) out = -out;
  return true;
}

// Text that is not a number and values of other types give null, not an error.
Val fnToNumber(std::span<const Arg> a, Ctx& ctx) {
  const Val v = a[0].val;
  if (v.isNumber()) return v;
  double d = 0;
  if (v.isString() && parseNumber(v.v->asString(), d)) return ctx.own(d);
  return {};
}

Val fnToString(std::span<const Arg> a, Ctx& ctx) {
  const Val v = a[0].val;
  // A string is returned as it is, without quotes; everything else becomes its JSON text.
  if (v.isString()) return v;
  try {
    return ctx.own(veskjson::Write(Materialize(v, ctx)));
  } catch (const veskjson::WriteError& e) {
    // Rethrown as the library's own Error, so that callers need not know the exception of the JSON
    // writer.
    throw Error(ErrorKind::InvalidValue, std::string("invalid value in to_string(): ") + e.what());
  }
}

Val fnType(std::span<const Arg> a, Ctx& ctx) {
  // Indexed by the numeric value of Kind, so the order must follow that enum. The array is static
  // because the result points into it after the call has returned.
  static const Value names[] = {Value("null"),   Value("boolean"), Value("number"),
                                Value("string"), Value("array"),   Value("object")};
  return Val{&names[static_cast<int>(a[0].val.kind())], nullptr};
}

// Sorted by name for the binary search in FindFunction.
const Function kFunctions[] = {
    {"abs", {kNumber}, false, fnAbs},
    {"avg", {kArrayNumber}, false, fnAvg},
    {"ceil", {kNumber}, false, fnCeil},
    {"contains", {kArray | kString, kAny}, false, fnContains},
    {"ends_with", {kString, kString}, false, fnEndsWith},
    {"floor", {kNumber}, false, fnFloor},
    {"join", {kString, kArrayString}, false, fnJoin},
    {"keys", {kObject}, false, fnKeys},
    {"length", {kString | kArray | kObject}, false, fnLength},
    {"map", {kExpref, kArray}, false, fnMap},
    {"max", {kArrayNumber | kArrayString}, false, extreme<true>},
    {"max_by", {kArray, kExpref}, false, extremeBy<true>},
    {"merge", {kObject}, true, fnMerge},
    {"min", {kArrayNumber | kArrayString}, false, extreme<false>},
    {"min_by", {kArray, kExpref}, false, extremeBy<false>},
    {"not_null", {kAny}, true, fnNotNull},
    {"reverse", {kString | kArray}, false, fnReverse},
    {"sort", {kArrayNumber | kArrayString}, false, fnSort},
    {"sort_by", {kArray, kExpref}, false, fnSortBy},
    {"starts_with", {kString, kString}, false, fnStartsWith},
    {"sum", {kArrayNumber}, false, fnSum},
    {"to_array", {kAny}, false, fnToArray},
    {"to_number", {kAny}, false, fnToNumber},
    {"to_string", {kAny}, false, fnToString},
    {"type", {kAny}, false, fnType},
    {"values", {kObject}, false, fnValues},
};

}  // namespace

// Gives nullptr for an unknown name. A new function must be entered at its sorted place, or the
// binary search may miss it and its neighbours.
const Function* FindFunction(std::string_view name) {
  auto it = std::lower_bound(std::begin(kFunctions), std::end(kFunctions), name,
                             [](const Function& f, std::string_view n) { return f.name < n; });
  return it != std::end(kFunctions) && it->name == name ? it : nullptr;
}

// For a variadic function the parameter count is the minimum: merge() with no argument is refused,
// merge(a, b, c) is accepted.
void CheckArity(const Function& f, std::size_t count) {
  const std::size_t want = f.params.size();
  if (f.variadic ? count >= want : count == want) return;
  throw Error(ErrorKind::InvalidArity,
              "invalid arity: " + std::string(f.name) + "() takes " + (f.variadic ? "at least " : "") +
                  std::to_string(want) + (want == 1 ? " argument" : " arguments") + ", got " + std::to_string(count));
}

// Checks types only; the first argument that does not fit throws. The built-ins index a[0] and
// a[1] directly, so the argument count must already have passed CheckArity.
Val CallFunction(const Function& f, std::span<const Arg> args, Ctx& ctx) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Further arguments of a variadic function share the last parameter's mask: for the third
    // argument of merge, min(2, 0) selects params[0], an object.
    const unsigned mask = f.params[std::min(i, f.params.size() - 1)];
    if (!accepts(mask, args[i])) typeError(f.name, i, describe(mask), actual(args[i]));
  }
  return f.call(args, ctx);
}

}  // namespace jmespath
