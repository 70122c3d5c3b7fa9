// Edge exposures on the gateway: public hostnames derived from the name and the tenant,
// forwarding to an address the project owns, 'pending' until the edge syncs.
#include "sim/routes/edge.hpp"

#include <cctype>
#include <cmath>

#include "sim/address.hpp"
#include "sim/routes/public_dns.hpp"

namespace vesksim {

namespace {



// The tenant's slug: its name in lower case, anything but letters and digits a dash.
std::string tenantSlug(const World& w, const std::string& tenantID) {
  // An unknown tenant does not fail; it gets the slug "tenant".
  auto it = w.tenants.find(tenantID);
  std::string slug = it == w.tenants.end() ? "tenant" : it->second.name;
  // Replaces character by character, so the slug is as long as the name: "Acme Corp" becomes
  // "acme-corp". Runs of other characters are not merged into one dash.
  for (char& ch : slug) {
    ch = std::isalnum(static_cast<unsigned char>(ch)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(ch)))
                                                      : '-';
  }
  return slug;
}

bool isLabel(std::string_view s) {
  // 63 is the DNS limit for one label. Upper case is refused rather than converted, because the
  // name goes into the hostname as it was given.
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char ch : s) {
    if (!(std::islower(static_cast<unsigned char>(ch)) || std::isdigit(static_cast<unsigned char>(ch)) || ch == '-')) {
      return false;
    }
  }
  return true;
}

// The platform's own fabric: never a tenant's target.
bool inFabric(const std::string& ip) { return Contains(*ParseCidr("100.64.0.0/10"), ip); }

// A null pointer or a value that is not a string simply does not match, so callers can pass the
// result of find or get unchecked.
bool textIs(const Value* v, const std::string& want) { return v && v->isString() && v->asString() == want; }

// Whether the address is a floating or fixed IP of the project: its floating IPs, ports,
// instances and load balancer VIPs.
bool projectOwns(World& w, Clock::time_point now, const std::string& project, const std::string& ip) {
  for (Resource* f : w.collection(coll::kFloatingIPs).list(project, now)) {
    // Either side of a floating IP counts: the public address or the fixed address it maps to.
    if (textIs(f->body.find("floating_ip_address"), ip) || textIs(f->body.find("fixed_ip_address"), ip)) return true;
  }
  for (Resource* p : w.collection(coll::kPorts).list(project, now)) {
    const Value* fixed = p->body.find("fixed_ips");
    if (!fixed || !fixed->isArray()) continue;
    for (const Value& f : fixed->asArray()) {
      if (textIs(f.get("ip_address"), ip)) return true;
    }
  }
  for (Resource* s : w.collection(coll::kServers).list(project, now)) {
    // "addresses" maps each network name to an array of entries with an "addr"; anything of
    // another shape is skipped instead of failing the request.
    const Value* nets = s->body.find("addresses");
    if (!nets || !nets->isObject()) continue;
    for (const auto& [net, addrs] : nets->asObject()) {
      if (!addrs.isArray()) continue;
      for (const Value& a : addrs.asArray()) {
        if (textIs(a.get("addr"), ip)) return true;
      }
    }
  }
  for (Resource* lb : w.collection(coll::kLoadBalancers).list(project, now)) {
    if (textIs(lb->body.find("vip_address"), ip)) return true;
  }
  return false;
}

bool anyPending(World& w, Clock::time_point now, const std::string& project) {
  // Looks at one project only, so another project's pending rows do not affect the in_sync value
  // shown to this one.
  for (Resource* e : w.collection(coll::kExposures).list(project, now)) {
    if (StateOf(*e) == "pending") return true;
  }
  return false;
}

Value gatewayBlock(World& w, Clock::time_point now, const std::string& project) {
  return Object{{"vip", kEdgeVIP},
                {"wildcard", std::string("*.") + kEdgeWildcard},
                {"tls", "terminated at the edge; certificates from the platform's internal CA"},
                {"in_sync", !anyPending(w, now, project)},
                {"sync_interval_seconds", 30},
                {"internet_reachable", false}};
}

