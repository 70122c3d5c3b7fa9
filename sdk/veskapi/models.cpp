/*
 * Converts the API models to and from JSON. Reading goes from text through parse to a Value, then
 * through FromValue, which checks the shape before filling members; writing goes from ToMap
 * through write. The helpers at the top hold the shared rules for required and unknown members,
 * nulls and integer range, and report failures as DecodeError. Models nest by calling each other's
 * FromValue and ToMap, so a bad location step makes the whole error answer fail to read.
 */
#include "veskapi/models.hpp"

#include <cmath>
#include <initializer_list>

namespace veskapi {

using veskjson::Object;
using veskjson::Value;

namespace {

// Names the JSON kind for error messages. A number also shows its value, so a rejected 1.5 reads
// "number 1.5".
std::string kindName(const Value& v) {
  switch (v.kind()) {
    case veskjson::Kind::Null: return "null";
    case veskjson::Kind::Bool: return "bool";
    case veskjson::Kind::Number: return "number " + veskjson::FormatJSONNumber(v.asNumber());
    case veskjson::Kind::String: return "string";
    case veskjson::Kind::Array: return "array";
    case veskjson::Kind::Object: return "object";
  }
  return "value";
}

// Rethrows the parser's error as DecodeError with the same message, so callers handle malformed
// text and a wrong shape through one exception type.
Value parse(std::string_view json) {
  try {
    return veskjson::Parse(json);
  } catch (const veskjson::ParseError& e) {
    throw DecodeError(e.what());
  }
}

std::string write(const Value& v) { return veskjson::Write(v, {.indent = 0, .escapeHTML = true}); }

// An empty field means that the model itself has the wrong kind, so the message names
// "CredentialCreate" rather than "CredentialCreate.tier".
[[noreturn]] void typeError(const Value& v, std::string_view model, std::string_view field, std::string_view type) {
  std::string where(model);
  if (!field.empty()) where += "." + std::string(field);
  throw DecodeError("cannot unmarshal " + kindName(v) + " into " + where + " of type " + std::string(type));
}

// Returns a reference into v, so v must outlive its use.
const Object& asObject(const Value& v, std::string_view model) {
  if (!v.isObject()) typeError(v, model, "", "object");
  return v.asObject();
}

// Required members must be present (null counts as present), checked in the model's order.
void requireMembers(const Object& o, std::initializer_list<std::string_view> names) {
  // The first absent name in the list is the one reported, so the order of the list decides the
  // message when several are missing.
  for (auto name : names) {
    if (!o.contains(name)) throw DecodeError("no value given for required property " + std::string(name));
  }
}

// Member names are compared exactly, so a name that differs in case counts as unknown. A new model
// member must be added to the caller's list, or reading it throws.
void rejectUnknown(const Object& o, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : o) {
    bool found = false;
    for (auto k : known) found = found || k == key;
    if (!found) throw DecodeError("unknown field \"" + key + "\"");
  }
}

// The API sends null for "nothing": a plain member then keeps its zero value.
std::string readString(const Object& o, std::string_view key, std::string_view model) {
  const Value* v = o.find(key);
  if (!v || v->isNull()) return {};
  if (!v->isString()) typeError(*v, model, key, "string");
  return v->asString();
}

bool fitsInt32(const Value& v) {
  if (!v.isNumber()) return false;
  double d = v.asNumber();
  // The truncation test rejects fractions such as 1.5, and the range test rejects 3000000000.
  // Together they make the later cast to int32_t well defined.
  return std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0;
}

int32_t readInt32(const Value& v, std::string_view model, std::string_view key) {
  if (!fitsInt32(v)) typeError(v, model, key, "int32");
  return static_cast<int32_t>(v.asNumber());
}

void readNullableString(const Object& o, std::string_view key, std::string_view model, NullableString& out) {
  const Value* v = o.find(key);
  // An absent member leaves out unset, while null marks it set. Writing the model back therefore
  // keeps the difference between no member and an explicit null.
  if (!v) return;
  if (v->isNull()) {
    out.SetNull();
  } else if (v->isString()) {
    out.Set(v->asString());
  } else {
    typeError(*v, model, key, "string");
  }
}

// Unset and null both give a JSON null here, so callers test IsSet first when an unset member has
// to be left out.
Value nullableValue(const NullableString& n) { return n.Get() ? Value(*n.Get()) : Value(); }

}  // namespace

Value CredentialCreate::ToMap() const {
  Object o;
  // IsSet decides whether the member is written at all; Get then chooses between the number and
  // null.
  if (ExpiresInDays.IsSet()) {
    o.set("expires_in_days", ExpiresInDays.Get() ? Value(static_cast<int>(*ExpiresInDays.Get())) : Value());
  }
  o.set("kind", Kind);
  o.set("label", Label);
  o.set("tier", static_cast<int>(Tier));
  return o;
}

std::string CredentialCreate::MarshalJSON() const { return write(ToMap()); }

CredentialCreate CredentialCreate::FromValue(const Value& v) {
  constexpr std::string_view kModel = "CredentialCreate";
  const Object& o = asObject(v, kModel);
  // This check must come before the reads below: the tier lookup dereferences its result without
  // testing for an absent member.
  requireMembers(o, {"kind", "tier", "label"});
  rejectUnknown(o, {"kind", "tier", "label", "expires_in_days"});
  CredentialCreate c;
  c.Kind = readString(o, "kind", kModel);
  // A null tier passes the presence check and leaves the default 0.
  if (const Value* t = o.find("tier"); !t->isNull()) c.Tier = readInt32(*t, kModel, "tier");
  c.Label = readString(o, "label", kModel);
  if (const Value* e = o.find("expires_in_days")) {
    if (e->isNull()) {
      c.ExpiresInDays.SetNull();
    } else {
      c.ExpiresInDays.Set(readInt32(*e, kModel, "expires_in_days"));
    }
  }
  return c;
}

