/*
 * Keeps a World on disk as a JSON snapshot plus an append-only journal of changes, and reads both
 * back at start. Open locks the directory, loads the snapshot, replays the journal if it names the
 * same generation, and remembers what was last written of the records. Each begin and commit pair
 * then compares the world with that memory and appends the differences as one checksummed line.
 * Once the journal outgrows its limit, compact writes the whole world as a snapshot with the next
 * generation number and starts a fresh journal. Records pass through paired functions, one writing
 * JSON and one reading it through Fields, which refuses bad or unknown members with a StateError
 * naming the place. Seed files use the same document format.
 */
#include "state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "util.hpp"

namespace vesksim {

namespace {

// These are appended directly to the directory's path, so each needs its leading slash.
constexpr const char* kSnapshot = "/state.json";
constexpr const char* kJournal = "/journal.log";
constexpr const char* kLock = "/sim.lock";
constexpr std::size_t kMaxFile = std::size_t{4} << 30;  // what a state file may hold
// Wall-clock milliseconds are accepted within about ±3000 years of 1970.
constexpr double kMaxUnixMs = 1e14;

// ---- time ----

// One offset between the two clocks for the whole run: the same steady time converts
// to the same wall time on every write, so an unchanged record stays unchanged.
std::chrono::milliseconds wallOffset() {
  static const std::chrono::milliseconds offset = [] {
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const auto steady = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
    return wall - steady;
  }();
  return offset;
}

// Fractions of a millisecond are cut off, so a time read back from disk can differ slightly from
// the one that was saved.
std::int64_t toUnixMs(Clock::time_point t) {
  return (std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) + wallOffset()).count();
}

// The steady time of a wall-clock instant as this run's clocks stand; a time long past
// stays in the past, one far ahead stays far ahead, without overflowing.
Clock::time_point fromUnixMs(std::int64_t ms) {
  const auto now = Clock::now();
  const std::int64_t nowMs = toUnixMs(now);
  constexpr std::int64_t kSpan = std::int64_t{1000} * 3600 * 24 * 365 * 100;  // a century
  // An instant 10 seconds ahead of the wall clock becomes now plus 10 seconds. The clamp limits
  // the distance to about 3.15e12 ms either way, which is 3.15e18 in nanoseconds and still fits a
  // signed 64-bit count.
  const std::int64_t delta = std::clamp(ms - nowMs, -kSpan, kSpan);
  return now + std::chrono::milliseconds(delta);
}

// ---- checksums ----

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  // The product wraps modulo 2^64 by design. journalLine writes this sum and loadDir recomputes
  // it, so a change to the arithmetic or its constants makes existing journals unreadable.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Feeds a text into a running checksum. The mix overloads serve resourceSum, whose results are
// kept in memory only, so their scheme may change without touching files.
void mix(std::uint64_t& h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= 0xff;  // ends the text, so that "ab","c" and "a","bc" differ
  h *= 1099511628211ull;
}

// Feeds the number in as eight bytes, lowest first, whatever the byte order of the machine.
void mix(std::uint64_t& h, std::uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) {
    h ^= v & 0xff;
    h *= 1099511628211ull;
  }
}

// Declared ahead because objects hold values and values hold objects, so the two overloads call
// each other.
void mix(std::uint64_t& h, const Value& v);

void mix(std::uint64_t& h, const Object& o) {
  // The count goes in first, so members of a nested object cannot be mistaken for members of the
  // object around it.
  mix(h, static_cast<std::uint64_t>(o.size()));
  for (const auto& [k, item] : o) {
    mix(h, std::string_view(k));
    mix(h, item);
  }
}

// A checksum of a value read straight from its tree: deciding whether a record changed
// must not cost writing it out as text.
void mix(std::uint64_t& h, const Value& v) {
  // A tag for the kind comes before the content, so null, false, 0 and an empty text all feed
  // different bytes into the sum.
  mix(h, static_cast<std::uint64_t>(v.isNull() ? 0 : v.isBool() ? 1 : v.isNumber() ? 2 : v.isString() ? 3 : v.isArray() ? 4 : 5));
  if (v.isBool()) {
    mix(h, std::uint64_t{v.asBool()});
  } else if (v.isNumber()) {
    const double d = v.asNumber();
    std::uint64_t bits = 0;
    // The bit pattern is summed rather than the numeric value, so 0 and -0 count as different. At
    // worst that writes a record once more than needed.
    std::memcpy(&bits, &d, sizeof bits);
    mix(h, bits);
  } else if (v.isString()) {
    mix(h, std::string_view(v.asString()));
  } else if (v.isArray()) {
    mix(h, static_cast<std::uint64_t>(v.asArray().size()));
    for (const Value& item : v.asArray()) mix(h, item);
  } else if (v.isObject()) {
    mix(h, v.asObject());
  }
}

// Fixed width with leading zeros: 255 gives 00000000000000ff. loadDir relies on the 16 digits to
// find where the JSON starts.
std::string hex16(std::uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 15];
  return out;
}

// ---- locating a member in the text, for errors that give its line ----

using Step = std::variant<std::string, std::size_t>;

// A small scanner that walks JSON text again after an error, because the parsed tree is not asked
// for positions. It only looks for an offset and does not validate the text, so it expects text
// that has already been parsed.
struct Locator {
  std::string_view t;
  std::size_t i = 0;

  void ws() {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  }
  // Reads a string starting at its opening quote and leaves i just past the closing one.
  std::string str() {
    std::string out;
    ++i;
    while (i < t.size() && t[i] != '"') {
      // The character after a backslash is taken as it stands, so an escaped quote does not end
      // the string.
      if (t[i] == '\\' && i + 1 < t.size()) ++i;
      out += t[i++];
    }
    ++i;
    return out;
  }
  // Steps over one whole value. Strings go through str, so brackets and commas inside them are not
  // taken for structure.
  void skip(int depth) {
    ws();
    if (i >= t.size() || depth > 600) return;
    if (t[i] == '"') {
      str();
    } else if (t[i] == '{' || t[i] == '[') {
      const char close = t[i] == '{' ? '}' : ']';
      ++i;
      while (true) {
        ws();
        if (i >= t.size()) return;
        if (t[i] == close) {
          ++i;
          return;
        }
        // Keys, values and the separators between them are passed over alike; for an object, each
        // key is skipped as if it were an item.
        if (t[i] == ',' || t[i] == ':') {
          ++i;
          continue;
        }
        skip(depth + 1);
      }
    } else {
      while (i < t.size() && !std::strchr(",]} \t\r\n", t[i])) ++i;
    }
  }
  // Moves to the value at the path, as far as it goes; the offset reached.
  std::size_t find(const std::vector<Step>& path) {
    // Each round enters one level: on success i rests on the value the step names, and the next
    // step starts from there. With an empty path the loop does not run and the offset stays 0.
    for (const Step& step : path) {
      ws();
      if (i >= t.size()) break;
      const std::size_t at = i;
      bool found = false;
      if (t[i] == '{' && std::holds_alternative<std::string>(step)) {
        ++i;
        while (true) {
          ws();
          if (i >= t.size() || t[i] != '"') break;
          const std::size_t keyAt = i;
          const std::string key = str();
          ws();
          if (i < t.size() && t[i] == ':') ++i;
          if (key == std::get<std::string>(step)) {
            found = true;
            ws();
            // When nothing stands after the colon, the key's own position is the better one to
            // report.
            if (i >= t.size() || std::strchr(",}", t[i])) i = keyAt;
            break;
          }
          skip(0);
          ws();
          if (i < t.size() && t[i] == ',') ++i;
        }
      } else if (t[i] == '[' && std::holds_alternative<std::size_t>(step)) {
        ++i;
        for (std::size_t n = 0;; ++n) {
          ws();
          if (i >= t.size() || t[i] == ']') break;
          if (n == std::get<std::size_t>(step)) {
            found = true;
            break;
          }
          skip(0);
          ws();
          if (i < t.size() && t[i] == ',') ++i;
        }
      }
      if (!found) {
        // A step that cannot be followed leaves i at the enclosing value. A missing required
        // member is therefore reported at the line where its object begins.
        i = at;
        break;
      }
    }
    return i;
  }
};

