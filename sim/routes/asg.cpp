// VM autoscaling groups of the factory's reconciler, keyed by name: a definition
// checked whole, tenant-quota admission before any growth (fail closed when the quota
// cannot be read), the reconcile pass on the settle timer, cooldowns after manual moves,
// alarms resolved by name or reported as degraded, and drain-first deletion.
#include <algorithm>
#include <cctype>

#include "sim/kit.hpp"
#include "sim/routes/catalogue.hpp"

namespace vesksim {

namespace {

// Ceiling of the min, max and desired fields, applied before any quota is looked at. It lies above
// kGrantInstances, so desired=30 with a fitting min and max passes the field checks and is then
// refused by admitted().
constexpr int64_t kMaxInstances = 60;
// What the project's tier grants to autoscaling groups.
constexpr int64_t kGrantInstances = 20, kGrantVCPU = 40, kGrantRAM = 81920;

// A member that is absent or not a number reads as 0, and a fraction is cut toward zero, so
// callers can calculate with a stored body without testing it first.
int64_t num(const Resource& r, std::string_view key) {
  const Value* v = r.body.find(key);
  return v && v->isNumber() ? static_cast<int64_t>(v->asNumber()) : 0;
}

std::string text(const Resource& r, std::string_view key) { return StateOf(r, key); }

// A stored boolean true is the one value that makes the quota unreadable; with no setting, or a
// value of another type, admission goes ahead.
bool quotaReadable(World& w) {
  const Object setting = ControlSetting(w, coll::kAsgState);
  const Value* v = setting.find("quota_unreadable");
  return !(v && v->isBool() && v->asBool());
}

// A member of the group as the engine reports it.
Object member(const std::string& group, const std::string& drain) {
  std::string suffix = RandomToken("", 8);
  // Letters and digits are kept, lower-cased, up to five, so that the member name remains a DNS
  // label like the group's. The token "aB-9_xYz" gives "ab9xy"; one whose usable characters are
  // just "A7" gives "a7000" through the padding below.
  std::string five;
  for (char ch : suffix) {
    if (std::isalnum(static_cast<unsigned char>(ch)) && five.size() < 5) {
      five += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
  }
  while (five.size() < 5) five += '0';
  // An empty drain becomes null, the mark of a member that is not leaving; deleteGroup() later
  // sets it to "draining".
  return Object{{"name", group + "-" + five},
                {"id", NewUUID()},
                {"nova_status", "ACTIVE"},
                {"health", "healthy"},
                {"drain", drain.empty() ? Value() : Value(drain)}};
}

// The members after the reconcile pass: the first `count` kept, new ones booted.
Array membersFor(const Resource& r, int64_t count) {
  // Members are kept from the front, so shrinking drops the last ones added: five members with
  // count 3 keep the first three, while two members with count 4 stay and gain two new ones. The
  // stored array is left alone, because the result takes effect when the pass settles.
  Array out;
  const Value* have = r.body.find("members");
  if (have && have->isArray()) {
    for (const Value& m : have->asArray()) {
      if (static_cast<int64_t>(out.size()) == count) break;
      out.push_back(m);
    }
  }
  while (static_cast<int64_t>(out.size()) < count) out.push_back(member(r.id, ""));
  return out;
}

// Why the engine cannot act, as it would report on its last pass.
Array degradedFor(Call& c, const Object& body) {
  Array out;
  for (const char* key : {"scale_out_alarm", "scale_in_alarm"}) {
    const Value* ref = body.find(key);
    // A reference that is absent, null or empty means that no alarm was asked for, so it is not
    // reported.
    if (!ref || !ref->isString() || ref->asString().empty()) continue;
    bool found = false;
    for (Resource* a : c.world.collection(coll::kAlarms).list(c.caller.projectID, c.now)) {
      // Either the id or the name matches. The list covers the caller's project, so an alarm of
      // the same name elsewhere does not resolve the reference.
      if (a->id == ref->asString() || text(*a, "name") == ref->asString()) found = true;
    }
    if (!found) {
      out.push_back(std::string(key) + " " + ref->asString() +
                    " does not resolve to an alarm of this project; the group scales manually only until it does");
    }
  }
  return out;
}

// Tenant-quota admission of growth to `wanted` instances of the group: 503 when the quota
// cannot be read (growth fails closed), 409 naming every number that does not fit.
bool admitted(Call& c, const std::string& group, int64_t wanted, const Resource* flavor) {
  // This has to come before the sums: a 503 asks the caller to retry, while a 409 would claim a
  // breach that nobody could measure.
  if (!quotaReadable(c.world)) {
    c.detail(503, "the tenant quota could not be read; growth fails closed — retry shortly");
    return false;
  }
  int64_t held = 0;
  for (Resource* g : c.world.collection(coll::kAsgs).list(c.caller.projectID, c.now)) {
    // The group's own size is left out because `wanted` is its new total, not an increment. A
    // group going from 3 to 5 beside others that desire 4 counts as 9, not 12. Groups being
    // deleted no longer count.
    if (g->id != group && text(*g, "status") != "deleting") held += num(*g, "desired");
  }
  // The fallback of 1 vCPU and 2048 MiB serves updateGroup(), whose stored flavor may no longer
  // resolve; createGroup() has already refused a missing flavor by this point.
  const int64_t vcpus = flavor ? num(*flavor, "vcpus") : 1;
  const int64_t ram = flavor ? num(*flavor, "ram") : 2048;
  const int64_t instances = held + wanted;
  std::string breaches;
  // Breaches are collected instead of returning at the first one, so the caller sees them
  // together. With nothing held, 12 wanted and a flavor of 4 vCPU and 8192 MiB, the instances fit
  // and the text reads "vCPU 48 > 40, RAM 98304 MiB > 81920 MiB". A need equal to the grant fits.
  auto check = [&](const std::string& what, int64_t need, int64_t grant, const char* unit) {
    if (need <= grant) return;
    breaches += (breaches.empty() ? "" : ", ") + what + " " + std::to_string(need) + unit + " > " +
                std::to_string(grant) + unit;
  };
  check("instances", instances, kGrantInstances, "");
  check("vCPU", instances * vcpus, kGrantVCPU, "");
  check("RAM", instances * ram, kGrantRAM, " MiB");
  if (breaches.empty()) return true;
  c.detail(409, "tenant-quota admission refused desired=" + std::to_string(wanted) + " (" + std::to_string(held) +
                    " instance(s) held by the project's other groups): " + breaches +
                    " of the tier's grant; lower desired or max, or move the project to a larger tier");
  return false;
}

bool dnsLabel(const std::string& s) {
  // Emptiness is tested first because front() and back() are undefined on an empty string. With at
  // most 40 characters, the dash and five characters that member() appends still fit the 63 of a
  // DNS label.
  if (s.empty() || s.size() > 40 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return std::islower(static_cast<unsigned char>(ch)) || std::isdigit(static_cast<unsigned char>(ch)) || ch == '-';
  });
}

// A failed lookup is recorded in `chk` and not answered here, so it appears in the same 422 as the
// other field errors. Null means either "not given" or "not found"; the caller must pass
// chk.refuse() before it relies on the pointer.
Resource* catalogueRef(Call& c, FieldChecks& chk, const std::string& collection, const std::string& key,
                       const std::optional<std::string>& ref) {
  if (!ref) return nullptr;
  bool ambiguous = false;
  if (Resource* r = FindVisibleByRef(c, collection, *ref, &ambiguous)) return r;
  chk.add(key, ambiguous ? key + " " + *ref + " is ambiguous: several carry that name; give its id"
                         : key + " " + *ref + " does not exist",
          "value_error");
  return nullptr;
}

bool ownNetwork(Call& c, const std::string& id) {
  Resource* n = c.world.collection(coll::kNetworks).get(id, c.now);
  // A network without a project is shared and open to any caller; one that belongs to another
  // project is treated as missing.
  return n && (n->project == c.caller.projectID || n->project.empty());
}

std::string rangeText(int64_t min, int64_t desired, int64_t max) {
  return "min=" + std::to_string(min) + ", desired=" + std::to_string(desired) + ", max=" + std::to_string(max);
}

// The group shows "reconciling" while the final count and members wait for the timer. membersFor()
// runs here, when the pass is scheduled, so the names and ids of new members are already drawn by
// then. Callers clear g.pending first, or an earlier pass could still settle with its old count.
void reconcile(World& w, Resource& g, int64_t count) {
  SettleLater(w, g, {{"status", "reconciling"}},
              Object{{"status", "stable"}, {"current", count}, {"members", membersFor(g, count)}});
}

void createGroup(Call& c, const ResourceKind& kind) {
  auto body = c.bodyObject();
  if (!body) return;
  // Tested ahead of the fields, since no correction of the body would let this call succeed.
  if (c.caller.platformAdmin && !c.req.header("x-vesk-project")) {
    return c.detail(403,
                    "a platform-admin token without project scope cannot own a group: its instances boot under the "
                    "project's application credential — address a project with X-VESK-Project");
  }
  FieldChecks chk(*body);
  const auto name = chk.text("name", true);
  // The flavor is kept because admission needs its vCPU and RAM; the image below is looked up just
  // to report a bad reference.
  Resource* flavor = catalogueRef(c, chk, "flavors", "flavor", chk.text("flavor", true));
  catalogueRef(c, chk, "images", "image", chk.text("image", true));
  const auto min = chk.integer("min", true, 0, kMaxInstances);
  const auto max = chk.integer("max", true, 1, kMaxInstances);
  const auto desired = chk.integer("desired", false, 0, kMaxInstances);
  if (const auto net = chk.text("network", false); net && !ownNetwork(c, *net)) {
    chk.add("network", "network " + *net + " does not exist", "value_error");
  }
  chk.text("user_data", false);
  if (auto hc = chk.object("health_check", true)) {
    const auto type = hc->text("type", true);
    if (type && *type != "nova" && *type != "tcp") hc->add("type", "type must be nova or tcp", "value_error");
    // The port is demanded for tcp alone; a nova check may leave it out.
    if (type && *type == "tcp") hc->integer("port", true, 1, 65535);
  }
  chk.text("lb_pool_id", false);
  chk.integer("lb_pool_member_port", false, 1, 65535);
  // Presence is compared, not validity, so a pair with one malformed value gets that value's own
  // error and not this one as well.
  if (body->contains("lb_pool_id") != body->contains("lb_pool_member_port")) {
    chk.add("lb_pool_id", "lb_pool_id and lb_pool_member_port come together", "value_error");
  }
  chk.text("scale_out_alarm", false);
  chk.text("scale_in_alarm", false);
  chk.integer("cooldown_seconds", false, 0, 86400);
  if (name && !dnsLabel(*name)) {
    chk.add("name", "name must be a DNS label of at most 40 characters (lower-case letters, digits, dashes)",
            "value_error");
  }
  // An omitted desired starts the group at min: min=2 and max=6 give 2. The final 0 stands in when
  // min itself failed its check, and the next test is then skipped.
  const int64_t want = desired.value_or(min.value_or(0));
  if (min && max && !(*min <= want && want <= *max)) {
    chk.add("desired", "min <= desired <= max must hold: " + rangeText(*min, want, *max), "value_error");
  }
  // Past this line the required fields hold values, which the uses of *name below depend on.
  if (chk.refuse(c)) return;
  if (c.world.collection(coll::kAsgs).get(*name, c.now)) return c.detail(409, "group " + *name + " already exists");
  // An empty group takes nothing from the quota, so it can be created even while the quota is
  // unreadable. Its later growth meets the same check in updateGroup().
  if (want > 0 && !admitted(c, *name, want, flavor)) return;
  // The request is the base and the computed members are laid over it, so a "members" or "current"
  // sent by the caller does not survive.
  Object made = *body;
  made.set("desired", want);
  made.set("current", 0);
  made.set("members", Array{});
  made.set("cooldown_seconds", NumberOr(*body, "cooldown_seconds", 300));
  // Creation starts no cooldown; the value stays null until the first update.
  made.set("cooldown_until", Value());
  made.set("last_decision", Object{{"at", c.stamp()}, {"action", "create"}, {"desired", want}});
  made.set("degraded", degradedFor(c, *body));
  made.set("created_at", c.stamp());
  Resource& g = CreateSettling(c.world, kind, c.caller.projectID, std::move(made));
  // Drops any transition queued during creation, leaving the one from reconcile() to decide how
  // the group settles.
  g.pending.clear();
  reconcile(c.world, g, want);
  c.json(201, g.body);
}

void updateGroup(Call& c, Resource& g) {
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks chk(*body);
  const auto min = chk.integer("min", false, 0, kMaxInstances);
  const auto max = chk.integer("max", false, 1, kMaxInstances);
  const auto desired = chk.integer("desired", false, 0, kMaxInstances);
  // Presence is tested, so {"min": "x"} is reported as a bad min and not also as an empty update.
  if (!body->contains("min") && !body->contains("max") && !body->contains("desired")) {
    chk.add("desired", "nothing to update: give min, max or desired", "value_error");
  }
  if (chk.refuse(c)) return;
  if (!RequireState(c, g, {"reconciling", "stable"}, "group {id} is {state}")) return;
  // Numbers that were not sent come from the stored group. With min=2, desired=3 and max=5, a call
  // sending just max=2 is checked as 2 <= 3 <= 2 and refused.
  const int64_t newMin = min.value_or(num(g, "min")), newMax = max.value_or(num(g, "max"));
  const int64_t newDesired = desired.value_or(num(g, "desired"));
  // Never clamped: a number that was not sent is not moved behind the caller's back.
  if (!(newMin <= newDesired && newDesired <= newMax)) {
    return c.detail(422, "min <= desired <= max must hold after the update: " + rangeText(newMin, newDesired, newMax) +
                             " — send --desired in the same call to move it");
  }
  bool ambiguous = false;
  const Resource* flavor = FindVisibleByRef(c, "flavors", text(g, "flavor"), &ambiguous);
  // Growth alone needs admission. Shrinking, or moving just the bounds, works even when the quota
  // is unreadable or already exceeded.
  if (newDesired > num(g, "desired") && !admitted(c, g.id, newDesired, flavor)) return;
  g.body.set("min", newMin);
  g.body.set("max", newMax);
  g.body.set("desired", newDesired);
  // An accepted change of min or max alone also counts as a manual move and restarts the cooldown,
  // using the group's stored length.
  g.body.set("cooldown_until",
             RFC3339(c.wall + std::chrono::seconds(num(g, "cooldown_seconds"))));
  g.body.set("last_decision", Object{{"at", c.stamp()}, {"action", "manual"}, {"desired", newDesired}});
  g.pending.clear();
  reconcile(c.world, g, newDesired);
  c.json(200, g.body);
}

// ---- routes ----

void listGroups(Call& c) {
  Array items;
  for (Resource* g : c.world.collection(coll::kAsgs).list(c.caller.projectID, c.now)) items.push_back(g->body);
  c.json(200, Object{{"groups", std::move(items)}});
}

void showGroup(Call& c) {
  // The handlers treat a null from FindOwned as a call that is already answered, so they write
  // nothing more.
  if (Resource* g = FindOwned(c, coll::kAsgs, c.param("name"))) c.json(200, g->body);
}

void postGroup(Call& c) { createGroup(c, *c.router.kind(coll::kAsgs)); }

void patchGroup(Call& c) {
  if (Resource* g = FindOwned(c, coll::kAsgs, c.param("name"))) updateGroup(c, *g);
}

void deleteGroup(Call& c) {
  Resource* g = FindOwned(c, coll::kAsgs, c.param("name"));
  if (!g || !RequireState(c, *g, {"reconciling", "stable"}, "group {id} is already {state}")) return;
  // Drain first: every member leaves the pool before its instance goes.
  Array members;
  const Value* have = g->body.find("members");
  if (have && have->isArray()) {
    // Each member is copied, since the originals live in the body that is replaced after the loop.
    for (Value m : have->asArray()) {
      if (m.isObject()) m.asObject().set("drain", "draining");
      members.push_back(std::move(m));
    }
  }
  // `have` points into this body, so the replacement must wait until the loop is done.
  g->body.set("members", std::move(members));
  DeleteSettling(c.world, *c.router.kind(coll::kAsgs), *g);
  c.json(202, g->body);
}

// PUT /_sim/asg {"quota_unreadable": true}: admission cannot read the tenant quota.
void setAsgState(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  const Value* v = body->find("quota_unreadable");
  // The size test refuses extra members, because the body is stored whole as the setting that
  // quotaReadable() reads.
  if (!v || !v->isBool() || body->size() != 1) {
    return ControlError(c, 400, "give quota_unreadable: true or false");
  }
  PutControlSetting(c.world, coll::kAsgState, *body);
  c.json(200, *body);
}

}  // namespace

void RegisterAsg(Router& r) {
  // Without a .make the body that createGroup() assembled is stored as it is, and the name serves
  // as the id under which the routes look a group up.
  r.addKind({.singular = "group",
             .plural = "groups",
             .collection = coll::kAsgs,
             .idField = "name",
             .buildState = "reconciling",
             .readyState = "stable",
             .deletingState = "deleting"});
  // Alarms have no life cycle and no routes here; the kind gives degradedFor() a collection to
  // resolve names in.
  r.addKind({.singular = "alarm", .plural = "alarms", .collection = coll::kAlarms, .stateField = ""});
  // The tier is left to the method: GET needs 0, POST and PATCH 1, DELETE 2.
  r.factory("GET", "/v1/asgs", listGroups);
  r.factory("GET", "/v1/asgs/{name}", showGroup);
  r.factory("POST", "/v1/asgs", postGroup);
  r.factory("PATCH", "/v1/asgs/{name}", patchGroup);
  r.factory("DELETE", "/v1/asgs/{name}", deleteGroup);
  r.control("PUT", "/asg", setAsgState);
}

}  // namespace vesksim
