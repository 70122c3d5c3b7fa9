// The public DNS the platform's resolvers read: registrar records set through the
// control interface, and the tenant zones the platform serves once delegated.
#include "sim/routes/public_dns.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <cctype>

namespace vesksim {

namespace {



// The longest zone of any project that holds the name and is delegated to the platform.
Resource* servingZone(World& w, Clock::time_point now, const std::string& name) {
  // The longest match wins, so a tenant's zone for a subdomain takes its names away from a shorter
  // parent zone.
  Resource* best = nullptr;
  std::size_t bestLen = 0;
  for (Resource* z : w.collection(coll::kZones).list("", now)) {
    const std::string zone = CanonicalName(z->body.find("name") && z->body.find("name")->isString()
                                               ? z->body.find("name")->asString()
                                               : "");
    if (zone.empty()) continue;
    // Prefixing the dot keeps the match on a label boundary: for the zone "example.test",
    // "a.example.test" is inside and "badexample.test" is not.
    const bool inside = name == zone || (name.size() > zone.size() && name.ends_with("." + zone));
    // The length test is strict, so of two delegated zones with the same name the first one listed
    // is kept. Testing it here also spares the registrar lookup for zones that could not win.
    if (!inside || zone.size() <= bestLen) continue;
    // Delegation is judged by what the registrar publishes at the zone's own name, not by NS
    // recordsets inside the zone. Creating a zone is therefore not enough to have it served.
    const std::vector<std::string> ns = RegistrarRecords(w, zone, "NS");
    const bool delegated = std::any_of(ns.begin(), ns.end(), [](const std::string& n) {
      // The platform's names are kept with a trailing dot, so one is put back after CanonicalName
      // strips them. "NS1.Vesk-Sim.test" and "ns1.vesk-sim.test." both match, and one matching
      // server is enough.
      return std::find(kPlatformNameservers.begin(), kPlatformNameservers.end(), CanonicalName(n) + ".") !=
             kPlatformNameservers.end();
    });
    if (!delegated) continue;
    best = z;
    bestLen = zone.size();
  }
  return best;
}

}  // namespace

std::string CanonicalName(std::string_view name) {
  // Only the view shrinks here; the copy is made by Lower. Several trailing dots all go, so
  // "Example.TEST.." becomes "example.test" and "." becomes empty, which servingZone skips as a
  // zone name.
  std::string_view bare = name;
  while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  return vesktext::Lower(bare);
}

namespace {

// A flag that is absent or not a boolean reads as false, so resolver and nameservers count as up
// until the control interface says otherwise.
bool resolverFlag(World& w, std::string_view key) {
  const Object state = ControlSetting(w, coll::kPublicDnsResolver, "state");
  const Value* v = state.find(key);
  return v && v->isBool() && v->asBool();
}

}  // namespace

bool ResolverUp(World& w) { return !resolverFlag(w, "down"); }

bool NameserversUp(World& w) { return !resolverFlag(w, "nameservers_down"); }

std::vector<std::string> RegistrarRecords(World& w, const std::string& name, const std::string& type) {
  std::vector<std::string> out;
  // The key is canonicalised as publishRecords and unpublishRecords do it. All three must agree,
  // or a name published in capitals could not be found again.
  const Object published = ControlSetting(w, coll::kPublicDns, CanonicalName(name));
  const Value* records = published.find("records");
  const Value* values = records ? records->get(type) : nullptr;
  if (!values || !values->isArray()) return out;
  for (const Value& v : values->asArray()) {
    if (v.isString()) out.push_back(v.asString());
  }
  return out;
}

std::optional<std::vector<std::string>> ResolvePublic(World& w, Clock::time_point now, const std::string& name,
                                                      const std::string& type) {
  if (!ResolverUp(w)) return std::nullopt;
  const std::string wanted = CanonicalName(name);
  // Registrar values come first and stay even when a platform zone serves the name. Zone values
  // are appended without removing duplicates, so a value present in both places appears twice.
  std::vector<std::string> out = RegistrarRecords(w, wanted, type);
  if (Resource* zone = servingZone(w, now, wanted)) {
    // The list covers the whole project that owns the zone, so the zone_id test below has to drop
    // the recordsets of its other zones.
    for (Resource* rs : w.collection(coll::kRecordsets).list(zone->project, now)) {
      if (rs->body.find("zone_id") == nullptr || rs->body.find("zone_id")->asString() != zone->id) continue;
      const Value* rsName = rs->body.find("name");
      const Value* rsType = rs->body.find("type");
      if (!rsName || !rsName->isString() || CanonicalName(rsName->asString()) != wanted) continue;
      // Unlike the name, the type is compared exactly, case included.
      if (!rsType || !rsType->isString() || rsType->asString() != type) continue;
      const Value* records = rs->body.find("records");
      if (!records || !records->isArray()) continue;
      for (const Value& v : records->asArray()) {
        if (v.isString()) out.push_back(v.asString());
      }
    }
  }
  return out;
}

std::string TxtText(std::string_view value) {
  std::string out;
  // `quoted` tracks whether the scan is inside a string, and `any` whether a quote was seen at
  // all. The value "v=1; " "k=2" gives v=1; k=2, because the space between the two strings lies
  // outside both and is dropped.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char ch = value[i];
    if (ch == '"') {
      quoted = !quoted;
      any = true;
    } else if (quoted && ch == '\\' && i + 1 < value.size()) {
      // Taking the next character here keeps an escaped quote from ending the string. A backslash
      // that is the last character has nothing to escape and is kept by the next branch.
      out += value[++i];
    } else if (quoted) {
      out += ch;
    }
  }
  // `any` tells a quoted empty string, which yields empty text, from an unquoted value, which is
  // returned unchanged.
  return any ? out : std::string(value);
}