std::size_t lineAt(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t k = 0; k < offset && k < text.size(); ++k) line += text[k] == '\n';
  return line;
}

// Steps "tenants", 2, "id" give tenants[2].id. An empty path gives an empty text, which
// Fields::fail shows as "the document".
std::string pathText(const std::vector<Step>& path) {
  std::string out;
  for (const Step& s : path) {
    if (const auto* key = std::get_if<std::string>(&s)) {
      if (!out.empty()) out += '.';
      out += *key;
    } else {
      out += "[" + std::to_string(std::get<std::size_t>(s)) + "]";
    }
  }
  return out;
}

// ---- reading records ----

struct Source {
  // The file name as it should appear in errors.
  std::string name;
  // The text the value was parsed from, used only to work out line numbers. Journal records leave
  // it empty, and applyChange adds their line instead. It is a view, so the text must outlive the
  // reading.
  std::string_view text;
};

// One object of the document, read member by member: every refusal names the file,
// the line and the member; members it does not know are refused too (a typo would
// otherwise pass unnoticed).
class Fields {
 public:
  // Keeps a reference to src and a pointer into v, so both must outlive this object.
  Fields(const Source& src, const Value& v, std::vector<Step> path) : src_(src), path_(std::move(path)) {
    // fail needs only the source and the path, both already set here, so it can be called before
    // o_ is.
    if (!v.isObject()) fail("", "must be an object");
    o_ = &v.asObject();
  }

  // Builds the message from file, line, member and reason, as in "seed.json:14: tenants[2].id is
  // required". An empty key blames the object itself. The text is scanned only here, so reading
  // good input pays nothing for line numbers.
  [[noreturn]] void fail(std::string_view key, const std::string& why) const {
    std::vector<Step> at = path_;
    if (!key.empty()) at.emplace_back(std::string(key));
    std::string where = src_.name;
    if (!src_.text.empty()) {
      Locator l{src_.text};
      where += ":" + std::to_string(lineAt(src_.text, l.find(at)));
    }
    const std::string field = pathText(at);
    throw StateError(where + ": " + (field.empty() ? "the document" : field) + " " + why);
  }