Object makeExposure(const Call* c, const std::string&, const Object& req, std::size_t seq, Wall at) {
  // The defaults here serve requests that did not pass validExposure; on the POST route name,
  // target_ip and target_port have already been checked. Without a Call there is no caller to take
  // a tenant from, hence the fixed slug. The hostname joins name and slug into one label: "web" of
  // tenant "acme" gives "web-acme.edge.vesk-sim.test".
  const std::string name = TextOr(req, "name", Numbered("exposure", seq));
  const std::string slug = c ? tenantSlug(c->world, c->caller.tenantID) : "sim-tenant";
  return Object{{"id", "exp-" + NewHexID().substr(0, 12)},
                {"name", name},
                {"hostname", name + "-" + slug + "." + kEdgeWildcard},
                {"target_ip", TextOr(req, "target_ip", "10.0.0.10")},
                {"target_port", NumberOr(req, "target_port", 443)},
                {"created_at", RFC3339(at)},
                {"updated_at", RFC3339(at)}};
}

// Checks the create body; answers 422 with every problem found and gives false.
bool validExposure(Call& c, const Object& body) {
  // Each field adds at most one error through its else-if chain, and the fields are checked
  // independently, so one answer covers all of them.
  std::vector<FieldError> errors;
  const Value* name = body.find("name");
  if (!name || !name->isString()) {
    errors.push_back({Array{"body", "name"}, "Field required", "missing"});
  } else if (!isLabel(name->asString())) {
    errors.push_back({Array{"body", "name"},
                      "name must be a DNS label: 1-63 lower-case letters, digits and dashes, not beginning or "
                      "ending with a dash",
                      "value_error"});
  } else if (name->asString().size() + 1 + tenantSlug(c.world, c.caller.tenantID).size() > 63) {
    // The added 1 is the joining dash. With a slug of 10 characters the name may have 52, since 52
    // + 1 + 10 = 63.
    errors.push_back({Array{"body", "name"}, "name is too long: {name}-{tenant-slug} must fit one DNS label of 63",
                      "value_error"});
  }
  const Value* ip = body.find("target_ip");
  if (!ip || !ip->isString()) {
    errors.push_back({Array{"body", "target_ip"}, "Field required", "missing"});
  } else if (!IsAddress(ip->asString())) {
    errors.push_back({Array{"body", "target_ip"}, "target_ip is not an IP address", "value_error"});
  }
  const Value* port = body.find("target_port");
  if (!port) {
    errors.push_back({Array{"body", "target_port"}, "Field required", "missing"});
  } else if (!port->isNumber() || std::trunc(port->asNumber()) != port->asNumber()) {
    // Only a JSON number without a fraction passes: 443 does, 443.5 and the string "443" do not.
    // The range is tested afterwards, so a fraction is reported as a wrong type and not as out of
    // range.
    errors.push_back({Array{"body", "target_port"}, "Input should be a valid integer", "int_type"});
  } else if (port->asNumber() < 1 || port->asNumber() > 65535) {
    errors.push_back({Array{"body", "target_port"}, "target_port must be within 1-65535", "value_error"});
  }
  // The field may be left out; when present it must be exactly "https".
  if (const Value* proto = body.find("protocol"); proto && !textIs(proto, "https")) {
    errors.push_back({Array{"body", "protocol"}, "the edge accepts HTTPS only", "value_error"});
  }
  if (errors.empty()) return true;
  c.invalid(std::move(errors));
  return false;
}

