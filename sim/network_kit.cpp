// The networking service's shared forms: its request and error bodies, its filtered
// lists, the lookups of what a project may use, and update marks.
#include "sim/network_kit.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace vesksim {

namespace {

// Query names that steer paging, order or member selection. NeutronList takes every other name as
// a field filter, so a control missing from this set would be compared with the resources' members
// and usually empty the list.
const std::set<std::string, std::less<>> kListControls = {"limit", "marker", "fields", "sort_key", "sort_dir",
                                                          "page_reverse"};

// Whether a member's value reads as the filter's text.
bool filterMatches(const Value* v, const std::string& text) {
  // A resource without the member never matches, so a filter on a misspelled name gives an empty
  // list, not an error.
  if (!v) return false;
  if (v->isString()) return v->asString() == text;
  // Case is ignored for booleans, so "True" and "true" both match a true member. Strings are
  // compared exactly; null, arrays and objects match nothing.
  if (v->isBool()) return vesktext::Lower(text) == (v->asBool() ? "true" : "false");
  if (v->isNumber()) return veskjson::FormatDefault(*v) == text;
  return false;
}

}  // namespace

Resource* FirstSubnet(Call& c, const Resource& network) {
  for (Resource* s : c.world.collection(coll::kSubnets).list("", c.now)) {
    // A subnet that carries no ip_version counts as IPv4.
    if (TextOr(s->body, "network_id", "") == network.id && NumberOr(s->body, "ip_version", 4) == 4) return s;
  }
  return nullptr;
}

// ---- shared forms ----

bool RequireAttributes(Call& c, const Object& req, std::initializer_list<const char*> names) {
  // Stops at the first name missing, so the answer mentions one attribute even when several are
  // absent. Presence is all that is tested; checking the value is left to the caller.
  for (const char* name : names) {
    if (req.find(name)) continue;
    NeutronError(c, 400, "HTTPBadRequest",
                 std::string("Failed to parse request. Required attribute '") + name + "' not specified");
    return false;
  }
  return true;
}

// A description in members is kept, while the other members set here replace whatever was passed
// in. Both timestamps come from one string, so they are equal at creation, and the first Touch
// takes revision_number from 1 to 2.
Object Owned(const std::string& project, Object members, Wall at) {
  const std::string now = RFC3339(at);
  if (!members.find("description")) members.set("description", "");
  members.set("project_id", project);
  members.set("tenant_id", project);
  members.set("tags", Array{});
  members.set("created_at", now);
  members.set("updated_at", now);
  members.set("revision_number", 1);
  return members;
}

// The path goes in without a leading slash because openstack() puts "/v1/openstack/" before it:
// "network/v2.0/routers" becomes "/v1/openstack/network/v2.0/routers", with "/{id}" added for
// single resources.
void NeutronRoutes(Router& r, const std::string& path, const NeutronHandlers& h) {
  if (h.list) r.openstack("GET", path, h.list);
  if (h.create) r.openstack("POST", path, h.create);
  if (h.get) r.openstack("GET", path + "/{id}", h.get);
  if (h.update) r.openstack("PUT", path + "/{id}", h.update);
  if (h.remove) r.openstack("DELETE", path + "/{id}", h.remove);
}

void NeutronError(Call& c, int status, const std::string& type, const std::string& message) {
  c.json(status, Object{{"NeutronError", Object{{"type", type}, {"message", message}, {"detail", ""}}},
                        {"detail", message}});
}

void BadRequest(Call& c, const std::string& resource, const std::string& why) {
  NeutronError(c, 400, "BadRequest", "Bad " + resource + " request: " + why);
}

std::optional<Object> NeutronBody(Call& c, const std::string& key, const std::vector<std::string>& allowed) {
  auto body = c.bodyObject();
  // bodyObject has already answered 422 here, so a second answer must not be written.
  if (!body) return std::nullopt;
  const Value* inner = body->find(key);
  if (!inner || !inner->isObject()) {
    NeutronError(c, 400, "HTTPBadRequest", "Unable to find '" + key + "' in request body");
    return std::nullopt;
  }
  std::string unknown;
  for (const auto& [k, v] : inner->asObject()) {
    if (std::find(allowed.begin(), allowed.end(), k) != allowed.end()) continue;
    // Collects all unknown names so that one 400 lists them together: foo and then bar give
    // "'foo', 'bar'".
    unknown += (unknown.empty() ? "'" : ", '") + k + "'";
  }
  if (!unknown.empty()) {
    NeutronError(c, 400, "HTTPBadRequest", "Unrecognized attribute(s) " + unknown);
    return std::nullopt;
  }
  // Returns a copy, since inner points into body, which ends with this call.
  return inner->asObject();
}