  // The readers below reach members through here, which marks the name as known for done(). A
  // member set to null is treated as missing.
  const Value* get(std::string_view key) {
    seen_.insert(std::string(key));
    const Value* v = o_->find(key);
    return v && !v->isNull() ? v : nullptr;
  }
  // A required member must be there and not be null, but an empty text is accepted.
  std::string text(std::string_view key, bool required = false, std::string fallback = "") {
    const Value* v = get(key);
    if (!v) {
      if (required) fail(key, "is required");
      return fallback;
    }
    if (!v->isString()) fail(key, "must be text");
    return v->asString();
  }
  // The limits apply to what the document holds; the fallback is returned unchecked, so callers
  // must pass one they can accept.
  std::int64_t integer(std::string_view key, std::int64_t min, std::int64_t max, std::int64_t fallback) {
    const Value* v = get(key);
    if (!v) return fallback;
    // Numbers arrive as doubles. The floor test refuses 1.5, and the range test comes before the
    // cast below, since casting a double that does not fit the integer is undefined. With limits 0
    // and 2, a tier of 3 is refused.
    if (!v->isNumber() || std::floor(v->asNumber()) != v->asNumber() || v->asNumber() < static_cast<double>(min) ||
        v->asNumber() > static_cast<double>(max)) {
      fail(key, "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return static_cast<std::int64_t>(v->asNumber());
  }
  bool flag(std::string_view key, bool fallback = false) {
    const Value* v = get(key);
    if (!v) return fallback;
    if (!v->isBool()) fail(key, "must be true or false");
    return v->asBool();
  }
  std::optional<Clock::time_point> time(std::string_view key) {
    if (!get(key)) return std::nullopt;
    // The member is known to be there, so the fallback of 0 is not used. The limits keep the
    // subtraction in fromUnixMs from overflowing.
    return fromUnixMs(integer(key, -static_cast<std::int64_t>(kMaxUnixMs), static_cast<std::int64_t>(kMaxUnixMs), 0));
  }
  // Returns a reference into the parsed tree, or to one shared empty object when the member is
  // missing. A caller that keeps it beyond the document's life must copy it.
  const Object& object(std::string_view key) {
    static const Object none;
    const Value* v = get(key);
    if (!v) return none;
    if (!v->isObject()) fail(key, "must be an object");
    return v->asObject();
  }
  // The members of an array member, each read by f with its path.
  void each(std::string_view key, const std::function<void(const Value&, std::vector<Step>)>& f) {
    // A missing or null member is the same as an empty array: f is not called.
    const Value* v = get(key);
    if (!v) return;
    if (!v->isArray()) fail(key, "must be an array");
    std::size_t n = 0;
    for (const Value& item : v->asArray()) {
      // Each item gets a path of its own, such as tenants[2], so that a nested Fields can report
      // errors at the right place.
      std::vector<Step> at = path_;
      at.emplace_back(std::string(key));
      at.emplace_back(n++);
      f(item, std::move(at));
    }
  }
  // Refuses the members nobody asked for.
  void done() const {
    // Must come after all the reads, since it refuses whatever get has not been asked for. Calling
    // it early would refuse valid members.
    for (const auto& [k, v] : *o_) {
      if (!seen_.count(k)) fail(k, "is not a member this format knows");
    }
  }
  const Object& raw() const { return *o_; }
  const Source& source() const { return src_; }

 private:
  const Source& src_;
  std::vector<Step> path_;
  // Set once the value is known to be an object, and not owned.
  const Object* o_ = nullptr;
  // The names asked for so far, whether or not the document held them.
  std::set<std::string> seen_;
};

// An absent time is left out rather than written as null; Fields::time reads the missing member
// back as an absent time.
void setTime(Object& o, const char* key, const std::optional<Clock::time_point>& t) {
  if (t) o.set(key, toUnixMs(*t));
}

// ---- the records ----

Value tenantJSON(const Tenant& t) {
  // The names here must match those readTenant asks for. One written but not read would make
  // done() refuse the simulator's own files. The same holds for each pair of functions below.
  Object o{{"id", t.id},
           {"name", t.name},
           {"account_number", t.accountNumber},
           {"tier", t.tier},
           {"status", t.status},
           {"network_id", t.networkID},
           {"subnet_id", t.subnetID},
           {"router_id", t.routerID}};
  setTime(o, "until_unix_ms", t.until);
  return o;
}

// Only the id is required, so a hand-written seed can stay short. Tier and status fall back to
// what a new Tenant starts with.
Tenant readTenant(Fields& f) {
  Tenant t;
  t.id = f.text("id", true);
  t.name = f.text("name", false, t.id);
  t.accountNumber = f.text("account_number");
  t.tier = f.text("tier", false, t.tier);
  t.status = f.text("status", false, t.status);
  t.until = f.time("until_unix_ms");
  t.networkID = f.text("network_id");
  t.subnetID = f.text("subnet_id");
  t.routerID = f.text("router_id");
  return t;
}

Value projectJSON(const Project& p) {
  return Object{{"id", p.id}, {"name", p.name}, {"tenant_id", p.tenantID}, {"ou", p.ou}};
}

// Unlike a tenant, a project must also name the tenant it belongs to. Whether that tenant exists
// is not checked here.
Project readProject(Fields& f) {
  Project p;
  p.id = f.text("id", true);
  p.name = f.text("name", false, p.id);
  p.tenantID = f.text("tenant_id", true);
  p.ou = f.text("ou");
  return p;
}

Value credentialJSON(const Credential& c) {
  Object o{{"id", c.id},
           {"client_id", c.clientID},
           {"secret", c.secret},
           {"kind", c.kind},
           {"label", c.label},
           {"tenant_id", c.tenantID},
           {"project_id", c.projectID},
           {"tier", c.tier},
           {"platform_admin", c.platformAdmin},
           {"revoked", c.revoked},
           {"created_at", c.createdAt},
           {"expires_at", c.expiresAt},
           {"revoked_at", c.revokedAt},
           {"last_used_at", c.lastUsedAt}};
  setTime(o, "expiry_unix_ms", c.expiry);
  return o;
}

// The readers leave done() to their caller: mapPart's read function calls it after the record has
// been built.
Credential readCredential(Fields& f) {
  Credential c;
  c.id = f.text("id", true);
  c.clientID = f.text("client_id", true);
  c.secret = f.text("secret", true);
  c.kind = f.text("kind", false, "api-key");
  c.label = f.text("label");
  c.tenantID = f.text("tenant_id", true);
  c.projectID = f.text("project_id", true);
  // The range check comes before the narrowing to int, so the cast cannot lose anything.
  c.tier = static_cast<int>(f.integer("tier", 0, 2, 0));
  c.platformAdmin = f.flag("platform_admin");
  c.revoked = f.flag("revoked");
  // A seed without this member gets the time of loading.
  c.createdAt = f.text("created_at", false, NowRFC3339());
  c.expiresAt = f.text("expires_at");
  c.revokedAt = f.text("revoked_at");
  c.lastUsedAt = f.text("last_used_at");
  c.expiry = f.time("expiry_unix_ms");
  return c;
}

Value userJSON(const User& u) {
  return Object{{"id", u.id},
                {"email", u.email},
                {"display_name", u.displayName},
                {"tenant_id", u.tenantID},
                {"project_id", u.projectID},
                {"role", u.role},
                {"state", u.state},
                {"tier", u.tier},
                {"platform_admin", u.platformAdmin},
                {"billing", u.billing}};
}

User readUser(Fields& f) {
  User u;
  u.id = f.text("id", true);
  u.email = f.text("email", true);
  u.displayName = f.text("display_name");
  u.tenantID = f.text("tenant_id", true);
  u.projectID = f.text("project_id", true);
  u.role = f.text("role", false, "customer");
  u.state = f.text("state", false, "active");
  // A user without a tier gets 2, whereas a credential without one gets 0.
  u.tier = static_cast<int>(f.integer("tier", 0, 2, 2));
  u.platformAdmin = f.flag("platform_admin");
  u.billing = f.flag("billing");
  return u;
}

// Token does not hold its own text, which is the key of the map, so the key is passed in and
// written as a member. Device grants and authorization codes work the same way.
Value tokenJSON(const std::string& value, const Token& t) {
  Object o{{"token", value},         {"refresh", t.refresh},   {"credential_id", t.credentialID},
           {"user_id", t.userID},    {"client_id", t.clientID}, {"scope", t.scope}};
  setTime(o, "expires_unix_ms", t.expiry);
  return o;
}

// Returns the map key next to the record, the reverse of tokenJSON.
std::pair<std::string, Token> readToken(Fields& f) {
  Token t;
  const std::string value = f.text("token", true);
  t.refresh = f.flag("refresh");
  t.credentialID = f.text("credential_id");
  t.userID = f.text("user_id");
  t.clientID = f.text("client_id");
  t.scope = f.text("scope");
  t.expiry = f.time("expires_unix_ms");
  return {value, t};
}

Value deviceJSON(const std::string& code, const DeviceGrant& d) {
  Object o{{"device_code", code},
           {"user_code", d.userCode},
           {"client_id", d.clientID},
           {"scope", d.scope},
           {"expires_unix_ms", toUnixMs(d.expiresAt)},
           {"issued_unix_ms", toUnixMs(d.issuedAt)},
           {"interval", d.interval},
           {"pending_left", d.pendingLeft},
           {"approved", d.approved},
           {"denied", d.denied},
           {"used", d.used}};
  // The only time of a grant that may be absent: the other two are always written, this one only
  // after it has been set.
  setTime(o, "last_poll_unix_ms", d.lastPoll);
  return o;
}

std::pair<std::string, DeviceGrant> readDevice(Fields& f) {
  DeviceGrant d;
  const std::string code = f.text("device_code", true);
  d.userCode = f.text("user_code", true);
  d.clientID = f.text("client_id");
  d.scope = f.text("scope");
  // Expiry and issue times must hold a value, so a grant written without them is given the moment
  // of loading.
  d.expiresAt = f.time("expires_unix_ms").value_or(Clock::now());
  d.issuedAt = f.time("issued_unix_ms").value_or(Clock::now());
  d.lastPoll = f.time("last_poll_unix_ms");
  d.interval = f.integer("interval", 0, 86400, 5);
  d.pendingLeft = f.integer("pending_left", -1, 1000000, 1);
  d.approved = f.flag("approved");
  d.denied = f.flag("denied");
  d.used = f.flag("used");
  return {code, d};
}

Value codeJSON(const std::string& code, const AuthCode& a) {
  return Object{{"code", code},
                {"client_id", a.clientID},
                {"redirect_uri", a.redirectURI},
                {"challenge", a.challenge},
                {"scope", a.scope},
                {"user_id", a.userID},
                {"expires_unix_ms", toUnixMs(a.expiresAt)},
                {"used", a.used}};
}

std::pair<std::string, AuthCode> readCode(Fields& f) {
  AuthCode a;
  const std::string code = f.text("code", true);
  a.clientID = f.text("client_id");
  a.redirectURI = f.text("redirect_uri");
  a.challenge = f.text("challenge");
  a.scope = f.text("scope");
  a.userID = f.text("user_id");
  // As with a device grant, a code without an expiry is given the moment of loading.
  a.expiresAt = f.time("expires_unix_ms").value_or(Clock::now());
  a.used = f.flag("used");
  return {code, a};
}

}  // namespace

// Goes into each document WorldDocument builds. A member added here also needs a line in
// readSettings, which would otherwise refuse it as unknown.
Value SettingsJSON(const Settings& s) {
  return Object{{"settle_ms", s.settleMs},
                {"token_ttl", s.tokenTtl},
                {"device_interval", s.deviceInterval},
                {"device_expires_in", s.deviceExpiresIn},
                {"device_pending_polls", s.devicePendingPolls},
                {"device_deny", s.deviceDeny},
                {"authorize_error", s.authorizeError},
                {"public_client_id", s.publicClientID},
                {"max_limit", s.maxLimit}};
}

namespace {

// Takes the starting settings by value and returns them with the document's members laid over, so
// a document naming only token_ttl changes nothing else.
Settings readSettings(Fields& f, Settings s) {
  // 2^40 is 1,099,511,627,776, which a double holds exactly; as milliseconds it is nearly 35
  // years.
  constexpr std::int64_t kBig = std::int64_t{1} << 40;
  s.settleMs = f.integer("settle_ms", 0, kBig, s.settleMs);
  s.tokenTtl = f.integer("token_ttl", 0, kBig, s.tokenTtl);
  s.deviceInterval = f.integer("device_interval", 0, kBig, s.deviceInterval);
  s.deviceExpiresIn = f.integer("device_expires_in", 0, kBig, s.deviceExpiresIn);
  s.devicePendingPolls = f.integer("device_pending_polls", -1, kBig, s.devicePendingPolls);
  s.deviceDeny = f.flag("device_deny", s.deviceDeny);
  s.authorizeError = f.text("authorize_error", false, s.authorizeError);
  s.publicClientID = f.text("public_client_id", false, s.publicClientID);
  s.maxLimit = f.integer("max_limit", 1, kBig, s.maxLimit);
  return s;
}

Value resourceJSON(const Resource& r) {
  Object o{{"id", r.id}, {"project", r.project}, {"body", r.body}};
  // Members at their default are left out to keep lines short. readResource supplies the same
  // defaults, so the record comes back alike.
  if (!r.pending.empty()) {
    Array pending;
    for (const Transition& t : r.pending) {
      Object step{{"due_unix_ms", toUnixMs(t.due)}};
      if (t.remove) step.set("remove", true);
      if (!t.set.empty()) step.set("set", t.set);
      pending.push_back(std::move(step));
    }
    o.set("pending", std::move(pending));
  }
  return o;
}

// What resourceJSON writes, as a checksum.
std::uint64_t resourceSum(const Resource& r) {
  std::uint64_t h = 1469598103934665603ull;
  mix(h, std::string_view(r.id));
  mix(h, std::string_view(r.project));
  mix(h, r.body);
  // The count separates one list of transitions from another. Anything resourceJSON writes must be
  // summed here too, or a change to it alone would not reach the journal.
  mix(h, static_cast<std::uint64_t>(r.pending.size()));
  for (const Transition& t : r.pending) {
    // Uses the clock's own ticks, not wall time. That is enough because sums are compared only
    // within one run.
    mix(h, static_cast<std::uint64_t>(t.due.time_since_epoch().count()));
    mix(h, std::uint64_t{t.remove});
    mix(h, t.set);
  }
  return h;
}

// A resource record; the project defaults to the built-in one, the id to the body's "id".
Resource readResource(Fields& f) {
  Resource r;
  r.body = f.object("body");
  const Value* bodyID = r.body.find("id");
  // An id beside the body wins over the one inside it. A body id that is not text is ignored,
  // which leads to the refusal below unless the record gives its own.
  r.id = f.text("id", false, bodyID && bodyID->isString() ? bodyID->asString() : "");
  if (r.id.empty()) f.fail("id", "is required (or an \"id\" in the body)");
  r.project = f.text("project", false, TheSeeds().project.id);
  f.each("pending", [&](const Value& v, std::vector<Step> at) {
    // Each transition is read as an object of its own, so a misspelt member inside pending is
    // refused with its full path.
    Fields step(f.source(), v, std::move(at));
    Transition t;
    // A step without a due time is due at the moment of loading.
    t.due = step.time("due_unix_ms").value_or(Clock::now());
    t.remove = step.flag("remove");
    t.set = step.object("set");
    step.done();
    r.pending.push_back(std::move(t));
  });
  // Called here, unlike in the readers for the maps, so those who call readResource need not do
  // it.
  f.done();
  return r;
}

// ---- the parts of the document kept in maps ----

// Whether two records would be written alike; every member is compared, as every
// member is written.
bool same(const Tenant& a, const Tenant& b) {
  return std::tie(a.id, a.name, a.accountNumber, a.tier, a.status, a.until, a.networkID, a.subnetID, a.routerID) ==
         std::tie(b.id, b.name, b.accountNumber, b.tier, b.status, b.until, b.networkID, b.subnetID, b.routerID);
}
bool same(const Project& a, const Project& b) {
  return std::tie(a.id, a.name, a.tenantID, a.ou) == std::tie(b.id, b.name, b.tenantID, b.ou);
}
bool same(const Credential& a, const Credential& b) {
  return std::tie(a.id, a.clientID, a.secret, a.kind, a.label, a.tenantID, a.projectID, a.tier, a.platformAdmin,
                  a.revoked, a.createdAt, a.expiresAt, a.revokedAt, a.lastUsedAt, a.expiry) ==
         std::tie(b.id, b.clientID, b.secret, b.kind, b.label, b.tenantID, b.projectID, b.tier, b.platformAdmin,
                  b.revoked, b.createdAt, b.expiresAt, b.revokedAt, b.lastUsedAt, b.expiry);
}
bool same(const User& a, const User& b) {
  return std::tie(a.id, a.email, a.displayName, a.tenantID, a.projectID, a.role, a.state, a.tier, a.platformAdmin,
                  a.billing) == std::tie(b.id, b.email, b.displayName, b.tenantID, b.projectID, b.role, b.state,
                                         b.tier, b.platformAdmin, b.billing);
}
// The token's text is not compared, as it is the map key and both records were found under the
// same one. The next two overloads follow the same rule.
bool same(const Token& a, const Token& b) {
  return std::tie(a.refresh, a.credentialID, a.userID, a.clientID, a.scope, a.expiry) ==
         std::tie(b.refresh, b.credentialID, b.userID, b.clientID, b.scope, b.expiry);
}
bool same(const DeviceGrant& a, const DeviceGrant& b) {
  return std::tie(a.userCode, a.clientID, a.scope, a.expiresAt, a.lastPoll, a.issuedAt, a.interval, a.pendingLeft,
                  a.approved, a.denied, a.used) == std::tie(b.userCode, b.clientID, b.scope, b.expiresAt, b.lastPoll,
                                                            b.issuedAt, b.interval, b.pendingLeft, b.approved,
                                                            b.denied, b.used);
}
bool same(const AuthCode& a, const AuthCode& b) {
  return std::tie(a.clientID, a.redirectURI, a.challenge, a.scope, a.userID, a.expiresAt, a.used) ==
         std::tie(b.clientID, b.redirectURI, b.challenge, b.scope, b.userID, b.expiresAt, b.used);
}

// A keyed part of the world: how to list, write, read and drop its records.
struct Part {
  // The member's name in the snapshot, in seeds and in journal records, where "_removed" is added
  // for dropped keys. Renaming one makes existing files unreadable.
  const char* name;
  // Keeps a copy of the part as last written in `shadow`.
  std::function<void(const World&, std::any& shadow)> keep;
  // The records changed and the keys removed since the copy, which follows along.
  std::function<void(const World&, std::any& shadow, Array& put, Array& removed)> diff;
  // Hands over each record already turned into JSON, as a snapshot needs it.
  std::function<void(const World&, const std::function<void(const std::string&, Value)>&)> each;
  // Reads one record and stores it under its key, replacing any record already there. Journal
  // replay depends on that, as a changed record is written again in full.
  std::function<void(World&, Fields&)> read;
  std::function<bool(const World&, const std::string&)> has;
  // Dropping a key that is not there does nothing.
  std::function<void(World&, const std::string&)> drop;
  std::function<void(World&)> clear;
};

// Builds a Part for one map of the World. The map's type is hidden in the lambdas and in std::any,
// so maps of different record types can stand in one list and be handled by the same loops.
template <class M>
Part mapPart(const char* name, M World::*member, std::function<Value(const std::string&, const typename M::mapped_type&)> write,
             std::function<std::pair<std::string, typename M::mapped_type>(Fields&)> read) {
  Part p;
  p.name = name;
  p.keep = [member](const World& w, std::any& shadow) { shadow = w.*member; };
  // Records compared as they are, not as written text: a request that changed nothing
  // in these maps costs one comparison a record.
  p.diff = [member, write](const World& w, std::any& shadow, Array& put, Array& removed) {
    // keep must have filled this shadow first, with the same part; the cast throws for an empty
    // one or one of another type.
    M& old = std::any_cast<M&>(shadow);
    const M& now = w.*member;
    for (const auto& [key, rec] : now) {
      auto it = old.find(key);
      if (it == old.end()) {
        old.emplace(key, rec);
      } else if (!same(it->second, rec)) {
        it->second = rec;
      } else {
        continue;
      }
      put.push_back(write(key, rec));
    }
    // After the loop above the copy holds at least every current key, so equal sizes mean nothing
    // was removed. With a and b before and b and c now, the copy has grown to a, b, c: three
    // against two, so the search below finds a.
    if (old.size() == now.size()) return;
    for (auto it = old.begin(); it != old.end();) {
      if (!now.count(it->first)) {
        removed.push_back(it->first);
        // erase returns the next position; the old iterator must not be used again.
        it = old.erase(it);
      } else {
        ++it;
      }
    }
  };
  p.each = [member, write](const World& w, const std::function<void(const std::string&, Value)>& f) {
    for (const auto& [key, rec] : w.*member) f(key, write(key, rec));
  };
  p.read = [member, read](World& w, Fields& f) {
    auto [key, rec] = read(f);
    // Checked before the record is stored, so one with an unknown member does not get into the
    // map.
    f.done();
    (w.*member)[key] = std::move(rec);
  };
  p.has = [member](const World& w, const std::string& key) { return (w.*member).count(key) > 0; };
  p.drop = [member](World& w, const std::string& key) { (w.*member).erase(key); };
  p.clear = [member](World& w) { (w.*member).clear(); };
  return p;
}

// Adapts a reader whose record carries its own id, so that the id also serves as the map key.
template <class R>
std::function<std::pair<std::string, R>(Fields&)> byID(R (*read)(Fields&)) {
  return [read](Fields& f) {
    R r = read(f);
    // A pair builds its first member before its second, so the id is copied before the record is
    // moved from.
    return std::pair<std::string, R>(r.id, std::move(r));
  };
}

// Adapts a writer that has no use for the map key, the counterpart of byID.
template <class R>
std::function<Value(const std::string&, const R&)> plain(Value (*write)(const R&)) {
  return [write](const std::string&, const R& r) { return write(r); };
}

// Built once, in a fixed order. StateStore::Impl::records is matched to this list by position, and
// journal replay follows the same order.
const std::vector<Part>& parts() {
  static const std::vector<Part> all = {
      mapPart("tenants", &World::tenants, plain(tenantJSON), byID(readTenant)),
      mapPart("projects", &World::projects, plain(projectJSON), byID(readProject)),
      mapPart("credentials", &World::credentials, plain(credentialJSON), byID(readCredential)),
      mapPart("users", &World::users, plain(userJSON), byID(readUser)),
      mapPart("tokens", &World::tokens, {tokenJSON}, {readToken}),
      mapPart("device_grants", &World::devices, {deviceJSON}, {readDevice}),
      mapPart("auth_codes", &World::codes, {codeJSON}, {readCode}),
  };
  return all;
}

void loadCollections(World& w, Fields& f, bool replace) {
  const Value* v = f.get("collections");
  if (!v) return;
  if (!v->isObject()) f.fail("collections", "must be an object of collections by name");
  if (replace) {
    // With replace, all collections are emptied, also those the document does not name. This
    // happens only when a "collections" member is present.
    for (auto& [name, col] : w.collections) col.clear();
  }
  // A second reader over the same member, so that errors name places such as collections.name[3].
  Fields cols(f.source(), *v, {std::string("collections")});
  for (const auto& [name, items] : v->asObject()) {
    Collection& col = w.collection(name);
    cols.each(name, [&](const Value& item, std::vector<Step> at) {
      Fields rf(f.source(), item, std::move(at));
      col.insert(readResource(rf));
    });
  }
  cols.done();
}

// ---- files ----

std::string readFile(const std::string& path, bool& exists) {
  // A file that is not there is a normal case, told apart from an empty one by exists. Any other
  // failure to open throws.
  exists = false;
  // A symbolic link in the file's place makes the open fail instead of being followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return "";
    throw StateError(path + ": cannot open: " + std::strerror(errno));
  }
  exists = true;
  struct stat st {};
  // The open descriptor is examined, not the path, so the file checked is the one read even if the
  // name is replaced meanwhile. Exactly 4 GiB still passes.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFile) {
    ::close(fd);
    throw StateError(path + ": not a regular file of at most 4 GiB");
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// A write may take only part of the data, so it goes on with the rest, and an interrupted call is
// tried again. On false, part of the data may already be in the file.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A rename is sure to survive a power failure only once the directory holding the name has been
// flushed as well.
void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes the file whole or not at all: a new file beside it, flushed, renamed over it.
void replaceFile(const std::string& dir, const char* name, std::string_view data) {
  const std::string path = dir + name;
  // The temporary file sits in the same directory because a rename is atomic only within one file
  // system.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a leftover of an earlier crash; a link is removed, never followed
  // O_EXCL makes sure the file is newly made here, and mode 0600 keeps it to its owner.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw StateError(tmp + ": cannot create: " + std::strerror(errno));
  // The data must reach the disk before the rename. Otherwise a crash could leave the real name on
  // a file whose contents never arrived.
  const bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    throw StateError(path + ": cannot write: " + why);
  }
  syncDir(dir);
}

// A journal line: the checksum of the JSON, a space, the JSON.
std::string journalLine(const Value& v) {
  // loadDir takes a newline as the end of a record, so the JSON must stay on one line.
  const std::string json = veskjson::Write(v);
  return hex16(fnv1a(json)) + " " + json + "\n";
}

// Checks the snapshot and the first line of the journal. Versions from 1 up to kStateFormat pass;
// a missing or broken one counts as damage, and a higher one gets its own message.
void checkFormat(const std::string& path, const Value& doc) {
  const Value* f = doc.get("format");
  if (!f || !f->isNumber() || f->asNumber() < 1 || std::floor(f->asNumber()) != f->asNumber()) {
    throw StateError(path + ": damaged: no state format version; refusing it (move it away to start empty)");
  }
  if (f->asNumber() > kStateFormat) {
    throw StateError(path + ": written by a newer vesk-sim (state format " + veskjson::FormatPlainNumber(f->asNumber()) +
                     "; this one reads format " + std::to_string(kStateFormat) + ")");
  }
}

struct Loaded {
  // The snapshot's generation, or 0 when there is no snapshot.
  std::uint64_t generation = 0;
  std::size_t journalGood = 0;  // bytes of the journal that were whole
  // The journal ended in a line without its newline. Open cuts the file back to journalGood before
  // appending.
  bool journalTorn = false;
  bool journalExists = false;
};

void applyChange(World& w, const Source& src, const Value& change, std::size_t line);

// Loads snapshot and journal of dir into w (emptied first). Throws StateError.
Loaded loadDir(const std::string& dir, World& w) {
  Loaded out;
  bool exists = false;
  const std::string snapPath = dir + kSnapshot;
  const std::string snap = readFile(snapPath, exists);
  if (exists) {
    Value doc;
    try {
      doc = veskjson::Parse(snap);
    } catch (const veskjson::ParseError& e) {
      throw StateError(snapPath + ": damaged (" + e.what() + "); refusing it (move it away to start empty)");
    }
    if (!doc.isObject()) throw StateError(snapPath + ": damaged: not a state document; refusing it");
    checkFormat(snapPath, doc);
    const Value* g = doc.get("generation");
    // The limit keeps the number well inside what a double holds exactly, so the comparison with
    // the journal's generation is exact.
    if (g && g->isNumber() && g->asNumber() >= 0 && g->asNumber() < 1e15) {
      out.generation = static_cast<std::uint64_t>(g->asNumber());
    }
    // Settings are the run's own (its command line and control calls), not the world's.
    Object rest = doc.asObject();
    // LoadWorldDocument does not know this member and would refuse the document over it.
    rest.erase("generation");
    rest.erase("settings");
    LoadWorldDocument(w, rest, snapPath, snap, true);
  }
  const std::string journalPath = dir + kJournal;
  const std::string journal = readFile(journalPath, out.journalExists);
  std::size_t pos = 0, line = 0;
  bool current = false;
  while (pos < journal.size()) {
    ++line;
    const std::size_t nl = journal.find('\n', pos);
    if (nl == std::string::npos) {
      // A line without its end was being written when the simulator stopped: its
      // request was never answered, so it is dropped.
      out.journalTorn = true;
      break;
    }
    const std::string_view l(journal.data() + pos, nl - pos);
    Value v;
    // 16 digits, a space and at least one byte of JSON make more than 17 bytes. The length is
    // tested first, so that l[16] and the substring are valid for a short line.
    bool ok = l.size() > 17 && l[16] == ' ' && hex16(fnv1a(l.substr(17))) == l.substr(0, 16);
    if (ok) {
      try {
        v = veskjson::Parse(l.substr(17));
      } catch (const veskjson::ParseError&) {
        ok = false;
      }
    }
    if (!ok || !v.isObject()) {
      throw StateError(journalPath + ":" + std::to_string(line) +
                       ": damaged record; refusing it (move the directory's state away to start empty)");
    }
    if (line == 1) {
      checkFormat(journalPath, v);
      const Value* g = v.get("generation");
      // A first line without a usable generation gets the largest number there is, so the test
      // below refuses it.
      const std::uint64_t gen = g && g->isNumber() && g->asNumber() >= 0 && g->asNumber() < 1e15
                                    ? static_cast<std::uint64_t>(g->asNumber())
                                    : ~std::uint64_t{0};
      // With a snapshot of generation 5, a journal naming 5 is applied, one naming 4 is passed
      // over and one naming 6 is refused, since the snapshot it builds on is missing.
      if (gen > out.generation) {
        throw StateError(journalPath + ": follows a snapshot that is not there (generation " + std::to_string(gen) +
                         ", snapshot " + std::to_string(out.generation) + "); refusing it");
      }
      // An older journal was folded into the snapshot already; only the current one counts.
      current = gen == out.generation;
    } else if (current) {
      // No text is passed, as the line number within the journal is already known here. Lines of a
      // journal that is passed over are still checked for damage above.
      applyChange(w, {journalPath, {}}, v, line);
    }
    pos = nl + 1;
    // Moves only past complete lines, so a torn tail lies beyond it.
    out.journalGood = pos;
  }
  // A journal that is missing, empty or of an older generation offers nothing to append to. The 0
  // tells Open to start a new one.
  if (!current) out.journalGood = 0;
  return out;
}

// Replays one record that Impl::changes built. The records hold full values, not steps, so they
// must be applied in file order for the last one to win.
void applyChange(World& w, const Source& src, const Value& change, std::size_t line) {
  try {
    Fields f(src, change, {});
    for (const Part& p : parts()) {
      f.each(p.name, [&](const Value& rec, std::vector<Step> at) {
        Fields rf(src, rec, std::move(at));
        p.read(w, rf);
      });
      // A key appears in a record either as written or as removed, not both, so reading the first
      // list before the second loses nothing.
      f.each(std::string(p.name) + "_removed", [&](const Value& key, std::vector<Step>) {
        if (key.isString()) p.drop(w, key.asString());
      });
    }
    const Object& cols = f.object("collections");
    for (const auto& [name, ops] : cols) {
      Collection& col = w.collection(name);
      Fields of(src, ops, {std::string("collections"), name});
      // Clearing comes first because the records under "put" are those that exist after it.
      if (of.flag("clear")) col.clear();
      of.each("removed", [&](const Value& id, std::vector<Step>) {
        if (id.isString()) col.erase(id.asString());
      });
      of.each("put", [&](const Value& item, std::vector<Step> at) {
        Fields rf(src, item, std::move(at));
        col.insert(readResource(rf));
      });
      of.done();
    }
    f.done();
  } catch (const StateError& e) {
    // The source has no text, so the message from Fields lacks a line; it is added here.
    throw StateError(src.name + ":" + std::to_string(line) + ": " + e.what());
  }
}

}  // namespace