CredentialCreate CredentialCreate::UnmarshalJSON(std::string_view json) { return FromValue(parse(json)); }

Value UserInvite::ToMap() const {
  Object o;
  // The optional members are tested separately, so an invite can carry a null display name and no
  // project id.
  if (DisplayName.IsSet()) o.set("display_name", nullableValue(DisplayName));
  o.set("email", Email);
  if (ProjectId.IsSet()) o.set("project_id", nullableValue(ProjectId));
  o.set("role", Role);
  return o;
}

std::string UserInvite::MarshalJSON() const { return write(ToMap()); }

UserInvite UserInvite::FromValue(const Value& v) {
  constexpr std::string_view kModel = "UserInvite";
  const Object& o = asObject(v, kModel);
  requireMembers(o, {"email", "role"});
  rejectUnknown(o, {"email", "display_name", "role", "project_id"});
  UserInvite u;
  u.Email = readString(o, "email", kModel);
  readNullableString(o, "display_name", kModel, u.DisplayName);
  u.Role = readString(o, "role", kModel);
  readNullableString(o, "project_id", kModel, u.ProjectId);
  return u;
}

UserInvite UserInvite::UnmarshalJSON(std::string_view json) { return FromValue(parse(json)); }

Value LocationInner::ToMap() const {
  // The integer wins if both members are set; with neither set, the step is written as null, which
  // FromValue reads back as an empty step.
  if (Int32) return Value(static_cast<int>(*Int32));
  if (String) return Value(*String);
  return Value();
}

LocationInner LocationInner::FromValue(const Value& v) {
  LocationInner l;
  // A null is a step of neither kind, and not an error either.
  if (v.isNull()) return l;
  // A number that fails this test is not a string either, so 1.5 ends in the DecodeError below.
  if (fitsInt32(v)) {
    l.Int32 = static_cast<int32_t>(v.asNumber());
  } else if (v.isString()) {
    l.String = v.asString();
  } else {
    throw DecodeError("data failed to match schemas in anyOf(LocationInner)");
  }
  return l;
}

Value ValidationError::ToMap() const {
  Object o;
  // Ctx and Input are plain optionals: an absent one is left out, and no separate null state is
  // kept.
  if (Ctx) o.set("ctx", *Ctx);
  if (Input) o.set("input", *Input);
  veskjson::Array loc;
  for (const auto& l : Loc) loc.push_back(l.ToMap());
  o.set("loc", std::move(loc));
  o.set("msg", Msg);
  o.set("type", Type);
  return o;
}

std::string ValidationError::MarshalJSON() const { return write(ToMap()); }

ValidationError ValidationError::FromValue(const Value& v) {
  constexpr std::string_view kModel = "ValidationError";
  const Object& o = asObject(v, kModel);
  requireMembers(o, {"loc", "msg", "type"});
  rejectUnknown(o, {"loc", "msg", "type", "input", "ctx"});
  ValidationError e;
  // A null location gives an empty list, which is written back as [] rather than null.
  if (const Value* loc = o.find("loc"); !loc->isNull()) {
    if (!loc->isArray()) typeError(*loc, kModel, "loc", "array of LocationInner");
    for (const auto& step : loc->asArray()) e.Loc.push_back(LocationInner::FromValue(step));
  }
  e.Msg = readString(o, "msg", kModel);
  e.Type = readString(o, "type", kModel);
  // Null counts as absent for input and ctx, so neither reappears when the error is written back.
  if (const Value* input = o.find("input"); input && !input->isNull()) e.Input = *input;
  if (const Value* ctx = o.find("ctx"); ctx && !ctx->isNull()) {
    if (!ctx->isObject()) typeError(*ctx, kModel, "ctx", "object");
    e.Ctx = ctx->asObject();
  }
  return e;
}

ValidationError ValidationError::UnmarshalJSON(std::string_view json) { return FromValue(parse(json)); }

Value HTTPValidationError::ToMap() const {
  Object o;
  if (Detail) {
    veskjson::Array detail;
    for (const auto& d : *Detail) detail.push_back(d.ToMap());
    o.set("detail", std::move(detail));
  }
  return o;
}

std::string HTTPValidationError::MarshalJSON() const { return write(ToMap()); }

HTTPValidationError HTTPValidationError::FromValue(const Value& v) {
  constexpr std::string_view kModel = "HTTPValidationError";
  HTTPValidationError h;
  // A bare null is accepted as an answer without detail, unlike in the other object models, where
  // it is a type error.
  if (v.isNull()) return h;
  const Object& o = asObject(v, kModel);
  if (const Value* detail = o.find("detail"); detail && !detail->isNull()) {
    if (!detail->isArray()) typeError(*detail, kModel, "detail", "array of ValidationError");
    // Creates the list before the loop, so an empty detail array stays present and is written as
    // [] instead of being dropped.
    h.Detail.emplace();
    for (const auto& d : detail->asArray()) h.Detail->push_back(ValidationError::FromValue(d));
  }
  return h;
}

HTTPValidationError HTTPValidationError::UnmarshalJSON(std::string_view json) { return FromValue(parse(json)); }

}  // namespace veskapi