void NeutronList(Call& c, const ResourceKind& k, const std::vector<Resource*>& all) {
  // Values are grouped by name: any value of one name may match, but every name has to.
  // "status=ACTIVE&status=DOWN&name=a" keeps resources named a that are in either status.
  std::map<std::string, std::vector<std::string>> filters;
  for (const auto& [name, value] : c.req.queryPairs()) {
    if (!kListControls.count(name)) filters[name].push_back(value);
  }
  std::vector<Resource*> kept;
  for (Resource* r : all) {
    bool ok = true;
    for (const auto& [name, values] : filters) {
      const Value* v = r->body.find(name);
      ok = std::any_of(values.begin(), values.end(), [&](const std::string& t) { return filterMatches(v, t); });
      if (!ok) break;
    }
    if (ok) kept.push_back(r);
  }
  const PageRules rules{.badLimit = "Bad limit request: Limit must be an integer 0 or greater and not '{limit}'.",
                        .badMarker = "Marker {marker} could not be found."};
  bool more = false;
  // Paging runs on the filtered list, so a limit counts matching resources only.
  auto page = PageOf(c, kept, c.world.collection(k.collection), rules, &more);
  if (page) AnswerPage(c, k, *page, more, false);
}

std::vector<Resource*> InScope(Call& c, const std::string& collection, bool shared) {
  // Has to precede the listing, or the first networking request after a reset would miss the
  // operator's networks.
  if (shared) EnsureExternalNetworks(c);
  std::vector<Resource*> out;
  for (Resource* r : c.world.collection(collection).list("", c.now)) {
    if (r->project == c.caller.projectID || (shared && r->project.empty())) out.push_back(r);
  }
  return out;
}

Resource* FindInScope(Call& c, const std::string& collection, const std::string& id, bool shared) {
  if (shared) EnsureExternalNetworks(c);
  Resource* r = c.world.collection(collection).get(id, c.now);
  if (!r) return nullptr;
  // A resource of another project gives nullptr just as an unknown id does, so the Find functions
  // below answer the same 404 for both.
  return r->project == c.caller.projectID || (shared && r->project.empty()) ? r : nullptr;
}

Resource* FindNetwork(Call& c, const std::string& id) {
  Resource* r = FindInScope(c, coll::kNetworks, id, true);
  if (!r) NeutronError(c, 404, "NetworkNotFound", "Network " + id + " could not be found.");
  return r;
}

Resource* FindSubnet(Call& c, const std::string& id) {
  Resource* r = FindInScope(c, coll::kSubnets, id, true);
  if (!r) NeutronError(c, 404, "SubnetNotFound", "Subnet " + id + " could not be found.");
  return r;
}

Resource* FindPort(Call& c, const std::string& id) {
  // Ports are looked up without the shared ones, so a port that belongs to no project is not
  // found, unlike a network or subnet.
  Resource* r = FindInScope(c, coll::kPorts, id, false);
  if (!r) NeutronError(c, 404, "PortNotFound", "Port " + id + " could not be found.");
  return r;
}

void Touch(Resource& r, Wall at) {
  r.body.set("updated_at", RFC3339(at));
  // A body without a revision_number counts as 0 and becomes 1.
  r.body.set("revision_number", NumberOr(r.body, "revision_number", 0) + 1);
}

std::optional<Array> SecurityGroupList(Call& c, const Value& v) {
  if (!v.isArray()) {
    NeutronError(c, 400, "InvalidInput",
                 "Invalid input for security_groups. Reason: '" + veskjson::FormatDefault(v) + "' is not a list.");
    return std::nullopt;
  }
  Array out;
  for (const Value& g : v.asArray()) {
    const std::string id = g.isString() ? g.asString() : veskjson::FormatDefault(g);
    // One bad entry rejects the whole list. An entry that is not a string gets the same 404 as an
    // unknown group, with its formatted value in place of the id.
    if (!g.isString() || !FindInScope(c, coll::kSecurityGroups, id, false)) {
      NeutronError(c, 404, "SecurityGroupNotFound", "Security group " + id + " does not exist");
      return std::nullopt;
    }
    // Keeps the first of each repeated id in request order: ["a", "b", "a"] becomes ["a", "b"]. An
    // empty list gives an empty array, which callers must tell apart from nullopt.
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  }
  return out;
}

}  // namespace vesksim