// ---- the document ----

Value WorldDocument(const World& w) {
  // The generation is not part of this document: compact adds it, so a plain export goes without
  // one.
  Object doc{{"format", kStateFormat}, {"written_at", NowRFC3339()}, {"settings", SettingsJSON(w.settings)}};
  for (const Part& p : parts()) {
    Array rows;
    p.each(w, [&](const std::string&, Value v) { rows.push_back(std::move(v)); });
    doc.set(p.name, std::move(rows));
  }
  Object cols;
  for (const auto& [name, col] : w.collections) {
    // Empty collections are left out; on replay, a collection is made when a record first names
    // it.
    if (col.size() == 0) continue;
    Array rows;
    rows.reserve(col.size());
    for (const Resource* r : col.ordered()) rows.push_back(resourceJSON(*r));
    cols.set(name, std::move(rows));
  }
  doc.set("collections", std::move(cols));
  return doc;
}

// With replace, each part the document names is emptied before it is filled, and parts it does not
// name stay as they are. Without it, records are added to the world and replace those with the
// same key.
void LoadWorldDocument(World& w, const Value& doc, const std::string& source, std::string_view text, bool replace) {
  const Source src{source, text};
  Fields f(src, doc, {});
  const Value* format = f.get("format");
  // The member may be missing, so a hand-written seed needs no version.
  if (format && (!format->isNumber() || format->asNumber() > kStateFormat)) {
    f.fail("format", "is " + (format->isNumber() ? veskjson::FormatPlainNumber(format->asNumber()) : std::string("not a number")) +
                         ": this vesk-sim reads format " + std::to_string(kStateFormat));
  }
  // Asked for only so that done() accepts it; the value is not used.
  f.get("written_at");
  if (const Value* s = f.get("settings")) {
    Fields sf(src, *s, {std::string("settings")});
    // Replacing starts again from the settings in w.start; adding keeps the current ones for
    // members the document leaves out.
    w.settings = readSettings(sf, replace ? w.start : w.settings);
    sf.done();
  }
  for (const Part& p : parts()) {
    // Looks at the raw object rather than through get, so a part given as null also counts as
    // named and is emptied.
    if (replace && f.raw().find(p.name)) p.clear(w);
    f.each(p.name, [&](const Value& rec, std::vector<Step> at) {
      Fields rf(src, rec, std::move(at));
      p.read(w, rf);
    });
  }
  loadCollections(w, f, replace);
  f.done();
}

