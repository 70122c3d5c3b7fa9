// JSON forms of the configuration records. Field order is part of the file format,
// so the records are written field by field instead of through a sorted Object.
#include <cmath>

#include "json/value.hpp"
#include "veskconfig/config.hpp"

namespace veskconfig {
namespace {

using veskjson::Object;
using veskjson::ParseError;
using veskjson::Value;

// ---- writing ----

// Writes one JSON object member by member, in the order the caller adds them.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int indent, int depth) : out_(out), indent_(indent), depth_(depth) {}

  // Starts a member; the caller then appends its value to out().
  std::string& key(std::string_view k) {
    // The first member opens the brace and each later one puts a comma before itself, so no
    // trailing comma can arise and an object without members has no brace yet when close() runs.
    out_ += first_ ? '{' : ',';
    first_ = false;
    newline(depth_ + 1);
    veskjson::WriteString(out_, k, true);
    out_ += indent_ ? ": " : ":";
    // Handing back the shared string lets a nested writer append the member's value directly after
    // the colon.
    return out_;
  }
  void text(std::string_view k, std::string_view v) { veskjson::WriteString(key(k), v, true); }
  void textUnlessEmpty(std::string_view k, std::string_view v) {
    if (!v.empty()) text(k, v);
  }
  void close() {
    // No key() call means no opening brace was written, so both braces are added here; an empty
    // File encodes as "{}".
    if (first_) {
      out_ += "{}";
      return;
    }
    newline(depth_);
    out_ += '}';
  }
 private:
  void newline(int depth) {
    // An indent of 0 selects the compact form, in which key() also drops the space after the
    // colon.
    if (!indent_) return;
    out_ += '\n';
    // With indent 2, the members of an object at depth 1 are written at depth 2, behind 4 spaces,
    // and its closing brace behind 2.
    out_.append(static_cast<std::size_t>(indent_ * depth), ' ');
  }

