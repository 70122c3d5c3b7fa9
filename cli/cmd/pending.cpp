// Top-level commands whose families are not built yet: each is a group that
// prints its help.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"

namespace veskcmd {

cmdtree::Command webhookCmd(App&) { return cmdtree::Command("webhook", "Outbound event subscriptions (signed deliveries)"); }

}  // namespace veskcmd