void SeedWorld(World& w, const std::string& path) {
  bool exists = false;
  const std::string text = readFile(path, exists);
  // A seed is asked for by name, so its absence is an error, whereas a missing snapshot just means
  // an empty start.
  if (!exists) throw StateError(path + ": no such file");
  Value doc;
  try {
    doc = veskjson::Parse(text);
  } catch (const veskjson::ParseError& e) {
    throw StateError(path + ": not JSON: " + e.what());
  }
  LoadWorldDocument(w, doc, path, text, false);
}

// Takes no lock and writes nothing, so it can run beside a simulator that holds the directory. A
// directory with neither file gives the document of a new world.
Value ReadStateDir(const std::string& dir) {
  // A running simulator may fold its journal into a new snapshot between the two reads:
  // read again rather than report a journal without its snapshot.
  for (int attempt = 1;; ++attempt) {
    try {
      // A new world for each attempt, so records from a failed load do not mix with the next. The
      // settings shown are the defaults, because loadDir leaves out those of the snapshot.
      World w{Settings{}};
      loadDir(dir, w);
      return WorldDocument(w);
    } catch (const StateError&) {
      // The third failure is taken as real and passed on.
      if (attempt == 3) throw;
    }
  }
}

// ---- the store ----

struct StateStore::Impl {
  std::string dir;
  int lockFd = -1;
  int journalFd = -1;
  std::size_t journalSize = 0;
  // The least the journal must exceed before it is folded. With 4 MB here and a snapshot of 100
  // MB, compactDue waits for more than 100 MB; with a snapshot of 1 MB, for more than 4.
  std::size_t compactAt = 0;
  std::size_t snapshotSize = 0;  // bytes of the last snapshot written or read

