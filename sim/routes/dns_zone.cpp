// Tenant DNS zones on the gateway: create (with the SOA and NS the platform manages),
// list, show, delete, the delegation check and the zone-file import with its plan.
#include <algorithm>
#include <map>

#include "sim/routes/dns_rules.hpp"
#include "sim/routes/dns_zonefile.hpp"
#include "sim/routes/public_dns.hpp"

namespace vesksim {

namespace {

// Names the platform itself resolves under; no tenant zone may sit inside them.
const char* const kPlatformZones[] = {"vesk.cloud.", "vesk-sim.test."};
// Used when a zone is created without a ttl, and by the import when the zone's body holds no
// number.
constexpr int64_t kDefaultTTL = 3600;
constexpr int64_t kMaxTTL = 2147483647;
// 4 shifted by 20 bits is 4194304 bytes, the 4 MiB named in the refusal.
constexpr std::size_t kMaxZoneFile = 4u << 20;

// Fills the members a request leaves out; with seq 3 and no name the zone is called
// "zone3.example.". It does not qualify the name, so createZone sets the checked one afterwards.
Object makeZone(const Call*, const std::string&, const Object& req, std::size_t seq, Wall at) {
  return Object{{"name", TextOr(req, "name", "zone" + std::to_string(seq) + ".example.")},
                {"email", TextOr(req, "email", "hostmaster@vesk-sim.test")},
                {"description", req.find("description") ? *req.find("description") : Value()},
                {"ttl", NumberOr(req, "ttl", kDefaultTTL)},
                {"serial", 1},
                {"pool", "default"},
                {"nameservers", Array(kPlatformNameservers.begin(), kPlatformNameservers.end())},
                {"created_at", RFC3339(at)},
                {"updated_at", Value()}};
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

Array array(const std::vector<std::string>& v) { return Array(v.begin(), v.end()); }

void createZone(Call& c, const ResourceKind& kind) {
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks chk(*body);
  const auto name = chk.text("name", true);
  // The results of these three checks are dropped on purpose: they put problems into chk, and
  // makeZone later reads the values from the body.
  chk.text("email", false);
  chk.text("description", false);
  chk.integer("ttl", false, 1, kMaxTTL);
  std::string zone;
  if (name) {
    // With no origin a name is made absolute as it stands: "Example.com" becomes "example.com.".
    // An "@" yields the empty origin and is refused below.
    zone = QualifyName(*name, "");
    // Two dots are the least for a name below a top-level one: "example.com." has two, "com." has
    // one. Wildcards and underscores pass QualifyName because record names may hold them, so they
    // are ruled out here.
    if (zone.empty() || std::count(zone.begin(), zone.end(), '.') < 2 || zone.find_first_of("*_") != std::string::npos) {
      chk.add("name", *name + " is not a zone name", "value_error");
    }
  }
  if (chk.refuse(c)) return;
  for (const char* own : kPlatformZones) {
    // InZone also matches the platform name itself, so the names in the list are refused along
    // with everything below them.
    if (InZone(zone, own)) {
      return c.detail(403, "zone " + zone + " is inside the platform's own namespace (" + own +
                               "): the platform's API, console and identity issuer resolve there");
    }
  }
  // The lookup is not narrowed to the caller's project, so a zone name can be held once across all
  // projects.
  if (!c.world.collection(coll::kZones).with("name", zone, c.now).empty()) {
    return c.detail(409, "zone " + zone + " already exists");
  }
  Object made = makeZone(&c, "", *body, c.world.collection(coll::kZones).size() + 1, c.wall);
  // Stores the qualified form in place of the caller's spelling; the lookup above and the InZone
  // tests compare exact text.
  made.set("name", zone);
  Resource& z = CreateSettling(c.world, kind, c.caller.projectID, std::move(made));
  const std::string email = ZoneText(z, "email");
  std::string rname = email;
  // An SOA writes the contact mailbox as a name, with a dot for the at sign:
  // hostmaster@vesk-sim.test becomes hostmaster.vesk-sim.test, and the closing dot is added in the
  // value.
  std::replace(rname.begin(), rname.end(), '@', '.');
  // The apex records the platform keeps: the SOA and the NS set naming its nameservers.
  for (Resource* rs : {&AddRecordset(c.world, z, zone, "SOA",
                                     {kPlatformNameservers[0] + " " + rname + ". 1 3600 600 86400 3600"},
                                     std::nullopt, "", c.wall),
                       &AddRecordset(c.world, z, zone, "NS", kPlatformNameservers, std::nullopt, "", c.wall)}) {
    // The pointer to the SOA is held while the NS recordset is inserted, so the collection must
    // keep stored resources in place as it grows.
    rs->body.set("managed", true);
  }
  // The two AddRecordset calls each moved the serial, from 1 to 3. It goes back to 1 to agree with
  // the serial written in the SOA value.
  z.body.set("serial", 1);
  c.json(202, z.body);
}

void delegation(Call& c, const Resource& zone) {
  const std::string name = ZoneText(zone, "name");
  // Answered before any lookup, so an outage is not reported as a zone with nothing published.
  if (!ResolverUp(c.world)) return c.detail(503, "no resolver answered for the NS records of " + name + "; retry shortly");
  std::vector<std::string> found;
  // Brought to the dotted form of the platform's list, since the comparisons below are on exact
  // text.
  for (const std::string& ns : RegistrarRecords(c.world, name, "NS")) found.push_back(CanonicalName(ns) + ".");
  // live and missing together make up the platform's list; extra holds published servers outside
  // it. An extra server is reported but does not change the status.
  std::vector<std::string> live, missing, extra;
  for (const std::string& ns : kPlatformNameservers) {
    (std::find(found.begin(), found.end(), ns) != found.end() ? live : missing).push_back(ns);
  }
  for (const std::string& ns : found) {
    if (std::find(kPlatformNameservers.begin(), kPlatformNameservers.end(), ns) == kPlatformNameservers.end()) {
      extra.push_back(ns);
    }
  }
  std::string status, detail;
  // The order of the cases matters. Nothing found and nothing of ours found come first, then the
  // platform's own outage, and after that complete or partial. With n1 and n2 expected and n1
  // found, missing holds n2 and the status is "partial".
  if (found.empty()) {
    status = "absent";
    detail = "nothing is published for " + name + " yet: set its NS records at your registrar to " +
             join(kPlatformNameservers);
  } else if (live.empty()) {
    status = "elsewhere";
    detail = name + " resolves, but not to the platform's nameservers: point its NS records at " +
             join(kPlatformNameservers);
  } else if (!NameserversUp(c.world)) {
    status = "unreachable";
    detail = "the delegation exists but the platform's nameservers do not answer for " + name +
             "; this is the platform's side to fix";
  } else if (missing.empty()) {
    status = "delegated";
    detail = "every nameserver of the zone is live for " + name;
  } else {
    status = "partial";
    detail = "some of the zone's nameservers are live for " + name + "; add " + join(missing) + " at your registrar";
  }
  c.json(200, Object{{"zone_id", zone.id},
                     {"name", name},
                     {"status", status},
                     {"expected", array(kPlatformNameservers)},
                     {"found", array(found)},
                     {"missing", array(missing)},
                     {"extra", array(extra)},
                     {"detail", detail}});
}

// ---- import ----

// The recordset a group of file lines makes: one name and type.
struct Group {
  // Line of the first record in the group; plan entries and clash messages point to it.
  int line = 0;
  std::string name, type;
  // Taken from the group's first record. Later lines of the same name and type add values but
  // leave it as it is.
  int64_t ttl = 0;
  std::vector<std::string> values;
  std::string ignored;  // why the platform keeps it for itself
};

Object errorEntry(const ZoneFileError& e) { return Object{{"line", e.line}, {"text", e.text}, {"error", e.error}}; }

// The largest unsigned 32-bit number, the range of an SOA serial, so it needs a 64-bit type here.
constexpr int64_t kMaxSerial = 4294967295;

// Whether an SOA value has its seven fields: two names, the serial and four times.
bool readableSOA(const std::string& value, const std::string& origin) {
  std::vector<std::string> f;
  for (std::size_t i = 0; i < value.size();) {
    // Without another space, find gives npos and min turns it into the end of the text. Runs of
    // spaces produce no field because end equals i there.
    const std::size_t end = std::min(value.find(' ', i), value.size());
    if (end > i) f.push_back(value.substr(i, end - i));
    i = end + 1;
  }
  if (f.size() != 7 || QualifyName(f[0], origin).empty() || QualifyName(f[1], origin).empty()) return false;
  const std::string& serial = f[2];
  // Length and digits are tested before std::stoll, which would throw on text without digits. Ten
  // digits fit its type, so 4294967296 is read and then refused as too large.
  if (serial.empty() || serial.size() > 10 || serial.find_first_not_of("0123456789") != std::string::npos ||
      std::stoll(serial) > kMaxSerial) {
    return false;
  }
  return std::all_of(f.begin() + 3, f.end(), [](const std::string& t) { return ParseTTL(t) >= 0; });
}

// Types a name holds one value of.
bool singleton(const std::string& type) { return type == "CNAME" || type == "SOA"; }

// The file's records grouped into recordsets, in the order first met; lines refused by
// the zone's rules join the file's own errors.
std::vector<Group> groupRecords(const ZoneFile& file, const std::string& zone, std::vector<ZoneFileError>& errors,
                                const std::map<int, std::string>& lineText) {
  std::vector<Group> groups;
  auto refuse = [&](int line, std::string why) {
    errors.push_back({line, lineText.count(line) ? lineText.at(line) : "", std::move(why)});
  };
  for (const ZoneFileRecord& r : file.records) {
    // The parsed name must already be in stored form, which QualifyName returns unchanged. An
    // invalid name comes back empty and so differs.
    if (QualifyName(r.name, "") != r.name) {
      refuse(r.line, r.name + " is not a domain name");
      continue;
    }
    if (!InZone(r.name, zone)) {
      refuse(r.line, r.name + " is outside zone " + zone);
      continue;
    }
    std::string ignored;
    // SOA and apex NS records keep this raw value: they appear in the plan as ignored and are not
    // written. The remaining records get the checked form below.
    std::optional<std::string> value = r.value;
    if (r.type == "SOA") {
      if (r.name != zone) {
        refuse(r.line, "an SOA record belongs at the zone's apex " + zone + ", not at " + r.name);
        continue;
      }
      if (!readableSOA(r.value, r.origin)) {
        refuse(r.line, "an SOA value is \"<primary> <contact> <serial> <refresh> <retry> <expire> <minimum>\", not " +
                           r.value);
        continue;
      }
      ignored = "the zone's SOA record is managed by the platform";
    } else if (r.type == "NS" && r.name == zone) {
      ignored = "the apex NS records are managed by the platform";
    } else {
      std::string why;
      // Uses the origin belonging to the record rather than the zone name, since $ORIGIN can
      // change it within a zone file.
      value = CheckRecordValue(r.type, r.value, r.origin, &why);
      if (!value) {
        refuse(r.line, why);
        continue;
      }
    }
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.name == r.name && g.type == r.type; });
    if (it == groups.end()) {
      groups.push_back({r.line, r.name, r.type, r.ttl, {}, ignored});
      // Fetched again because push_back may move the vector's contents and leave the old iterator
      // invalid.
      it = groups.end() - 1;
    }
    // Comes before the singleton test, so a CNAME line repeated with the same target passes
    // quietly, while a second target for that name is refused on its own line.
    if (std::find(it->values.begin(), it->values.end(), *value) != it->values.end()) continue;
    if (singleton(r.type) && !it->values.empty()) {
      refuse(r.line, r.name + " holds one " + r.type + " record, given on line " + std::to_string(it->line));
      continue;
    }
    it->values.push_back(*value);
  }
  return groups;
}

// A CNAME is the only record at its name, in the file and beside what the zone holds:
// the group that breaks the rule is refused with the record it would sit beside.
std::vector<Group> cnamesAlone(std::vector<Group> groups, const std::vector<Resource*>& existing,
                               std::vector<ZoneFileError>& errors, const std::map<int, std::string>& lineText) {
  std::vector<Group> kept;
  // Equal types do not clash here: a CNAME in the file beside a stored CNAME of the same name is a
  // matter for on_conflict.
  auto clash = [](const std::string& a, const std::string& b) { return a != b && (a == "CNAME" || b == "CNAME"); };
  for (Group& g : groups) {
    std::string beside;
    for (const Group& k : kept) {
      if (k.name == g.name && clash(k.type, g.type)) {
        beside = k.type + " on line " + std::to_string(k.line);
        break;
      }
    }
    // Stored recordsets are compared whatever on_conflict says: replace swaps a recordset of the
    // same type and does not remove one of another type.
    for (const Resource* rs : existing) {
      if (!beside.empty()) break;
      if (ZoneText(*rs, "name") == g.name && clash(ZoneText(*rs, "type"), g.type)) {
        beside = ZoneText(*rs, "type") + " " + rs->id;
      }
    }
    if (beside.empty()) {
      kept.push_back(std::move(g));
      continue;
    }
    errors.push_back({g.line, lineText.count(g.line) ? lineText.at(g.line) : "",
                      "a CNAME cannot coexist with other records at " + g.name + " (" + beside + ")"});
  }
  return kept;
}

void importZone(Call& c, Resource& zone) {
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks chk(*body);
  const auto text = chk.text("zonefile", true);
  // Without dry_run the call is a preview; writing takes an explicit false.
  const bool dryRun = chk.boolean("dry_run", false).value_or(true);
  const std::string mode = chk.text("on_conflict", false).value_or("skip");
  if (mode != "skip" && mode != "replace") chk.add("on_conflict", "on_conflict must be skip or replace", "value_error");
  if (text && text->size() > kMaxZoneFile) chk.add("zonefile", "a zone file holds at most 4 MiB", "value_error");
  if (chk.refuse(c)) return;

  const std::string name = ZoneText(zone, "name");
  const int64_t zoneTTL = static_cast<int64_t>(NumberOr(zone.body, "ttl", kDefaultTTL));
  const ZoneFile file = ParseZoneFile(*text, name, zoneTTL);
  std::map<int, std::string> lineText;
  {
    int n = 0;
    std::size_t pos = 0;
    while (pos <= text->size()) {
      const std::size_t end = std::min(text->find('\n', pos), text->size());
      lineText[++n] = text->substr(pos, std::min<std::size_t>(end - pos, 200));
      pos = end + 1;
    }
  }
  std::vector<ZoneFileError> errors = file.errors;
  const std::vector<Resource*> existing = ZoneRecordsets(c.world, c.now, zone);
  // groupRecords runs first as an argument and adds its refusals to errors, then cnamesAlone adds
  // its own to the same list.
  const std::vector<Group> groups = cnamesAlone(groupRecords(file, name, errors, lineText), existing, errors, lineText);
  // Parser errors and rule errors are merged by line; the stable sort keeps their order within a
  // line.
  std::stable_sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.line < b.line; });

  // Seeded with each action so the summary shows a zero for those that did not occur.
  std::map<std::string, int64_t> counts{{"create", 0}, {"replace", 0}, {"skip", 0}, {"identical", 0}, {"ignored", 0}};
  Array plan;
  // Holds pointers into groups, which is const and stays unchanged until the writes are done.
  std::vector<std::pair<const Group*, Resource*>> writes;
  for (const Group& g : groups) {
    Resource* have = nullptr;
    for (Resource* rs : existing) {
      if (ZoneText(*rs, "name") == g.name && ZoneText(*rs, "type") == g.type) have = rs;
    }
    std::string action;
    Object entry{{"line", g.line}, {"name", g.name}, {"type", g.type}, {"ttl", g.ttl}, {"records", array(g.values)}};
    if (!g.ignored.empty()) {
      action = "ignored";
      entry.set("reason", g.ignored);
    } else if (!have) {
      action = "create";
      writes.push_back({&g, nullptr});
    } else {
      const Value* ttl = have->body.find("ttl");
      // A recordset without its own ttl counts with the zone's. If it stores null, the zone has
      // 3600 and the file gives 3600, the TTLs are equal and the same values make it "identical".
      const int64_t haveTTL = ttl && ttl->isNumber() ? static_cast<int64_t>(ttl->asNumber()) : zoneTTL;
      entry.set("existing", Object{{"id", have->id}, {"records", *have->body.find("records")}, {"ttl", haveTTL}});
      // Values and TTL must both agree. A difference in the TTL alone leads to replace or skip.
      if (ComparableValues(g.type, array(g.values)) == ComparableValues(g.type, *have->body.find("records")) &&
          haveTTL == g.ttl) {
        action = "identical";
      } else if (mode == "replace") {
        action = "replace";
        writes.push_back({&g, have});
      } else {
        action = "skip";
      }
    }
    entry.set("action", action);
    ++counts[action];
    plan.push_back(std::move(entry));
  }
  Array errorList;
  for (const ZoneFileError& e : errors) errorList.push_back(errorEntry(e));

  if (!dryRun) {
    // A commit is all or nothing: one bad line stops it before the first write. A dry run passes
    // over this and returns the same errors with a 200.
    if (!errors.empty()) {
      return c.detail(422, "the zone file has " + std::to_string(errors.size()) +
                               " line(s) that could not be read; nothing was written — preview it without committing "
                               "to see them");
    }
    for (auto& [g, have] : writes) {
      // A replace keeps the recordset's id and description and changes its values and TTL. Either
      // call moves the zone's serial.
      if (have) UpdateRecordset(c.world, zone, *have, g->values, g->ttl, c.wall);
      else AddRecordset(c.world, zone, g->name, g->type, g->values, g->ttl, "", c.wall);
    }
  }
  Object summary;
  for (const auto& [k, v] : counts) summary.set(k, v);
  summary.set("errors", static_cast<int64_t>(errors.size()));
  // The plan was built before the writes, so after a commit "existing" still shows what the zone
  // held earlier.
  c.json(200, Object{{"zone", Object{{"id", zone.id}, {"name", name}}},
                     {"dry_run", dryRun},
                     {"on_conflict", mode},
                     {"committed", !dryRun},
                     {"summary", std::move(summary)},
                     {"plan", std::move(plan)},
                     {"errors", std::move(errorList)}});
}

