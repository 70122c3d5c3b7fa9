// Top-level commands whose families are not built yet: each is a group that
// prints its help.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"

namespace veskcmd {

cmdtree::Command envCmd(App&) {
  return cmdtree::Command("env", "Emit one environment file that drives the CLI, the provider and the SDKs");
}
cmdtree::Command webhookCmd(App&) { return cmdtree::Command("webhook", "Outbound event subscriptions (signed deliveries)"); }
cmdtree::Command mcpCmd(App&) { return cmdtree::Command("mcp", "MCP server integration"); }
cmdtree::Command agentCmd(App&) { return cmdtree::Command("agent", "Agent runtime integration"); }

}  // namespace veskcmd
