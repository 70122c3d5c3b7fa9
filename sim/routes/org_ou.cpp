// Organisational units: a tree per account named by dotted paths, a parent before its
// children, deleted only once nothing hangs off them. The control interface places a
// project in an OU.
#include <algorithm>

#include "sim/routes/org.hpp"

namespace vesksim {

namespace {

// A label is one dot-free piece of an OU path: 1 to 63 lower-case letters, digits or hyphens, with
// no hyphen at either end. The empty test comes first because front() and back() may not be called
// on an empty view.
bool validLabel(std::string_view l) {
  return !l.empty() && l.size() <= 63 && l.front() != '-' && l.back() != '-' &&
         std::all_of(l.begin(), l.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
         });
}

// Checks one label per prefix in the chain, skipping what the previous prefix covered. For
// "prod.eu" the prefixes are "prod" and "prod.eu": start goes from 0 to 5, so the second round
// tests "eu". The root (empty path) is refused, as is a sixth level.
bool validPath(const std::string& path) {
  const auto chain = OUChain(path);
  if (chain.empty() || chain.size() > 5) return false;
  std::size_t start = 0;
  for (const std::string& prefix : chain) {
    if (!validLabel(std::string_view(prefix).substr(start))) return false;
    // The extra 1 steps over the dot. The next prefix is at least that long, so substr cannot
    // throw; "prod..eu" yields an empty second label and fails there.
    start = prefix.size() + 1;
  }
  return true;
}

Resource* findOU(Call& c, const std::string& tenantID, const std::string& path) {
  return c.world.collection(coll::kOUs).get(OUKey(tenantID, path), c.now);
}

// The OU as listed: its members, and the projects of the account that sit in it.
Object ouView(const World& w, const Resource& ou) {
  // Works on a copy, so the project list is computed for each reply and never stored with the OU.
  Object out = ou.body;
  Array projects;
  for (const auto& [id, p] : w.projects) {
    // An OU keeps its tenant id in the project field. Only an exact path counts: a project in
    // "prod.eu" is not shown under "prod". The dereference relies on createOU having written
    // "path" into the body.
    if (p.tenantID == ou.project && p.ou == out.find("path")->asString()) {
      projects.push_back(Object{{"id", id}, {"name", p.name}});
    }
  }
  out.set("projects", std::move(projects));
  return out;
}

void listOUs(Call& c) {
  Array rows;
  for (Resource* ou : c.world.collection(coll::kOUs).list(c.caller.tenantID, c.now)) rows.push_back(ouView(c.world, *ou));
  c.json(200, Object{{"ous", std::move(rows)}});
}

void createOU(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks checks(*body);
  const auto path = checks.text("path", true);
  const auto name = checks.text("name", false);
  if (path && !validPath(*path)) {
    checks.add("path",
               "String should be dot-separated lower-case labels (letters, digits, '-'), at most 5 levels deep",
               "string_pattern_mismatch");
  }
  if (checks.refuse(c)) return;
  // The path is required, so it may be dereferenced once refuse has let the request through.
  if (findOU(c, c.caller.tenantID, *path)) return c.detail(409, "OU " + *path + " already exists");
  const auto chain = OUChain(*path);
  // The last link of the chain is the OU itself and the one before it is the parent: "prod.eu.web"
  // needs "prod.eu". Checking that one level is enough, because the parent had to pass the same
  // test and deleteOU keeps an OU that has children.
  if (chain.size() > 1 && !findOU(c, c.caller.tenantID, chain[chain.size() - 2])) {
    return c.detail(404, "parent OU " + chain[chain.size() - 2] + " does not exist; create it first");
  }
  Resource ou;
  ou.id = OUKey(c.caller.tenantID, *path);
  ou.project = c.caller.tenantID;
  ou.body = Object{{"path", *path},
                   {"name", name.value_or("")},
                   {"parent", chain.size() > 1 ? Value(chain[chain.size() - 2]) : Value()},
                   {"created_at", c.stamp()}};
  Resource& made = c.world.collection(coll::kOUs).insert(std::move(ou));
  c.json(201, ouView(c.world, made));
}

// All three checks run before the erase. Children, projects and policies refer to an OU by its
// path text, so removing it early would leave them naming an OU that is gone.
void deleteOU(Call& c) {
  const std::string path = c.param("path");
  Resource* ou = findOU(c, c.caller.tenantID, path);
  if (!ou) return c.detail(404, "OU " + path + " not found");
  for (Resource* other : c.world.collection(coll::kOUs).list(c.caller.tenantID, c.now)) {
    const std::string p = TextOr(other->body, "path", "");
    // The added dot keeps siblings apart: "prod." matches "prod.eu" but not "production".
    if (p.rfind(path + ".", 0) == 0) return c.detail(409, "OU " + path + " is not empty: child OU " + p + " hangs off it");
  }
  for (const auto& [id, p] : c.world.projects) {
    if (p.tenantID == c.caller.tenantID && p.ou == path) {
      return c.detail(409, "OU " + path + " is not empty: project " + p.name + " sits in it");
    }
  }
  for (Resource* pol : c.world.collection(coll::kPolicies).list(c.caller.tenantID, c.now)) {
    if (TextOr(pol->body, "target", "") == path) {
      return c.detail(409, "OU " + path + " is not empty: policy " + pol->id + " is attached to it");
    }
  }
  c.world.collection(coll::kOUs).erase(OUKey(c.caller.tenantID, path));
  c.json(200, Object{{"path", path}, {"deleted", true}});
}

// Control: {"ou": "prod"} places the project in that OU of its account ("" for the root).
void placeProject(Call& c) {
  auto it = c.world.projects.find(c.param("project_id"));
  if (it == c.world.projects.end()) return ControlError(c, 404, "no project " + c.param("project_id"));
  auto body = c.bodyObject();
  if (!body) return;
  const std::string ou = TextOr(*body, "ou", "");
  // The OU is looked up in the project's own account, not the caller's. An empty value skips the
  // lookup because the root has no stored OU.
  if (!ou.empty() && !findOU(c, it->second.tenantID, ou)) {
    return ControlError(c, 404, "the project's account has no OU " + ou);
  }
  // The policy check reads this field again on each call, so the move changes which policies apply
  // from the next call on.
  it->second.ou = ou;
  c.json(200, Object{{"project_id", it->first}, {"ou", ou}});
}

}  // namespace

// The tenant prefix lets two accounts each have a "prod" in the one shared collection.
std::string OUKey(const std::string& tenantID, const std::string& path) { return tenantID + ":" + path; }

// Cuts the path at each dot, outermost OU first: "a.b.c" gives "a", "a.b", "a.b.c", so the length
// equals the depth. It validates nothing; validPath depends on seeing malformed pieces here.
std::vector<std::string> OUChain(const std::string& path) {
  std::vector<std::string> chain;
  if (path.empty()) return chain;
  for (std::size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
    chain.push_back(path.substr(0, dot));
  }
  chain.push_back(path);
  return chain;
}

void RegisterOrgOu(Router& r) {
  r.addKind({.singular = "ou", .plural = coll::kOUs, .stateField = ""});
  r.api("GET", "/v1/org/ous", listOUs);
  r.api("POST", "/v1/org/ous", createOU);
  r.api("DELETE", "/v1/org/ous/{path}", deleteOU);
  r.control("PUT", "/projects/{project_id}", placeProject);
}

}  // namespace vesksim
