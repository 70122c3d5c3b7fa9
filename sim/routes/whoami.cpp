// Who the caller is: the gateway's whoami, as the bearer token and the project
// header resolve it.
#include "sim/kit.hpp"

namespace vesksim {

namespace {

void whoami(Call& c) {
  const Caller& k = c.caller;
  const auto tenant = c.world.tenants.find(k.tenantID);
  Array projects;
  for (const std::string& id : k.projects) projects.push_back(Object{{"id", id}, {"name", ProjectName(c.world, id)}});
  Object out{
      {"user_id", k.userID},
      {"kind", k.kind},
      {"tenant_id", k.tenantID},
      {"tenant_name", tenant == c.world.tenants.end() ? "" : tenant->second.name},
      {"project_id", k.projectID},
      {"project_name", ProjectName(c.world, k.projectID)},
      {"projects", std::move(projects)},
      {"tier", k.tier},
      {"tier_name", std::string(TierName(k.tier))},
      {"platform_admin", k.platformAdmin},
  };
  if (!k.email.empty()) out.set("email", k.email);
  if (!k.clientID.empty() && k.kind != "user") out.set("client_id", k.clientID);
  c.json(200, out);
}

}  // namespace

void RegisterWhoami(Router& r) { r.api("GET", "/v1/whoami", whoami); }

}  // namespace vesksim
