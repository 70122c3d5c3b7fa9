// Managed databases (PostgreSQL, Kafka) under /v1/databases: instances that build,
// resize, restore and delete on the settle timer, capacity ceilings, and an application
// password that a rotation really replaces.
#include <ctime>

#include "sim/kit.hpp"

namespace vesksim {

namespace {

// The two ceilings the platform derives from its storage capacity: no tier lifts them.
constexpr std::int64_t kMaxSizeGB = 500;
// Bounds size times replicas, with the limit itself allowed: 2 replicas at 500 GB make 1000 and
// fit, 3 at 500 GB don't.
constexpr std::int64_t kMaxTotalGB = 1000;

// One row for each engine on offer. The row supplies the versions a create may ask for and the
// port that the credentials answer reports.
struct Engine {
  std::string name;
  std::vector<std::string> versions;  // the last is the default
  int port;
};
// Order within the versions matters: makeDatabase takes back() when none is requested, so postgres
// defaults to 17 and kafka to 3.8. Appending a version changes the default.
const Engine kEngines[] = {{"postgres", {"15", "16", "17"}, 5432}, {"kafka", {"3.7", "3.8"}, 9092}};

// Returns a pointer into the static table, so it stays valid for the whole run, or null for an
// unknown name. Callers have to handle the null.
const Engine* engineOf(std::string_view name) {
  for (const Engine& e : kEngines) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// The id under which an instance is stored and looked up, for example "postgres/orders". As the
// engine is part of it, a postgres and a kafka instance may share a name.
std::string ref(const std::string& engine, const std::string& name) { return engine + "/" + name; }

// Dereferences the router's entry directly, so the kind must have been added by RegisterDatabase
// before a handler runs.
const ResourceKind& databaseKind(const Call& c) { return *c.router.kind(coll::kDatabases); }

// Hand-written form of kNamePattern, and the two must change together. The 40 characters are the
// first letter, up to 38 in the middle and a last one that isn't a hyphen; a single letter is
// valid too.
bool validName(std::string_view s) {
  if (s.empty() || s.size() > 40 || s.front() < 'a' || s.front() > 'z' || s.back() == '-') return false;
  for (char ch : s) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
  }
  return true;
}

constexpr const char* kNamePattern = "String should match pattern '^[a-z]([-a-z0-9]{0,38}[a-z0-9])?$'";

// Five blank-separated fields of digits and "*/,-".
bool cronLike(std::string_view s) {
  // Counts a field at its first character after a blank, so repeated blanks do no harm: "0 3 * *
  // *" gives 5. Only the character set and the field count are tested, not the range of the
  // numbers.
  int fields = 0;
  bool inField = false;
  for (char ch : s) {
    if (ch == ' ') {
      inField = false;
      continue;
    }
    if (!((ch >= '0' && ch <= '9') || ch == '*' || ch == '/' || ch == ',' || ch == '-')) return false;
    if (!inField) ++fields;
    inField = true;
  }
  return fields == 5;
}

// "2026-08-31T03:15:00Z" or with a fraction and/or a "+02:00" offset, as UTC seconds.
std::optional<std::time_t> parseRFC3339(std::string_view s) {
  // Reads exactly n digits at a fixed position and gives nullopt when the text is too short or
  // holds another character. That bounds check lets all six fields be read before the overall
  // length is known.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), min = digits(14, 2),
       sec = digits(17, 2);
  // The length test has to come before the s[...] tests, which index without a check. Twenty
  // characters are the minimum: 19 for date and time plus at least a "Z". Second 60 is let through
  // for leap seconds.
  if (!year || !month || !day || !hour || !min || !sec || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':' || *month < 1 || *month > 12 || *day < 1 ||
      *day > 31 || *hour > 23 || *min > 59 || *sec > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  // The fraction is skipped, not kept, so results are whole seconds. A dot with no digit after it
  // is rejected.
  if (s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  // The zone must end the text: trailing characters fail both branches. The empty body is
  // deliberate, as "Z" leaves the offset at 0.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  // timegm reads the fields as UTC whatever the local zone is, then the offset comes off: 05:15 at
  // +02:00 is 05:15 minus 7200 seconds, which is 03:15 UTC.
  return timegm(&tm) - offset;
}

std::string gb(std::int64_t n) { return std::to_string(n) + " GB"; }

// The refusal of a shape over either ceiling, with the numbers and the way out; empty
// when the shape fits.
std::string overCeiling(const std::string& id, std::int64_t size, std::int64_t replicas) {
  // Comes first so that the product below is taken of a size of at most 500 and can't overflow,
  // however large the requested number was.
  if (size > kMaxSizeGB) {
    return id + ": size_gb " + std::to_string(size) + " is over the " + gb(kMaxSizeGB) +
           " ceiling per replica (derived from measured Ceph and Cinder capacity; no tier change lifts it)";
  }
  const std::int64_t total = size * replicas;
  if (total <= kMaxTotalGB) return "";
  // Both suggestions round down so that they fit. For 3 replicas at 400 GB, 1200 in total, they
  // are 1000 / 400 = 2 replicas at 400 GB, or 3 replicas at 1000 / 3 = 333 GB.
  std::string ways = "try " + std::to_string(kMaxTotalGB / size) + " replica(s) at " + gb(size) + ", or " +
                     std::to_string(replicas) + " replicas at " + gb(kMaxTotalGB / replicas) + " or less";
  return id + " would hold " + gb(total) + " (" + gb(size) + " × " + std::to_string(replicas) +
         " replicas), over the " + gb(kMaxTotalGB) +
         " ceiling on size × replicas (derived from measured Ceph and Cinder capacity; no tier change lifts it): " +
         ways;
}

Object event(Wall at, const std::string& type, const std::string& reason, const std::string& message) {
  return Object{{"at", RFC3339(at)}, {"type", type}, {"reason", reason}, {"message", message}};
}

// Works on a copy and leaves the resource alone; the caller stores the result, at once or when a
// change settles. With 10 events already there, the new one pushes out the oldest.
Array withEvent(const Resource& r, Object e) {
  const Value* events = r.body.find("events");
  Array out = events && events->isArray() ? events->asArray() : Array{};
  out.push_back(std::move(e));
  // The digest keeps the last few.
  if (out.size() > 10) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - 10));
  return out;
}

// What the API shows of an instance: everything but the members the platform keeps to
// itself (the password and the simulator's hooks begin with "_").
Object view(const Resource& r) {
  Object out;
  for (const auto& [k, v] : r.body) {
    // A new internal member needs just the leading underscore to stay out of the answers built
    // with this function.
    if (!k.empty() && k.front() != '_') out.set(k, v);
  }
  return out;
}

std::string host(const Call& c, const Resource& r) {
  std::string project = ProjectName(c.world, r.project);
  // Falls back to the project id when the project has no name, so the host name never has an empty
  // label there.
  if (project.empty()) project = r.project;
  return TextOr(r.body, "name", "") + "." + TextOr(r.body, "engine", "") + "." + project + ".db.vesk.internal";
}

// Serves as the kind's make hook and is also called directly by create and restore. Those two
// always pass a name, so their seq of 0 goes unused; it matters only for the "db-" default.
// Missing members get defaults here: 10 GB, one replica, backup off.
Object makeDatabase(const Call*, const std::string&, const Object& req, std::size_t seq, Wall at) {
  const std::string engine = TextOr(req, "engine", "postgres");
  const std::string name = TextOr(req, "name", Numbered("db-", seq));
  const Engine* e = engineOf(engine);
  Object body{{"ref", ref(engine, name)},
              {"engine", engine},
              {"name", name},
              {"version", TextOr(req, "version", e ? e->versions.back() : "")},
              {"size_gb", NumberOr(req, "size_gb", 10)},
              {"replicas", NumberOr(req, "replicas", 1)},
              {"backup", Object{{"enabled", false}}},
              {"created_at", RFC3339(at)},
              {"events", Array{}}};
  if (const Value* b = req.find("backup"); b && b->isObject()) body.set("backup", *b);
  // Kafka gets no password. Each postgres instance draws its own, restored ones included, because
  // restore doesn't carry the source's over.
  if (engine == "postgres") body.set("_password", RandomToken("", 18));
  return body;
}

// The caller's instance at the path's engine and name, or a 404.
Resource* findDatabase(Call& c) {
  return FindOwned(c, databaseKind(c), ref(c.param("engine"), c.param("name")));
}

// ---- handlers ----

void listDatabases(Call& c) {
  Array out;
  for (Resource* r : c.world.collection(coll::kDatabases).list(c.caller.projectID, c.now)) out.push_back(view(*r));
  c.json(200, Object{{"databases", std::move(out)}});
}

// Refuses in stages: malformed fields together, then the engine's own rules, then the ceilings,
// then a taken name. Only a request that passes all of them creates anything.
void createDatabase(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks checks(*body);
  const auto engine = checks.text("engine", true);
  const auto name = checks.text("name", true);
  // The bound is far above the real ceiling on purpose: a size such as 600 passes here and is
  // refused by overCeiling, whose message explains the limit.
  const auto size = checks.integer("size_gb", true, 1, std::numeric_limits<std::int64_t>::max() / 4);
  const auto replicas = checks.integer("replicas", false, 1, 3);
  const auto version = checks.text("version", false);
  std::optional<std::int64_t> retention;
  std::optional<bool> backup;
  std::optional<std::string> schedule;
  if (auto b = checks.object("backup", false)) {
    backup = b->boolean("enabled", true);
    retention = b->integer("retention_days", false, 1, 30);
    schedule = b->text("schedule", false);
    if (schedule && !cronLike(*schedule)) {
      b->add("schedule", "Value error, schedule must be a cron expression of five fields", "value_error");
    }
  }
  // Null for both a missing and an unknown engine. Only the unknown one adds an error below, since
  // the missing one is already reported as a required field.
  const Engine* e = engine ? engineOf(*engine) : nullptr;
  if (engine && !e) checks.add("engine", "Input should be 'postgres' or 'kafka'", "literal_error");
  if (name && !validName(*name)) checks.add("name", kNamePattern, "string_pattern_mismatch");
  // Skipped when the engine is unknown, as there is no version list to compare with. For postgres
  // the message lists '15', '16', '17'.
  if (e && version) {
    bool known = false;
    std::string list;
    for (const std::string& v : e->versions) {
      known = known || v == *version;
      list += (list.empty() ? "'" : ", '") + v + "'";
    }
    if (!known) checks.add("version", e->name + " versions are " + list, "literal_error");
  }
  // Past this point engine, name and size are present and valid, so they are dereferenced without
  // a test.
  if (checks.refuse(c)) return;

  const std::string id = ref(*engine, *name);
  // Leaving replicas out counts as 1 and is accepted for kafka.
  if (*engine == "kafka" && replicas.value_or(1) != 1) {
    return c.detail(422, "kafka runs one broker per instance: replicas must be 1");
  }
  if (*engine == "kafka" && backup.value_or(false)) {
    return c.detail(422, "kafka keeps no backup archive: backup is postgres-only");
  }
  if (std::string refusal = overCeiling(id, *size, replicas.value_or(1)); !refusal.empty()) {
    return c.detail(422, refusal);
  }
  if (c.world.collection(coll::kDatabases).get(id, c.now)) return c.detail(409, "database " + id + " already exists");

  Object req = *body;
  // Replaces the caller's object with a complete one: 7 days of retention and "0 3 * * *" fill the
  // gaps, and a fresh archive id is added.
  if (backup.value_or(false)) {
    req.set("backup", Object{{"enabled", true},
                             {"retention_days", retention.value_or(7)},
                             {"schedule", schedule.value_or("0 3 * * *")},
                             {"archive_id", NewUUID()}});
  } else {
    // Drops an object that says backup is off, so that makeDatabase writes its plain {"enabled":
    // false} without leftover retention or schedule.
    req.erase("backup");
  }
  Object made = makeDatabase(&c, id, req, 0, c.wall);
  // Has to be set before made is moved into the world below.
  made.set("events", Array{event(c.wall, "Normal", "Created",
                                 "requested " + std::to_string(replicas.value_or(1)) + " × " + gb(*size) + ", " +
                                     *engine + " " + TextOr(made, "version", ""))});
  Resource& r = CreateSettling(c.world, databaseKind(c), c.caller.projectID, std::move(made));
  c.json(201, view(r));
}

void showDatabase(Call& c) {
  if (Resource* r = findDatabase(c)) c.json(200, view(*r));
}

// Checks the request against the current shape, then hands over two sets of changes: the new shape
// with status "resizing", and what holds once the change has settled.
void resizeDatabase(Call& c) {
  Resource* r = findDatabase(c);
  if (!r) return;
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks checks(*body);
  const auto size = checks.integer("size_gb", false, 1, std::numeric_limits<std::int64_t>::max() / 4);
  const auto replicas = checks.integer("replicas", false, 1, 3);
  if (checks.refuse(c)) return;
  // Guarantees that at least one of the two is given, which the dereference of replicas further
  // down relies on.
  if (!size && !replicas) return c.detail(422, "nothing to change: give size_gb and/or replicas");
  if (!RequireState(c, *r, {"running"}, "database {id} is {state}; resize it once it is running")) return;

  const std::int64_t current = static_cast<std::int64_t>(NumberOr(r->body, "size_gb", 0));
  const std::int64_t currentReplicas = static_cast<std::int64_t>(NumberOr(r->body, "replicas", 1));
  if (replicas && TextOr(r->body, "engine", "") == "kafka") {
    return c.detail(422, "kafka runs one broker per instance: its replicas cannot change");
  }
  if (size && *size < current) {
    return c.detail(422, "storage is grow-only: " + r->id + " has " + gb(current) + " and cannot shrink to " +
                             gb(*size) + "; a smaller instance is a migration (restore into a new one, then cut over)");
  }
  if (size && *size == current) return c.detail(422, r->id + " already has " + gb(current) + ": nothing to resize");
  // Reached without a size only if replicas was given, so the dereference is valid.
  if (!size && *replicas == currentReplicas) {
    return c.detail(422, r->id + " already runs " + std::to_string(currentReplicas) + " replica(s): nothing to change");
  }
  // The ceiling applies to the merged shape, not just to the field sent: an instance of 2 × 400 GB
  // asked for 3 replicas is tested as 1200 GB and refused.
  const std::int64_t newSize = size.value_or(current), newReplicas = replicas.value_or(currentReplicas);
  if (std::string refusal = overCeiling(r->id, newSize, newReplicas); !refusal.empty()) return c.detail(422, refusal);

  // The volume grows after the answer; a storage class without expansion fails it then,
  // and the operator's message lands in the events digest.
  Object later{{"status", "running"}};
  const Value* expandable = r->body.find("_expandable");
  // Only a requested size can fail this way; a change of replicas alone doesn't touch the volume.
  // A missing or non-boolean "_expandable" counts as expandable.
  if (size && expandable && expandable->isBool() && !expandable->asBool()) {
    // Undoes the size that the resizing state already shows. A new replica count in the same
    // request is kept.
    later.set("size_gb", current);
    later.set("events", withEvent(*r, event(c.wall, "Warning", "VolumeResizeFailed",
                                            "resize of the data volume to " + gb(newSize) +
                                                " failed: storage class \"ceph-rbd-fixed\" does not allow volume "
                                                "expansion")));
  } else {
    // The event list is copied now and stored on settling, so events added in between would be
    // lost. Rotation, which also writes events, is refused while the state is "resizing".
    later.set("events", withEvent(*r, event(c.wall, "Normal", "Resized",
                                            "now " + std::to_string(newReplicas) + " × " + gb(newSize))));
  }
  SettleLater(c.world, *r, Object{{"status", "resizing"}, {"size_gb", newSize}, {"replicas", newReplicas}},
              std::move(later));
  // Taken after SettleLater so that it shows the resizing status and the new shape; the old size
  // comes from current, read beforehand.
  Object answer = Pick(view(*r), {"name", "engine", "size_gb", "replicas", "status"});
  answer.set("previous_size_gb", current);
  c.json(202, answer);
}

void deleteDatabase(Call& c) {
  Resource* r = findDatabase(c);
  if (!r) return;
  // The only state that blocks a delete: an instance still being created or resized can be deleted
  // too.
  if (StateIn(*r, {"deleting"})) return RefuseState(c, *r, "database {id} is already being deleted");
  DeleteSettling(c.world, databaseKind(c), *r);
  c.json(202, Pick(view(*r), {"name", "engine", "status"}));
}

// Builds a new instance from the source's shape and leaves the source itself unchanged. Restoring
// onto the source's own name ends in the 409 for an existing id.
void restoreDatabase(Call& c) {
  Resource* src = findDatabase(c);
  if (!src) return;
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks checks(*body);
  const auto name = checks.text("name", true);
  const auto when = checks.text("to_point_in_time", false);
  if (name && !validName(*name)) checks.add("name", kNamePattern, "string_pattern_mismatch");
  std::optional<std::time_t> moment;
  if (when) {
    moment = parseRFC3339(*when);
    if (!moment) checks.add("to_point_in_time", "Input should be a valid datetime", "datetime_from_date_parsing");
  }
  if (checks.refuse(c)) return;

  const std::string engine = TextOr(src->body, "engine", "");
  if (engine == "kafka") {
    return c.detail(409, src->id + " is a Kafka instance: Kafka keeps no backup archive, so there is nothing to restore from");
  }
  const Value* backup = src->body.find("backup");
  // Anything but a boolean true under "enabled" counts as no archive, including a missing or
  // malformed backup member.
  if (!backup || !backup->isObject() || !backup->asObject().find("enabled") ||
      !backup->asObject().find("enabled")->isBool() || !backup->asObject().find("enabled")->asBool()) {
    return c.detail(409, src->id + " has no backup archive (it was created without --backup): there is nothing to restore from");
  }
  if (!RequireState(c, *src, {"running", "resizing"}, "database {id} is {state}; restore from it once it is running")) {
    return;
  }
  if (moment) {
    const std::time_t now = std::chrono::system_clock::to_time_t(c.wall);
    // The window includes both ends: the current second and the second of creation are accepted.
    // If created_at can't be parsed, the lower bound is skipped.
    if (*moment > now) return c.detail(422, "to_point_in_time " + *when + " is in the future: nothing is archived yet");
    const auto since = parseRFC3339(TextOr(src->body, "created_at", ""));
    if (since && *moment < *since) {
      return c.detail(422, "to_point_in_time " + *when + " is before the archive of " + src->id + " begins (" +
                               TextOr(src->body, "created_at", "") + ")");
    }
  }
  const std::string id = ref(engine, *name);
  if (c.world.collection(coll::kDatabases).get(id, c.now)) return c.detail(409, "database " + id + " already exists");

  // Picks the shape alone, so the password, the events and "_expandable" don't pass to the new
  // instance.
  Object req = Pick(src->body, {"version", "size_gb", "replicas"});
  req.set("engine", engine);
  req.set("name", *name);
  // A copy, so the new archive id doesn't overwrite the source's. Retention and schedule carry
  // over with it.
  Object archive = backup->asObject();
  archive.set("archive_id", NewUUID());
  req.set("backup", archive);
  Object made = makeDatabase(&c, id, req, 0, c.wall);
  made.set("restored_from", Object{{"source", src->id}, {"point_in_time", when ? Value(*when) : Value("latest")}});
  made.set("events", Array{event(c.wall, "Normal", "Restoring",
                                 "recovering " + src->id + " to " + (when ? *when : "the latest archived WAL"))});
  const ResourceKind& k = databaseKind(c);
  Resource& r = CreateSettling(c.world, k, c.caller.projectID, std::move(made));
  // Must follow CreateSettling, whose build state is "creating"; this puts "restoring" in its
  // place.
  SettleLater(c.world, r, Object{{"status", "restoring"}}, {});
  c.json(202, view(r));
}

// Reads the connection details from the stored body at each call, so a rotated password shows up
// in the next answer.
void databaseCredentials(Call& c) {
  Resource* r = findDatabase(c);
  if (!r) return;
  if (!RequireState(c, *r, {"running", "resizing"}, "database {id} is {state}; its credentials exist once it is running")) {
    return;
  }
  const std::string engine = TextOr(r->body, "engine", "");
  const Engine* e = engineOf(engine);
  const std::string h = host(c, *r);
  const int port = e ? e->port : 0;
  // Kafka answers with a bootstrap address, the host plus port 9092, and has no user or password
  // to give.
  if (engine == "kafka") {
    c.json(200, Object{{"engine", engine},
                       {"name", TextOr(r->body, "name", "")},
                       {"host", h},
                       {"port", port},
                       {"bootstrap_servers", h + ":" + std::to_string(port)},
                       {"security_protocol", "PLAINTEXT"}});
    return;
  }
  const std::string password = TextOr(r->body, "_password", "");
  const std::string db = TextOr(r->body, "name", "");
  c.json(200, Object{{"engine", engine},
                     {"name", db},
                     {"host", h},
                     {"port", port},
                     {"database", db},
                     {"username", "app"},
                     {"password", password},
                     {"sslmode", "require"},
                     {"uri", "postgresql://app:" + password + "@" + h + ":" + std::to_string(port) + "/" + db +
                                 "?sslmode=require"}});
}

// The answer confirms the rotation without the new password; the caller fetches that from the
// credentials route.
void rotateCredentials(Call& c) {
  Resource* r = findDatabase(c);
  if (!r) return;
  if (TextOr(r->body, "engine", "") == "kafka") {
    return c.detail(422, "Kafka has no credential to rotate: its listener is plaintext inside the cluster");
  }
  // Stricter than reading the credentials, which is also allowed while resizing.
  if (!RequireState(c, *r, {"running"}, "database {id} is {state}; rotate its password once it is running")) return;
  const std::string at = c.stamp();
  r->body.set("_password", RandomToken("", 18));
  r->body.set("events",
              withEvent(*r, event(c.wall, "Normal", "CredentialsRotated", "the application password was replaced")));
  c.json(200, Object{{"name", TextOr(r->body, "name", "")}, {"engine", "postgres"}, {"rotated", true}, {"at", at}});
}

}  // namespace

void RegisterDatabase(Router& r) {
  // The idField must name the member that makeDatabase fills with ref(), and the state names must
  // match those the handlers test, such as "running" and "deleting".
  r.addKind({.singular = "database",
             .plural = "databases",
             .idField = "ref",
             .buildState = "creating",
             .readyState = "running",
             .deletingState = "deleting",
             .make = makeDatabase});
  r.api("GET", "/v1/databases", listDatabases);
  r.api("POST", "/v1/databases", createDatabase);
  // findDatabase reads the path parameters by these exact names, so renaming one here breaks the
  // lookup in every handler that uses it.
  r.api("GET", "/v1/databases/{engine}/{name}", showDatabase);
  r.api("PATCH", "/v1/databases/{engine}/{name}", resizeDatabase);
  r.api("DELETE", "/v1/databases/{engine}/{name}", deleteDatabase);
  r.api("POST", "/v1/databases/{engine}/{name}/restore", restoreDatabase);
  r.api("GET", "/v1/databases/{engine}/{name}/credentials", databaseCredentials);
  r.api("POST", "/v1/databases/{engine}/{name}/rotate-credentials", rotateCredentials);
}

}  // namespace vesksim
