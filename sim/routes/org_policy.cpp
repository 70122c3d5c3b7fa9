// Deny-only organisation policies: attached to the account root or an OU, they cap the
// tier and deny methods and path prefixes for every project below, and the gateway
// enforces them on every call except the organisation's own endpoints. Also what they
// do to the calling credential (GET /v1/org/effective).
#include <algorithm>

#include "sim/routes/org.hpp"

namespace vesksim {

namespace {

// The organisation's endpoints are never denied: no policy can block its own removal.
constexpr std::string_view kNeverDenied = "/v1/org";
// createPolicy accepts these method names only, after upper-casing the input.
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// Changes ASCII letters only and works on its own copy. Rules are stored in upper case because
// enforce compares them with the request method exactly.
std::string upper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// What the policies of a project's account and OU chain add up to.
struct Effective {
  // This and the policy pointers refer to entries in the world's stores, so an Effective should
  // not outlive the call that built it. It stays null when the project is unknown.
  const Project* project = nullptr;
  std::vector<std::string> chain;
  std::vector<const Resource*> policies;
  // The first is the caller's own tier, kept for the report; the second is what remains after the
  // policy caps.
  int tierWithoutOrg = 0, tier = 0;
  Array deny;  // every rule, with the policy it came from
};

// Collects the policies that apply to a project and folds them into one result. Both enforce and
// the effective endpoint use it, so what is reported follows the same calculation as what is
// enforced. An unknown project yields no policies and the caller's tier unchanged.
Effective effectiveFor(Call& c, const std::string& projectID, int callerTier) {
  Effective e;
  e.tierWithoutOrg = e.tier = callerTier;
  auto p = c.world.projects.find(projectID);
  if (p == c.world.projects.end()) return e;
  e.project = &p->second;
  e.chain = OUChain(p->second.ou);
  for (Resource* pol : c.world.collection(coll::kPolicies).list(p->second.tenantID, c.now)) {
    const std::string target = TextOr(pol->body, "target", "");
    // An empty target means the account root and applies to every project. Otherwise the target
    // must be a link of the chain: a project in "prod.eu" is bound by policies on "prod" and
    // "prod.eu", not by one on "prod.us".
    if (!target.empty() && std::find(e.chain.begin(), e.chain.end(), target) == e.chain.end()) continue;
    e.policies.push_back(pol);
    if (const Value* max = pol->body.find("max_tier"); max && max->isNumber()) {
      // Taking the minimum means a cap can lower the tier but never raise it, and the order of
      // policies does not matter: a caller at tier 2 under caps of 1 and 0 ends at 0.
      e.tier = std::min(e.tier, static_cast<int>(max->asNumber()));
    }
    if (const Value* deny = pol->body.find("deny"); deny && deny->isArray()) {
      for (const Value& rule : deny->asArray()) {
        // The rule is copied before being tagged with its policy, so the stored policy stays as
        // created while enforce can name the source from the rule alone.
        Object annotated = rule.asObject();
        annotated.set("policy_id", pol->id);
        annotated.set("policy_name", TextOr(pol->body, "name", ""));
        e.deny.push_back(std::move(annotated));
      }
    }
  }
  return e;
}

std::string policyLabel(const Resource& pol) {
  const std::string name = TextOr(pol.body, "name", "");
  return name.empty() ? pol.id : name + " (" + pol.id + ")";
}

// Matches a value against one list of a deny rule, by exact text for methods or by leading text
// for paths. The prefix is plain text, with no regard for path segments: "/v1/pro" covers
// "/v1/projects".
bool listed(const Value& list, const std::string& value, bool prefix) {
  if (!list.isArray() || list.asArray().empty()) return true;  // an empty list matches everything
  for (const Value& v : list.asArray()) {
    if (!v.isString()) continue;
    if (prefix ? value.rfind(v.asString(), 0) == 0 : v.asString() == value) return true;
  }
  return false;
}

// The gateway's check on every guarded call.
bool enforce(Call& c, const Route& route) {
  // Tested before any policy is read, so the endpoints that remove a policy stay reachable
  // whatever the rules say.
  if (c.req.path.rfind(kNeverDenied, 0) == 0) return true;
  const Effective e = effectiveFor(c, c.caller.projectID, c.caller.tier);
  if (e.policies.empty()) return true;
  // Tier caps are judged before deny rules, so a call that breaks both gets the tier message.
  if (route.tier > e.tier) {
    const Resource* cap = nullptr;
    for (const Resource* pol : e.policies) {
      const Value* max = pol->body.find("max_tier");
      // Finds a policy whose cap equals the resulting tier, so the message can name it; if several
      // do, the last one in the list is named.
      if (max && max->isNumber() && static_cast<int>(max->asNumber()) == e.tier) cap = pol;
    }
    if (!cap) return true;  // no policy lowered the tier: authorisation already judged it
    c.detail(403, "denied by organization policy " + policyLabel(*cap) + ": it caps this project at tier " +
                      std::to_string(e.tier) + " (" + std::string(TierName(e.tier)) + "); this action needs tier " +
                      std::to_string(route.tier) + " (" + std::string(TierName(route.tier)) + ")");
    return false;
  }
  for (const Value& rule : e.deny) {
    const Value* methods = rule.get("methods");
    const Value* paths = rule.get("paths");
    // A rule denies only when both its method list and its path list match. A missing list becomes
    // a null Value, which matches everything, so a rule with only paths denies every method under
    // them. The first matching rule decides the message.
    if (listed(methods ? *methods : Value(), c.req.method, false) && listed(paths ? *paths : Value(), c.req.path, true)) {
      const std::string name = rule.getString("policy_name"), id = rule.getString("policy_id");
      const std::string reason = rule.getString("reason");
      c.detail(403, "denied by organization policy " + (name.empty() ? id : name + " (" + id + ")") +
                        (reason.empty() ? "" : ": " + reason));
      return false;
    }
  }
  return true;
}

// Explains the caller's position under the policies without refusing anything. The reason field
// appears only when no policy applies, and tells a project at the root from one in an OU without
// policies.
void effective(Call& c) {
  const Effective e = effectiveFor(c, c.caller.projectID, c.caller.tier);
  Object out{{"project_id", c.caller.projectID},
             {"applies", !e.policies.empty()},
             {"tier", e.tier},
             {"tier_without_org", e.tierWithoutOrg},
             {"never_denied", Array{std::string(kNeverDenied)}}};
  const std::string ou = e.project ? e.project->ou : "";
  // The root is reported as null rather than as an empty string.
  out.set("ou", ou.empty() ? Value() : Value(ou));
  Array chain, ids;
  for (const std::string& link : e.chain) chain.push_back(link);
  for (const Resource* pol : e.policies) ids.push_back(pol->id);
  out.set("ou_chain", std::move(chain));
  out.set("policies", std::move(ids));
  out.set("deny", e.deny);
  if (e.policies.empty()) {
    const std::string name = e.project ? e.project->name : c.caller.projectID;
    out.set("reason", ou.empty() ? "project " + name + " sits at the account root, and no policy is attached to it"
                                 : "no policy is attached to OU " + ou + ", its parents or the account root");
  }
  c.json(200, out);
}

void listPolicies(Call& c) {
  Array rows;
  for (Resource* pol : c.world.collection(coll::kPolicies).list(c.caller.tenantID, c.now)) rows.push_back(pol->body);
  c.json(200, Object{{"policies", std::move(rows)}});
}

void createPolicy(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks checks(*body);
  const auto target = checks.text("target", false);
  const auto name = checks.text("name", false);
  // The accepted range is 0 to 2. Zero is a real cap, which is why later lines test whether a
  // value is present and not whether it is nonzero.
  const auto maxTier = checks.integer("max_tier", false, 0, 2);
  Array rules;
  if (const Value* deny = body->find("deny"); deny && !deny->isNull()) {
    if (!deny->isArray()) checks.add("deny", "Input should be a valid list", "list_type");
    // The array test is repeated in the loop condition because a wrong type is only recorded
    // above; without it asArray would be called on something that is not a list.
    for (std::size_t i = 0; deny->isArray() && i < deny->asArray().size(); ++i) {
      const Value& rule = deny->asArray()[i];
      if (!rule.isObject()) {
        checks.add("deny", "Input should be a valid dictionary", "dict_type");
        continue;
      }
      FieldChecks r(rule.asObject());
      const auto methods = r.texts("methods", false);
      const auto paths = r.texts("paths", false);
      const auto reason = r.text("reason", false);
      // Bad field types inside a rule end the request here, while the errors added to the outer
      // checks wait until the whole list has been read.
      if (r.refuse(c)) return;
      Array ms, ps;
      for (const std::string& m : methods.value_or(std::vector<std::string>{})) {
        const std::string u = upper(m);
        if (std::find(std::begin(kMethods), std::end(kMethods), u) == std::end(kMethods)) {
          checks.add("deny", "'" + m + "' is not an HTTP method", "value_error");
        }
        // The value is kept even after an error was recorded for it; that does no harm, since the
        // refusal after the loop stops the policy from being stored.
        ms.push_back(u);
      }
      for (const std::string& p : paths.value_or(std::vector<std::string>{})) {
        if (p.empty() || p[0] != '/') checks.add("deny", "path prefix '" + p + "' should begin with '/'", "value_error");
        ps.push_back(p);
      }
      rules.push_back(Object{{"methods", std::move(ms)}, {"paths", std::move(ps)}, {"reason", reason.value_or("")}});
    }
  }
  if (checks.refuse(c)) return;
  // Runs after the field checks, so a wrong type is reported as such. A rule with empty lists
  // still counts as a rule and denies every call it is checked against.
  if (!maxTier && rules.empty()) {
    return c.invalid({{Array{"body"}, "Value error, a policy must cap the tier or deny something", "value_error"}});
  }
  const std::string where = target.value_or("");
  // The target must exist when the policy is made, and deleteOU later refuses to remove an OU that
  // a policy names, so the link holds from both sides.
  if (!where.empty() && !c.world.collection(coll::kOUs).get(OUKey(c.caller.tenantID, where), c.now)) {
    return c.detail(404, "target OU " + where + " does not exist");
  }
  Resource pol;
  pol.id = "pol-" + NewHexID().substr(0, 12);
  pol.project = c.caller.tenantID;
  // The id is repeated in the body because listPolicies returns bodies alone.
  pol.body = Object{{"id", pol.id}, {"target", where}, {"name", name.value_or("")}, {"created_at", c.stamp()}};
  // Absent parts are left out of the body, and effectiveFor reads a missing cap or deny list as no
  // restriction.
  if (maxTier) pol.body.set("max_tier", *maxTier);
  if (!rules.empty()) pol.body.set("deny", std::move(rules));
  Resource& made = c.world.collection(coll::kPolicies).insert(std::move(pol));
  c.json(201, made.body);
}

void deletePolicy(Call& c) {
  const std::string id = c.param("policy_id");
  Resource* pol = c.world.collection(coll::kPolicies).get(id, c.now);
  // The lookup is by id alone, with no tenant in the key, so ownership has to be tested here.
  // Another account's policy gets the same 404 as an unknown one.
  if (!pol || pol->project != c.caller.tenantID) return c.detail(404, "policy " + id + " not found");
  c.world.collection(coll::kPolicies).erase(id);
  c.json(200, Object{{"id", id}, {"deleted", true}});
}

}  // namespace

void RegisterOrgPolicy(Router& r) {
  r.addKind({.singular = "policy", .plural = "policies", .collection = coll::kPolicies, .stateField = ""});
  // Hands enforce to the router as a check, which is how the policies reach routes that other
  // families register.
  r.addCheck(enforce);
  r.api("GET", "/v1/org/policies", listPolicies);
  r.api("POST", "/v1/org/policies", createPolicy);
  r.api("DELETE", "/v1/org/policies/{policy_id}", deletePolicy);
  r.api("GET", "/v1/org/effective", effective);
}

}  // namespace vesksim