  // Nested writers hold a reference to the same string, so an inner object must be closed before
  // its outer writer adds another member, and the string must outlive them all.
  std::string& out_;
  int indent_;
  int depth_;
  bool first_ = true;
};

// type and expiry are written even when unset; the other members are left out when empty.
void writeAuth(std::string& out, const Auth& a, int indent, int depth) {
  ObjectWriter w(out, indent, depth);
  w.text("type", a.type);
  w.textUnlessEmpty("client_id", a.clientID);
  w.textUnlessEmpty("client_secret", a.clientSecret);
  w.textUnlessEmpty("token", a.token);
  w.textUnlessEmpty("access_token", a.accessToken);
  w.textUnlessEmpty("refresh_token", a.refreshToken);
  w.textUnlessEmpty("id_token", a.idToken);
  w.text("expiry", FormatRFC3339(a.expiry));
  w.close();
}

void writeContext(std::string& out, const Context& c, int indent, int depth) {
  ObjectWriter w(out, indent, depth);
  w.textUnlessEmpty("api_url", c.apiURL);
  w.textUnlessEmpty("issuer_url", c.issuerURL);
  w.textUnlessEmpty("factory_url", c.factoryURL);
  w.textUnlessEmpty("billing_url", c.billingURL);
  w.textUnlessEmpty("mcp_url", c.mcpURL);
  w.textUnlessEmpty("cacert", c.caCert);
  w.textUnlessEmpty("cluster_namespace", c.clusterNamespace);
  // The login sits one level deeper than its context. An engaged but empty Auth is still written,
  // which keeps it distinct from having no login.
  if (c.auth) writeAuth(w.key("auth"), *c.auth, indent, depth + 1);
  w.close();
}

void writeKnownCredential(std::string& out, const KnownCredential& k, int indent, int depth) {
  ObjectWriter w(out, indent, depth);
  w.text("client_id", k.clientID);
  w.textUnlessEmpty("label", k.label);
  w.textUnlessEmpty("kind", k.kind);
  w.key("tier") += std::to_string(k.tier);
  w.close();
}

// ---- reading ----

const char* kindName(const Value& v) {
  switch (v.kind()) {
    case veskjson::Kind::Null: return "null";
    case veskjson::Kind::Bool: return "bool";
    case veskjson::Kind::Number: return "number";
    case veskjson::Kind::String: return "string";
    case veskjson::Kind::Array: return "array";
    case veskjson::Kind::Object: return "object";
  }
  return "value";
}

// where is the dotted path of the member ("contexts.dev.api_url"); empty for the document.
[[noreturn]] void typeError(const Value& v, const std::string& where, const char* type,
                            const std::string& detail = "") {
  // A number at contexts.dev.api_url gives: json: cannot unmarshal number into field
  // "contexts.dev.api_url" of type string. An empty path selects the "into value" wording instead.
  std::string what = std::string("json: cannot unmarshal ") + kindName(v) + detail;
  what += where.empty() ? " into value of type " : " into field \"" + where + "\" of type ";
  what += type;
  throw ParseError(what);
}

std::string join(const std::string& at, std::string_view key) {
  return at.empty() ? std::string(key) : at + "." + std::string(key);
}

// Case folding for key matching: ASCII letters, plus the two non-ASCII letters that
// fold onto ASCII ones (KELVIN SIGN onto k, LATIN SMALL LETTER LONG S onto s).
std::string fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      // Only ASCII capitals are shifted; other bytes, apart from the two sequences below, are
      // copied as they are, so the result does not depend on the locale.
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      // The letter takes three bytes in UTF-8; the loop's own increment skips the third. Near the
      // end of the text substr returns fewer bytes, which simply don't match.
      i += 2;
    } else if (s.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

// The member for a field key (lower case): the exact key, else one equal to it
// without regard to letter case.
const Value* member(const Object& o, std::string_view key) {
  if (const Value* v = o.find(key)) return v;
  // Reached only when no key matches exactly; the first match in the object's iteration order is
  // taken. Folding never lengthens a key, so one shorter than the wanted key is passed over
  // without being folded.
  for (const auto& [k, v] : o)
    if (k.size() >= key.size() && fold(k) == key) return &v;
  return nullptr;
}

// The member for key unless it is missing or null.
const Value* present(const Object& o, std::string_view key) {
  const Value* v = member(o, key);
  // An exact key holding null counts as absent even if another spelling of the key has a value,
  // because member() has already settled on the exact one.
  return v && !v->isNull() ? v : nullptr;
}

void readText(const Object& o, std::string_view key, const std::string& at, std::string& out) {
  const Value* v = present(o, key);
  // Leaving out untouched keeps the default the record was built with, so no member is mandatory.
  if (!v) return;
  if (!v->isString()) typeError(*v, join(at, key), "string");
  out = v->asString();
}

void readTime(const Object& o, std::string_view key, const std::string& at, Timestamp& out) {
  const Value* v = present(o, key);
  if (!v) return;
  if (!v->isString()) typeError(*v, join(at, key), "time");
  try {
    out = ParseRFC3339(v->asString());
  } catch (const TimeError& e) {
    // Rethrown as ParseError so that a bad timestamp reaches callers of the decoders as the same
    // type as malformed JSON.
    throw ParseError(e.what());
  }
}

void readInt(const Object& o, std::string_view key, const std::string& at, std::int64_t& out) {
  const Value* v = present(o, key);
  if (!v) return;
  if (!v->isNumber()) typeError(*v, join(at, key), "int64");
  const double d = v->asNumber();
  // 2^63 is exact as a double; integers in [-2^63, 2^63) fit.
  if (d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    typeError(*v, join(at, key), "int64", " " + veskjson::FormatJSONNumber(d));
  // The checks above must come first, since converting a double outside the target's range is
  // undefined behaviour. 2.5 fails the floor comparison, as NaN would, and 2^63 itself fails the
  // upper bound, while 3.0 is stored as 3.
  out = static_cast<std::int64_t>(d);
}

// The object a record is read from, or nullptr for null (the record stays empty).
const Object* objectOf(const Value& v, const std::string& at, const char* type) {
  // Null is told apart from a wrong type: callers get nullptr and decide what an empty record
  // means, whereas a string or an array throws.
  if (v.isNull()) return nullptr;
  if (!v.isObject()) typeError(v, at, type);
  return &v.asObject();
}

Auth readAuth(const Object& o, const std::string& at) {
  Auth a;
  readText(o, "type", at, a.type);
  readText(o, "client_id", at, a.clientID);
  readText(o, "client_secret", at, a.clientSecret);
  readText(o, "token", at, a.token);
  readText(o, "access_token", at, a.accessToken);
  readText(o, "refresh_token", at, a.refreshToken);
  readText(o, "id_token", at, a.idToken);
  readTime(o, "expiry", at, a.expiry);
  return a;
}

Context readContext(const Object& o, const std::string& at) {
  Context c;
  readText(o, "api_url", at, c.apiURL);
  readText(o, "issuer_url", at, c.issuerURL);
  readText(o, "factory_url", at, c.factoryURL);
  readText(o, "billing_url", at, c.billingURL);
  readText(o, "mcp_url", at, c.mcpURL);
  readText(o, "cacert", at, c.caCert);
  readText(o, "cluster_namespace", at, c.clusterNamespace);
  if (const Value* v = present(o, "auth")) {
    const std::string where = join(at, "auth");
    // present() has already filtered out null, so objectOf either returns an object or throws and
    // the dereference is valid. A null or missing "auth" leaves the optional disengaged.
    c.auth = readAuth(*objectOf(*v, where, "Auth"), where);
  }
  return c;
}

}  // namespace

std::string EncodeFile(const File& f) {
  std::string out;
  ObjectWriter w(out, 2, 0);
  w.textUnlessEmpty("current_context", f.currentContext);
  if (!f.contexts.empty()) {
    // w.key() runs before m writes anything, so the member name precedes the nested object. m must
    // be closed before w, as both append to out.
    ObjectWriter m(w.key("contexts"), 2, 1);
    for (const auto& [name, ctx] : f.contexts) {
      if (ctx) {
        writeContext(m.key(name), *ctx, 2, 2);
      } else {
        // Written out rather than skipped, so that the name survives a load and save; DecodeFile
        // turns it back into nullopt.
        m.key(name) += "null";
      }
    }
    m.close();
  }
  w.close();
  return out;
}

std::string EncodeTokenCache(const TokenCache& t) {
  std::string out;
  ObjectWriter w(out, 0, 0);
  w.text("access_token", t.accessToken);
  w.text("expiry", FormatRFC3339(t.expiry));
  w.close();
  return out;
}

std::string EncodeKnownCredentials(const KnownCredentials& m) {
  std::string out;
  ObjectWriter w(out, 2, 0);
  // The map iterates in ascending order of id, so equal contents give identical text.
  for (const auto& [id, k] : m) writeKnownCredential(w.key(id), k, 2, 1);
  w.close();
  return out;
}

File DecodeFile(std::string_view json) {
  const Value doc = veskjson::Parse(json);
  File f;
  const Object* o = objectOf(doc, "", "File");
  if (!o) return f;
  readText(*o, "current_context", "", f.currentContext);
  if (const Value* v = present(*o, "contexts")) {
    if (!v->isObject()) typeError(*v, "contexts", "map of Context");
    for (const auto& [name, entry] : v->asObject()) {
      // The path serves error messages only, so a context name that itself contains a dot does no
      // harm.
      const std::string where = "contexts." + name;
      const Object* c = objectOf(entry, where, "Context");
      // Context names are taken exactly as written; the case-insensitive matching applies to field
      // keys, so "Dev" and "dev" are two contexts.
      f.contexts[name] = c ? std::optional<Context>(readContext(*c, where)) : std::nullopt;
    }
  }
  return f;
}

TokenCache DecodeTokenCache(std::string_view json) {
  const Value doc = veskjson::Parse(json);
  TokenCache t;
  if (const Object* o = objectOf(doc, "", "TokenCache")) {
    readText(*o, "access_token", "", t.accessToken);
    readTime(*o, "expiry", "", t.expiry);
  }
  return t;
}

namespace {

template <typename T>
void takeChange(T& onDisk, const T& before, const T& after) {
  // A three-way choice: if before and after are both A while the disk holds B, B stays; if after
  // is C, C replaces whatever the disk holds.
  if (after != before) onDisk = after;
}

// One context changed by this process, applied field by field, so that another
// process's change to another field of the same context survives.
void mergeContext(Context& onDisk, const Context& before, const Context& after) {
  takeChange(onDisk.apiURL, before.apiURL, after.apiURL);
  takeChange(onDisk.issuerURL, before.issuerURL, after.issuerURL);
  takeChange(onDisk.factoryURL, before.factoryURL, after.factoryURL);
  takeChange(onDisk.billingURL, before.billingURL, after.billingURL);
  takeChange(onDisk.mcpURL, before.mcpURL, after.mcpURL);
  takeChange(onDisk.caCert, before.caCert, after.caCert);
  takeChange(onDisk.clusterNamespace, before.clusterNamespace, after.clusterNamespace);
  // Compared and replaced as a whole, so a new access token is never paired with the expiry or
  // refresh token of another login.
  takeChange(onDisk.auth, before.auth, after.auth);
}

}  // namespace

File MergeChanges(File onDisk, const File& before, const File& after) {
  takeChange(onDisk.currentContext, before.currentContext, after.currentContext);
  for (const auto& [name, was] : before.contexts) {
    // A context this process removed goes even if its copy on disk has changed since; erasing a
    // name already gone does nothing.
    if (!after.contexts.contains(name)) onDisk.contexts.erase(name);
  }
  for (const auto& [name, now] : after.contexts) {
    const auto was = before.contexts.find(name);
    // Skipping unchanged contexts also means that one deleted on disk in the meantime is not
    // brought back.
    if (was != before.contexts.end() && was->second == now) continue;
    const auto there = onDisk.contexts.find(name);
    // Merging by field needs a non-null context in all three versions. If this process changed
    // only apiURL and the disk has a new caCert, the result carries both changes.
    if (was != before.contexts.end() && was->second && now && there != onDisk.contexts.end() && there->second) {
      mergeContext(*there->second, *was->second, *now);
    } else {
      // Covers a context that is new, that became null or stopped being null, or that is null or
      // missing on disk: this process's version is stored whole.
      onDisk.contexts[name] = now;
    }
  }
  return onDisk;
}

KnownCredentials DecodeKnownCredentials(std::string_view json) {
  const Value doc = veskjson::Parse(json);
  KnownCredentials m;
  const Object* o = objectOf(doc, "", "map of KnownCredential");
  if (!o) return m;
  // Ids are the top-level keys, so error paths start with the id itself, as in "<id>.tier".
  for (const auto& [id, entry] : *o) {
    KnownCredential k;
    if (const Object* e = objectOf(entry, id, "KnownCredential")) {
      readText(*e, "client_id", id, k.clientID);
      readText(*e, "label", id, k.label);
      readText(*e, "kind", id, k.kind);
      readInt(*e, "tier", id, k.tier);
    }
    // Runs for a null entry too, which keeps its id with an empty record instead of vanishing.
    m[id] = std::move(k);
  }
  return m;
}

}  // namespace veskconfig