  // Folding the journal into a snapshot writes the whole world, with the request that
  // triggers it waiting: it waits only once the journal holds as much as the snapshot,
  // so that its cost, spread over the writes since, stays a fixed share of theirs at any
  // size of world, and a large world is not rewritten every few megabytes.
  bool compactDue() const { return journalSize > std::max(compactAt, snapshotSize); }
  std::uint64_t generation = 0;
  // TrackTouches holds the address of this member between begin and commit, so it must not move in
  // that time.
  Touches touches;
  StateFigures figures;

  // What was last written of every record, as a checksum of its JSON.
  std::unordered_map<std::string, std::unordered_map<std::string, std::uint64_t>> resources;
  std::vector<std::any> records;  // each part's maps as last written, in the order of parts()

  ~Impl() {
    if (journalFd >= 0) ::close(journalFd);
    if (lockFd >= 0) ::close(lockFd);  // closing releases the lock
  }

  // The lock is the flock on the open descriptor, not the presence of the file, so a file left by
  // a crash does not block the next start. The pid inside only serves the error message.
  void lock() {
    const std::string path = dir + kLock;
    lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0) throw StateError(path + ": cannot open: " + std::strerror(errno));
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      char buf[32] = {};
      const ssize_t n = ::pread(lockFd, buf, sizeof buf - 1, 0);
      std::string pid = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
      // Anything but digits is reported as unknown rather than printed.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) pid = "unknown";
      throw StateError("the state directory " + dir + " is in use by another vesk-sim (pid " + pid + ")");
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Without the truncation, writing 77 over an older 12345 would leave the tail of the old
    // number behind it.
    if (::ftruncate(lockFd, 0) != 0 || ::pwrite(lockFd, pid.data(), pid.size(), 0) < 0) {
      throw StateError(path + ": cannot write: " + std::strerror(errno));
    }
  }

  // With fresh, puts a new journal in place that holds only its first line, naming the generation;
  // otherwise goes on with the existing file.
  void openJournal(bool fresh) {
    if (journalFd >= 0) ::close(journalFd);
    journalFd = -1;
    const std::string path = dir + kJournal;
    if (fresh) replaceFile(dir, kJournal, journalLine(Object{{"format", kStateFormat}, {"generation", generation}}));
    // Opened again after a replacement, because a descriptor from before would still write to the
    // old file, which no longer has a name.
    journalFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (journalFd < 0) throw StateError(path + ": cannot open: " + std::strerror(errno));
    struct stat st {};
    ::fstat(journalFd, &st);
    journalSize = static_cast<std::size_t>(st.st_size);
  }

  // Takes the whole world as written. It visits every record, so it runs after loading or
  // compacting, not for each request.
  void remember(const World& w) {
    resources.clear();
    records.clear();
    for (const auto& [name, col] : w.collections) {
      auto& shadow = resources[name];
      for (const Resource* r : col.ordered()) shadow[r->id] = resourceSum(*r);
    }
    records.resize(parts().size());
    for (std::size_t i = 0; i < parts().size(); ++i) parts()[i].keep(w, records[i]);
  }

  // The changes since the last write, as a journal record; null when nothing changed.
  Value changes(const World& w) {
    Object out;
    for (std::size_t i = 0; i < parts().size(); ++i) {
      const Part& p = parts()[i];
      Array put, removed;
      // Brings the copy up to date while listing the differences. The caller must therefore write
      // what changes returns: a second call would not list them again.
      p.diff(w, records[i], put, removed);
      if (!put.empty()) out.set(p.name, std::move(put));
      if (!removed.empty()) out.set(std::string(p.name) + "_removed", std::move(removed));
    }
    Object cols = collectionChanges(w);
    if (!cols.empty()) out.set("collections", std::move(cols));
    return out.empty() ? Value() : Value(std::move(out));
  }

  Object collectionChanges(const World& w) {
    Object cols;
    // The usual case for a request that touched no collection ends here without any search.
    if (touches.ids.empty() && touches.scanned.empty() && touches.cleared.empty()) return cols;
    // Touches name collections by address while the journal needs names. An address that is not
    // one of this world's collections is left out.
    std::unordered_map<const Collection*, std::string> names;
    for (const auto& [name, col] : w.collections) names.emplace(&col, name);
    // The ids to look at, by collection, in the order they were touched.
    std::map<std::string, std::vector<std::string>> candidates;
    std::set<std::string> whole, cleared;
    for (const Collection* c : touches.scanned) {
      if (names.count(c)) whole.insert(names[c]);
    }
    for (const Collection* c : touches.cleared) {
      if (names.count(c)) cleared.insert(names[c]);
    }
    for (const auto& [c, id] : touches.ids) {
      auto n = names.find(c);
      // A scanned collection is listed in full below, so its single ids are not needed.
      if (n != names.end() && !whole.count(n->second)) candidates[n->second].push_back(id);
    }
    for (const std::string& name : whole) {
      auto& ids = candidates[name];
      for (const Resource* r : w.collections.at(name).ordered()) ids.push_back(r->id);
      // The copy supplies ids the collection no longer has. Ids found in both places come up twice
      // and are sorted out by done.
      for (const auto& [id, h] : resources[name]) ids.push_back(id);  // those removed since
    }
    for (const std::string& name : cleared) {
      auto& ids = candidates[name];
      // A cleared collection must have all its present records written again, including those not
      // touched one by one.
      for (const Resource* r : w.collections.at(name).ordered()) ids.push_back(r->id);
    }
    for (auto& [name, ids] : candidates) {
      const Collection& col = w.collections.at(name);
      auto& shadow = resources[name];
      Array put, removed;
      Object ops;
      if (cleared.count(name)) {
        // With the copy emptied, every record still present counts as new. If a and b were cleared
        // and c added, the result is clear and put c; a and b are not listed as removed, since the
        // clear covers them.
        shadow.clear();
        ops.set("clear", true);
      }
      std::unordered_set<std::string> done;
      for (const std::string& id : ids) {
        // Each id is handled once, so it ends up under put or under removed, never both.
        if (!done.insert(id).second) continue;
        if (const Resource* r = col.peek(id)) {
          const std::uint64_t h = resourceSum(*r);
          auto [it, fresh] = shadow.emplace(id, h);
          // emplace leaves an existing sum alone, so the second test compares with what was last
          // written. A record that was touched but is the same as before is not written.
          if (fresh || it->second != h) {
            it->second = h;
            put.push_back(resourceJSON(*r));
          }
        } else if (shadow.erase(id)) {
          removed.push_back(id);
        }
      }
      if (!removed.empty()) ops.set("removed", std::move(removed));
      if (!put.empty()) ops.set("put", std::move(put));
      if (!ops.empty()) cols.set(name, std::move(ops));
    }
    return cols;
  }
};