// ---- routes ----

void listZones(Call& c) {
  AnswerPage(c, *c.router.kind(coll::kZones), c.world.collection(coll::kZones).list(c.caller.projectID, c.now), false,
             false);
}

void postZone(Call& c) { createZone(c, *c.router.kind(coll::kZones)); }

void showZone(Call& c) {
  if (Resource* z = FindOwned(c, *c.router.kind(coll::kZones), c.param("id"))) c.json(200, z->body);
}

void deleteZone(Call& c) {
  Resource* z = FindOwned(c, *c.router.kind(coll::kZones), c.param("id"));
  if (!z) return;
  // Every record goes with its zone.
  for (Resource* rs : ZoneRecordsets(c.world, c.now, *z)) c.world.collection(coll::kRecordsets).erase(rs->id);
  // Goes last, because gathering the recordsets reads the id and project from z.
  c.world.collection(coll::kZones).erase(z->id);
  c.res.empty(204);
}

void showDelegation(Call& c) {
  if (Resource* z = FindOwned(c, *c.router.kind(coll::kZones), c.param("id"))) delegation(c, *z);
}

void postImport(Call& c) {
  if (Resource* z = FindOwned(c, *c.router.kind(coll::kZones), c.param("id"))) importZone(c, *z);
}

}  // namespace

void RegisterDnsZone(Router& r) {
  // Gives makeZone as the maker, the same function createZone calls, so the default members are
  // defined in one place.
  r.addKind({.singular = "zone",
             .plural = "zones",
             .collection = coll::kZones,
             .buildState = "PENDING",
             .readyState = "ACTIVE",
             .make = makeZone});
  // These handlers read the zone from the "id" parameter, unlike the recordset routes, where the
  // zone is "zone" and "id" is the recordset.
  r.api("GET", "/v1/dns/zones", listZones);
  r.api("POST", "/v1/dns/zones", postZone);
  r.api("GET", "/v1/dns/zones/{id}", showZone);
  r.api("DELETE", "/v1/dns/zones/{id}", deleteZone);
  r.api("GET", "/v1/dns/zones/{id}/delegation", showDelegation);
  r.api("POST", "/v1/dns/zones/{id}/import", postImport);
}

}  // namespace vesksim