namespace {

// ---- routes ----

// PUT /_sim/public-dns/{name} {"TXT": [...], "NS": [...], ...}: what registrars publish there.
void publishRecords(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  // The records are gathered and checked in full before anything is stored, so one bad type leaves
  // the name as it was. Nothing is carried over from what the name held before.
  Object records;
  for (const auto& [type, values] : *body) {
    if (!values.isArray()) return ControlError(c, 400, type + " must be an array of record values");
    for (const Value& v : values.asArray()) {
      if (!v.isString()) return ControlError(c, 400, type + " must hold texts");
    }
    records.set(type, values);
  }
  const std::string name = CanonicalName(c.param("name"));
  // The name is stored inside the body as well because listPublished returns the bodies alone. The
  // records are copied here and only moved into the answer afterwards.
  PutControlSetting(c.world, coll::kPublicDns, Object{{"name", name}, {"records", records}}, name);
  c.json(200, Object{{"name", name}, {"records", std::move(records)}});
}

void unpublishRecords(Call& c) {
  if (!c.world.collection(coll::kPublicDns).erase(CanonicalName(c.param("name")))) {
    return ControlError(c, 404, "nothing published at " + c.param("name"));
  }
  c.res.empty(204);
}

void listPublished(Call& c) {
  Array all;
  for (Resource* res : c.world.collection(coll::kPublicDns).list("", c.now)) all.push_back(res->body);
  c.json(200, Object{{"names", std::move(all)}, {"resolver_up", ResolverUp(c.world)}});
}

// PUT /_sim/resolver {"down": true, "nameservers_down": true}: no resolver answers, or the
// platform's nameservers do not, until set back.
void setResolver(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  // Starting from the current state lets a request with only "down" keep "nameservers_down" as it
  // was. Changes go to this local copy, so a bad key after a good one stores nothing.
  Object state = ControlSetting(c.world, coll::kPublicDnsResolver, "state");
  for (const auto& [k, v] : *body) {
    if ((k != "down" && k != "nameservers_down") || !v.isBool()) {
      return ControlError(c, 400, "unknown or mistyped resolver setting \"" + k + "\"");
    }
    state.set(k, v);
  }
  PutControlSetting(c.world, coll::kPublicDnsResolver, state, "state");
  c.json(200, state);
}

}  // namespace

void RegisterPublicDns(Router& r) {
  r.control("PUT", "/public-dns/{name}", publishRecords);
  r.control("DELETE", "/public-dns/{name}", unpublishRecords);
  r.control("GET", "/public-dns", listPublished);
  r.control("PUT", "/resolver", setResolver);
}

}  // namespace vesksim