StateStore::StateStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StateStore::~StateStore() = default;

bool StateStore::Holds(const std::string& dir) {
  // lstat does not follow links, so even a link pointing nowhere counts as something in the way.
  struct stat st {};
  return ::lstat((dir + kSnapshot).c_str(), &st) == 0 || ::lstat((dir + kJournal).c_str(), &st) == 0;
}

// The order matters: lock the directory, load it, repair the end of the journal, and only then
// open it for appending.
std::unique_ptr<StateStore> StateStore::Open(const std::string& dir, World& w, std::size_t compactAt) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->compactAt = compactAt;
  ::mkdir(dir.c_str(), 0700);
  impl->lock();
  const Loaded loaded = loadDir(dir, w);
  impl->generation = loaded.generation;
  std::unique_ptr<StateStore> store(new StateStore(std::move(impl)));
  Impl& m = *store->impl_;
  // An empty directory has generation 0, so this writes snapshot 1 and a journal naming 1. It also
  // finishes a compaction that was cut short after its snapshot.
  if (!loaded.journalExists || loaded.journalGood == 0) {
    store->compact(w);
  } else {
    if (loaded.journalTorn) {
      const std::string path = dir + kJournal;
      // Without this, the next record would be joined to the unfinished text, and that line would
      // fail its checksum at the next start.
      if (::truncate(path.c_str(), static_cast<off_t>(loaded.journalGood)) != 0) {
        throw StateError(path + ": cannot drop its unfinished last line: " + std::strerror(errno));
      }
    }
    m.openJournal(false);
    m.remember(w);
    struct stat st {};
    if (::stat((dir + kSnapshot).c_str(), &st) == 0) m.snapshotSize = static_cast<std::size_t>(st.st_size);
    // The journal left by an earlier run may already be over the limit.
    if (m.compactDue()) store->compact(w);
  }
  return store;
}

