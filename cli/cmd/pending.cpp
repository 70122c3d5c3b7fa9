// Top-level commands whose families are not built yet: each is a group that
// prints its help.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"

namespace veskcmd {

cmdtree::Command envCmd(App&) {
  return cmdtree::Command("env", "Emit one environment file that drives the CLI, the provider and the SDKs");
}
cmdtree::Command clusterCmd(App&) { return cmdtree::Command("cluster", "Kubernetes clusters (KaaS factory)"); }
cmdtree::Command asgCmd(App&) { return cmdtree::Command("asg", "VM autoscaling groups (factory reconciler)"); }
cmdtree::Command secretCmd(App&) {
  return cmdtree::Command("secret", "Secrets manager (Barbican): store, list, reveal-once, delete");
}
cmdtree::Command usageCmd(App&) { return cmdtree::Command("usage", "Billing usage summary (current month, rated to EUR)"); }
cmdtree::Command auditCmd(App&) { return cmdtree::Command("audit", "The gateway write trail (who wrote what, and when)"); }
cmdtree::Command budgetCmd(App&) { return cmdtree::Command("budget", "Monthly budget thresholds (billing alerts, not brakes)"); }
cmdtree::Command webhookCmd(App&) { return cmdtree::Command("webhook", "Outbound event subscriptions (signed deliveries)"); }
cmdtree::Command quotaCmd(App&) { return cmdtree::Command("quota", "Quota tier, limits and usage"); }
cmdtree::Command projectsCmd(App&) { return cmdtree::Command("projects", "The projects this credential may address"); }
cmdtree::Command tierCmd(App&) { return cmdtree::Command("tier", "The quota-tier catalogue (what each tier grants)"); }
cmdtree::Command tenantCmd(App&) { return cmdtree::Command("tenant", "Tenant administration (platform admins)"); }
cmdtree::Command credentialCmd(App&) { return cmdtree::Command("credential", "Scoped credentials (api-key / mcp)"); }
cmdtree::Command orgCmd(App&) { return cmdtree::Command("org", "Organization management (admin / customer-admin)"); }
cmdtree::Command mcpCmd(App&) { return cmdtree::Command("mcp", "MCP server integration"); }
cmdtree::Command agentCmd(App&) { return cmdtree::Command("agent", "Agent runtime integration"); }
cmdtree::Command irsaCmd(App&) {
  return cmdtree::Command("irsa", "Workload identity — IRSA for tenant Kubernetes clusters");
}

}  // namespace veskcmd