// Runs every check before the first write, so a refused request leaves no row and no domain claim
// behind. The order decides which refusal the caller sees: body, fabric range, ownership,
// duplicate name, project quota, platform ceiling, custom domain.
void createExposure(Call& c, const ResourceKind& kind) {
  auto body = c.bodyObject();
  if (!body || !validExposure(c, *body)) return;
  // The unchecked find calls depend on validExposure having proved that both fields are present
  // and are strings.
  const std::string name = body->find("name")->asString();
  const std::string ip = body->find("target_ip")->asString();
  // Tested before ownership, so an address in this range is refused even if the project holds it.
  if (inFabric(ip)) {
    return c.detail(403, "target_ip " + ip + " is in the platform's own fabric range and can never be a target");
  }
  if (!projectOwns(c.world, c.now, c.caller.projectID, ip)) {
    return c.detail(403, "target_ip " + ip + " is not a floating IP or fixed IP of project " +
                             ProjectName(c.world, c.caller.projectID) + " (checked against Neutron)");
  }
  Collection& col = c.world.collection(coll::kExposures);
  for (Resource* e : col.list(c.caller.projectID, c.now)) {
    if (textIs(e->body.find("name"), name)) {
      return c.detail(409, "an exposure named " + name + " already exists (" + e->id + ", " +
                               e->body.find("hostname")->asString() + ")");
    }
  }
  const EdgeState edge = EdgeSettings(c.world);
  // Counted before the new row exists, hence >= below: with a limit of 10, a project holding 9 may
  // add one more, and one holding 10 may not. A limit of 0 refuses every create.
  const auto held = static_cast<int64_t>(col.list(c.caller.projectID, c.now).size());
  if (held >= edge.exposureLimit) {
    return c.detail(409, "edge exposure quota: project " + ProjectName(c.world, c.caller.projectID) + " holds " +
                             std::to_string(held) + " of the " + std::to_string(edge.exposureLimit) +
                             " exposures its tier grants; delete one or move to a larger tier");
  }
  // An empty project lists the rows of all projects.
  const auto all = static_cast<int64_t>(col.list("", c.now).size());
  if (all >= edge.platformLimit) {
    return c.detail(409, "the edge is at its platform-wide ceiling: " + std::to_string(all) + " of " +
                             std::to_string(edge.platformLimit) + " exposures; try again later");
  }
  std::optional<std::string> domain;
  // An empty string counts as no domain. Any other value, including one that is not a string, goes
  // to ClaimableDomain, which answers 422 if it is unusable.
  if (const Value* d = body->find("custom_domain"); d && !(d->isString() && d->asString().empty())) {
    domain = ClaimableDomain(c, d);
    if (!domain) return;
    // Does not say who holds the domain, since that may be another project.
    if (DomainHolder(c.world, c.now, *domain)) return c.detail(409, "domain " + *domain + " is already claimed");
  }
  Object made = makeExposure(&c, "", *body, col.size() + 1, c.wall);
  Resource& stored = CreateSettling(c.world, kind, c.caller.projectID, std::move(made));
  // Drops what was queued at creation, so that EdgeChanged alone decides whether the row will turn
  // 'active'; on a stalled edge it must not.
  stored.pending.clear();
  // Done before the answer is written, so the 201 body already carries the verification token and
  // the records to publish.
  if (domain) ClaimDomain(stored, *domain);
  EdgeChanged(c.world, stored, c.wall);
  c.json(201, stored.body);
}

}  // namespace

EdgeState EdgeSettings(World& w) {
  // Starts from the defaults in EdgeState; a stored setting replaces its default only when it has
  // the right type. Limits are cut to whole numbers, so 2.9 counts as 2.
  EdgeState s;
  const Object state = ControlSetting(w, coll::kEdgeState, "state");
  if (const Value* v = state.find("stalled"); v && v->isBool()) s.stalled = v->asBool();
  if (const Value* v = state.find("exposure_limit"); v && v->isNumber()) s.exposureLimit = int64_t(v->asNumber());
  if (const Value* v = state.find("platform_limit"); v && v->isNumber()) s.platformLimit = int64_t(v->asNumber());
  return s;
}

void EdgeChanged(World& w, Resource& r, Wall at, bool pushed) {
  // Removes a transition left from an earlier change, which could otherwise turn the row 'active'
  // before this change is acknowledged.
  r.pending.clear();
  r.body.set("updated_at", RFC3339(at));
  // A caller that passes pushed gets the acknowledgement even while the edge is stalled.
  const bool acknowledged = pushed || !EdgeSettings(w).stalled;
  // The empty object queues no later status, so the row stays 'pending' until something else
  // settles it, such as a resync.
  SettleLater(w, r, {{"status", "pending"}}, acknowledged ? Object{{"status", "active"}} : Object{});
}

