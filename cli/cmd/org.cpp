// The organisation of an account: its users, its organisational units and policies,
// and what those guardrails do to the calling credential.
#include <ostream>

#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

std::string member(const Value& v, std::string_view key) {
  const Value* m = v.get(key);
  return veskjson::FormatDefault(m ? *m : Value());
}

// The five lines of a table view, or the one line that says why nothing applies; the
// platform's texts reach a terminal, so their control characters show as escapes.
std::string effectiveText(const Value& answer) {
  const Value* applies = answer.get("applies");
  if (!applies || !applies->isBool() || !applies->asBool()) {
    const std::string reason = answer.getString("reason");
    return (reason.empty() ? "No organization policy applies to this credential." : reason) + "\n";
  }
  std::string text = "OU        " + member(answer, "ou") + "  (chain: " + member(answer, "ou_chain") + ")\n" +
                     "Tier      " + member(answer, "tier") + "  (without org policy: " +
                     member(answer, "tier_without_org") + ")\n" + "Policies  " + member(answer, "policies") + "\n";
  try {
    const Value* deny = answer.get("deny");
    text += "Deny      " + veskjson::Write(deny ? *deny : Value(), {.indent = 2}) + "\n";
  } catch (const veskjson::WriteError&) {
    // A value JSON cannot hold leaves its line out.
  }
  return text + "Never denied: " + member(answer, "never_denied") + "\n";
}

void showEffective(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    const Value answer = c.Send(veskclient::Gateway("GET", "/v1/org/effective"));
    if (!answer.isObject()) throw failure("unexpected response shape");
    if (app.format != "table") return app.render(answer);
    app.out() << veskout::TerminalText(effectiveText(answer));
  });
}

cmdtree::Command orgEffectiveCmd(App& app) {
  return cmdtree::Command("effective", "What the organization's guardrails do to THIS credential")
      .example("  vesk org effective")
      .longHelp(
          "Answer \"why was that refused\": the tier this credential would hold without any\n"
          "organisation policy, the tier it actually holds, every deny rule that applies to it and the\n"
          "ids of the policies that produced them.")
      .noArgs()
      .run([&app] { showEffective(app); });
}

// The account's shape and guardrails, beside its users.
void attachOrgStructure(App& app, cmdtree::Command& org) {
  org.add(orgOuCmd(app));
  org.add(orgPolicyCmd(app));
  org.add(orgEffectiveCmd(app));
}

}  // namespace

cmdtree::Command orgCmd(App& app) {
  cmdtree::Command org("org", "Organization management (admin / customer-admin)");
  org.noArgs().add(orgUserCmd(app));
  attachOrgStructure(app, org);
  return org;
}

}  // namespace veskcmd
