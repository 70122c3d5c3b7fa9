// Recordsets inside a tenant zone: names qualified against the zone, values checked by
// type, one recordset per name and type, CNAME alone at its name, apex SOA and NS kept
// by the platform.
#include <algorithm>

#include "sim/routes/dns_rules.hpp"

namespace vesksim {

namespace {

// Upper end of the range given to the ttl check on create and on update; the lower end there is 1.
constexpr int64_t kMaxTTL = 2147483647;

// A missing member, or one that is not a boolean, reads as not managed. createZone sets the flag
// on the apex SOA and NS recordsets, and update and delete refuse a recordset that carries it.
bool managed(const Resource& rs) {
  const Value* m = rs.body.find("managed");
  return m && m->isBool() && m->asBool();
}

// The recordset of the zone, or 404.
Resource* findRecordset(Call& c, const Resource& zone, const std::string& id) {
  Resource* rs = c.world.collection(coll::kRecordsets).get(id, c.now);
  // The id is looked up in the collection shared by all zones, so project and zone have to match
  // as well. A recordset of another zone gets the same 404 as an id that does not exist.
  if (!rs || rs->project != c.caller.projectID || ZoneText(*rs, "zone_id") != zone.id) {
    c.detail(404, "recordset " + id + " not found in zone " + zone.id);
    return nullptr;
  }
  return rs;
}

// The values checked for the type; problems are added to the checks under "records".
std::vector<std::string> checkValues(FieldChecks& chk, const std::string& type, const std::vector<std::string>& given,
                                     const std::string& origin) {
  // Refused values are left out of the result and noted in chk, so a caller must get past
  // chk.refuse before it stores what comes back.
  std::vector<std::string> out;
  if (given.empty()) chk.add("records", "records must hold at least one value", "value_error");
  // Counts the values as given, before duplicates fall away, so two spellings of one target are
  // refused too.
  if (type == "CNAME" && given.size() > 1) chk.add("records", "a CNAME holds exactly one value", "value_error");
  for (const std::string& v : given) {
    std::string why;
    if (auto ok = CheckRecordValue(type, v, origin, &why)) {
      // Duplicates are found after qualifying: for an NS recordset with origin example.com., "ns1"
      // and "ns1.example.com." both become "ns1.example.com." and are kept once.
      if (std::find(out.begin(), out.end(), *ok) == out.end()) out.push_back(*ok);
    } else {
      chk.add("records", why, "value_error");
    }
  }
  return out;
}

void createRecordset(Call& c, Resource& zone) {
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks chk(*body);
  const auto givenName = chk.text("name", true);
  const auto givenType = chk.text("type", true);
  const auto records = chk.texts("records", true);
  const auto ttl = chk.integer("ttl", false, 1, kMaxTTL);
  const std::string description = chk.text("description", false).value_or("");
  const std::string origin = ZoneText(zone, "name");
  std::string name, type;
  if (givenName) {
    name = QualifyName(*givenName, origin);
    if (name.empty()) chk.add("name", *givenName + " is not a record name", "value_error");
    else if (!InZone(name, origin)) chk.add("name", "name " + name + " is not in zone " + origin, "value_error");
  }
  if (givenType) {
    type = *givenType;
    // CheckRecordValue compares against upper-case type names, so "mx" becomes "MX" first. The
    // lambda takes unsigned char because toupper is undefined for negative char values.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::toupper(ch); });
  }
  std::vector<std::string> values;
  if (givenType && records) values = checkValues(chk, type, *records, origin);
  // Field problems are gathered up to here and answered together. The conflict search below relies
  // on a qualified name and a supported type.
  if (chk.refuse(c)) return;
  for (Resource* rs : c.world.collection(coll::kRecordsets).with("name", name, c.now)) {
    if (rs->project != zone.project || ZoneText(*rs, "zone_id") != zone.id) continue;
    const std::string have = ZoneText(*rs, "type");
    if (have == type) return c.detail(409, "recordset " + name + " " + type + " already exists (" + rs->id + ")");
    // Equal types have returned already, so the types differ here and a CNAME on either side is a
    // clash. A CNAME at the apex ends here as well, because the managed SOA and NS sit at that
    // name.
    if (have == "CNAME" || type == "CNAME") {
      return c.detail(409, "a CNAME cannot coexist with other records at " + name + " (" + have + " " + rs->id + ")");
    }
  }
  c.json(202, AddRecordset(c.world, zone, name, type, std::move(values), ttl, description, c.wall).body);
}

void updateRecordset(Call& c, Resource& zone, Resource& rs) {
  if (managed(rs)) return c.detail(403, "the zone's SOA and apex NS records are managed by the platform");
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks chk(*body);
  const auto records = chk.texts("records", false);
  const auto ttl = chk.integer("ttl", false, 1, kMaxTTL);
  std::optional<std::vector<std::string>> values;
  // The type comes from the stored recordset; name and type in the body are not read, so a change
  // cannot move a recordset or turn it into another type.
  if (records) values = checkValues(chk, ZoneText(rs, "type"), *records, ZoneText(zone, "name"));
  // Looks at the members present rather than the parsed values, so a records member that fails its
  // own check is not also reported as nothing to change.
  if (!body->contains("records") && !body->contains("ttl")) {
    chk.add("records", "nothing to change: give records and/or ttl", "value_error");
  }
  if (chk.refuse(c)) return;
  UpdateRecordset(c.world, zone, rs, values, ttl, c.wall);
  c.json(202, rs.body);
}

// ---- routes ----

void listRecordsets(Call& c) {
  Resource* zone = FindOwned(c, *c.router.kind(coll::kZones), c.param("zone"));
  if (!zone) return;
  AnswerPage(c, *c.router.kind(coll::kRecordsets), ZoneRecordsets(c.world, c.now, *zone), false, false);
}

void postRecordset(Call& c) {
  if (Resource* zone = FindOwned(c, *c.router.kind(coll::kZones), c.param("zone"))) createRecordset(c, *zone);
}

void showRecordset(Call& c) {
  Resource* zone = FindOwned(c, *c.router.kind(coll::kZones), c.param("zone"));
  if (Resource* rs = zone ? findRecordset(c, *zone, c.param("id")) : nullptr) c.json(200, rs->body);
}

void patchRecordset(Call& c) {
  Resource* zone = FindOwned(c, *c.router.kind(coll::kZones), c.param("zone"));
  if (Resource* rs = zone ? findRecordset(c, *zone, c.param("id")) : nullptr) updateRecordset(c, *zone, *rs);
}

void deleteRecordset(Call& c) {
  Resource* zone = FindOwned(c, *c.router.kind(coll::kZones), c.param("zone"));
  Resource* rs = zone ? findRecordset(c, *zone, c.param("id")) : nullptr;
  if (!rs) return;
  if (managed(*rs)) return c.detail(403, "the zone's SOA and apex NS records are managed by the platform");
  c.world.collection(coll::kRecordsets).erase(rs->id);
  // Taking a recordset away changes the zone's contents just as adding one does, so the serial has
  // to move here too.
  ZoneChanged(c.world, *zone, c.wall);
  c.res.empty(204);
}

}  // namespace

void RegisterDnsRecord(Router& r) {
  r.addKind({.singular = "recordset",
             .plural = "recordsets",
             .collection = coll::kRecordsets,
             .buildState = "PENDING",
             .readyState = "ACTIVE"});
  // The names in braces are the keys the handlers pass to c.param, so "zone" and "id" must stay
  // the same on both sides.
  r.api("GET", "/v1/dns/zones/{zone}/recordsets", listRecordsets);
  r.api("POST", "/v1/dns/zones/{zone}/recordsets", postRecordset);
  r.api("GET", "/v1/dns/zones/{zone}/recordsets/{id}", showRecordset);
  r.api("PATCH", "/v1/dns/zones/{zone}/recordsets/{id}", patchRecordset);
  r.api("DELETE", "/v1/dns/zones/{zone}/recordsets/{id}", deleteRecordset);
}

}  // namespace vesksim