namespace {

// ---- routes ----

void listExposures(Call& c) {
  Array items;
  for (Resource* e : c.world.collection(coll::kExposures).list(c.caller.projectID, c.now)) {
    items.push_back(e->body);
  }
  c.json(200, Object{{"exposures", std::move(items)}, {"gateway", gatewayBlock(c.world, c.now, c.caller.projectID)}});
}

void showExposure(Call& c) {
  if (Resource* e = FindOwned(c, coll::kExposures, c.param("id"))) c.json(200, e->body);
}

void postExposure(Call& c) { createExposure(c, *c.router.kind(coll::kExposures)); }

void deleteExposure(Call& c) {
  Resource* e = FindOwned(c, coll::kExposures, c.param("id"));
  if (!e) return;
  // Copied, like the id in the answer, before the erase below; e must not be used after that.
  const std::string host = e->body.find("hostname") ? e->body.find("hostname")->asString() : "";
  Object answer{{"id", e->id},
                {"hostname", host},
                {"status", "deleting"},
                {"detail", "the edge stops serving " + host + " on its next sync"}};
  // The row goes at once (and with it any domain claim); the edge follows on its next sync.
  c.world.collection(coll::kExposures).erase(e->id);
  c.json(202, answer);
}

// Re-sends the whole set: nothing changes, but rows stuck at 'pending' get acknowledged.
void resync(Call& c) {
  // Both numbers cover the caller's project only, and pending counts the rows found in that state
  // by this call.
  int64_t total = 0, pending = 0;
  for (Resource* e : c.world.collection(coll::kExposures).list(c.caller.projectID, c.now)) {
    ++total;
    if (StateOf(*e) != "pending") continue;
    ++pending;
    e->pending.clear();
    // Calls SettleLater directly and does not consult the stalled setting, which is how rows get
    // past a stalled edge.
    SettleLater(c.world, *e, {}, Object{{"status", "active"}});
  }
  c.json(202, Object{{"exposures", total},
                     {"pending", pending},
                     {"detail", "the current exposure set was pushed; the edge acknowledges on its next sync"}});
}

// PUT /_sim/edge {"stalled": true, "exposure_limit": 2, "platform_limit": 500}
void setEdgeState(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  // Begins with the stored settings, so keys missing from the body keep their values.
  Object state = ControlSetting(c.world, coll::kEdgeState, "state");
  for (const auto& [k, v] : *body) {
    const bool ok = (k == "stalled" && v.isBool()) ||
                    ((k == "exposure_limit" || k == "platform_limit") && v.isNumber() && v.asNumber() >= 0);
    // Returns before anything is stored, so one bad key discards the whole request, including
    // valid keys read before it.
    if (!ok) return ControlError(c, 400, "unknown or mistyped edge setting \"" + k + "\"");
    state.set(k, v);
  }
  PutControlSetting(c.world, coll::kEdgeState, state, "state");
  c.json(200, state);
}

}  // namespace

void RegisterEdge(Router& r) {
  // The two state names must match the literals used above: anyPending and resync look for
  // "pending", while EdgeChanged and resync set "active".
  r.addKind({.singular = "exposure",
             .plural = "exposures",
             .collection = coll::kExposures,
             .buildState = "pending",
             .readyState = "active",
             .make = makeExposure});
  r.api("GET", "/v1/edge/exposures", listExposures);
  r.api("GET", "/v1/edge/exposures/{id}", showExposure);
  r.api("POST", "/v1/edge/exposures", postExposure);
  r.api("DELETE", "/v1/edge/exposures/{id}", deleteExposure);
  r.api("POST", "/v1/edge/resync", resync);
  r.control("PUT", "/edge", setEdgeState);
}

}  // namespace vesksim