void StateStore::compact(World& w) {
  Impl& m = *impl_;
  Value doc = WorldDocument(w);
  // The new number goes into the file first; the one in memory follows only when the file is in
  // place, so a failed write leaves the old pair valid.
  doc.asObject().set("generation", m.generation + 1);
  const std::string text = veskjson::Write(doc) + "\n";
  replaceFile(m.dir, kSnapshot, text);
  m.snapshotSize = text.size();
  // From here the snapshot holds everything: a crash before the new journal is in place
  // leaves the old one, which names the older generation and is passed over.
  ++m.generation;
  m.openJournal(true);
  // The snapshot holds the world as it is now, so the copies are taken afresh, and the next commit
  // lists only what changes after this point.
  m.remember(w);
  ++m.figures.compactions;
}

void StateStore::begin(bool read) {
  Impl& m = *impl_;
  // Starts with empty lists, so begin and commit must come in pairs around a request. Changes to
  // collections made outside a pair are not noted, while the maps are compared in full at each
  // commit.
  m.touches = Touches{};
  m.touches.scans = !read;
  TrackTouches(&m.touches);
}

void StateStore::commit(World& w) {
  Impl& m = *impl_;
  // Tracking ends before the comparison, so that nothing done there can add to the lists being
  // read.
  TrackTouches(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const Value change = m.changes(w);
  m.touches = Touches{};
  const auto t1 = std::chrono::steady_clock::now();
  m.figures.checkNanos += static_cast<std::uint64_t>(std::chrono::nanoseconds(t1 - t0).count());
  // A request that changed nothing costs no write and no flush.
  if (change.isNull()) return;
  const std::string line = journalLine(change);
  // The flush comes before commit returns, so a caller that answers afterwards does not confirm a
  // change that is not yet on disk.
  if (!writeAll(m.journalFd, line) || ::fdatasync(m.journalFd) != 0) {
    throw StateError(m.dir + kJournal + ": cannot write: " + std::strerror(errno));
  }
  m.journalSize += line.size();
  ++m.figures.writes;
  m.figures.bytes += line.size();
  // Covers building the line, writing and flushing it. A compaction below is counted in
  // compactions but not in this time.
  m.figures.writeNanos +=
      static_cast<std::uint64_t>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - t1).count());
  if (m.compactDue()) compact(w);
}

const StateFigures& StateStore::figures() const { return impl_->figures; }

}  // namespace vesksim
