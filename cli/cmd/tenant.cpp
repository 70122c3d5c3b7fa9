// Tenant administration for platform administrators: tenants listed, provisioned,
// moved between quota tiers, networked, stamped with tiers, spared a scheduled
// deletion; closed accounts finalised or reopened.
#include <stdexcept>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the tenant command tree and sends what its subcommands ask for to the gateway's
// /v1/tenants endpoints. A builder that takes input makes a shared options struct, binds arguments
// and flags to its fields and gives it to a run lambda; after parsing, the lambda hands the filled
// struct to a handler, which makes the request and leaves sending and output to App. The bodiless
// actions share one handler and differ only by a table row. Backfilling tiers and finalising an
// account call for confirmation before they send. App is held by reference, so it must outlive the
// tree.
const std::string kTenants = "/v1/tenants";

// An empty tier means that --tier was not given.
struct CreateOpts {
  std::string name, tier;
};

// The tier's flag is marked Required, so setTier puts it in the body without a test for empty.
struct SetTierOpts {
  std::string id, tier;
};

// The bodiless actions on one tenant: one row each, one handler for all.
struct TenantAction {
  // The key that actionRow matches, and also the word printed in the example line. It must equal
  // the first word of use, or the example would show a command that does not exist.
  const char* name;
  const char* use;
  const char* shortHelp;
  const char* longHelp;
  // Needs its leading slash, because tenantAction appends it directly to the tenant's path:
  // 6e32b9eb with /network gives /v1/tenants/6e32b9eb/network.
  const char* pathTail;  // after /v1/tenants/<project-id>
};
// A row alone adds no command: tenantCmd must also call tenantActionCmd with its name, since the
// table is searched and not walked when the tree is built.
const TenantAction kActions[] = {
    {"cancel-deletion", "cancel-deletion <project-id>", "Stop a scheduled tenant deletion inside its grace window",
     "Stop a scheduled tenant deletion. It only works while the deletion's grace window is still\nopen.",
     "/deletion/cancel"},
    {"network", "network <project-id>", "Create the tenant's default network topology",
     "Provision the default network, subnet and router of a tenant.\n"
     "\n"
     "It is idempotent: a tenant that has its topology is not given a second one. It serves\n"
     "tenants provisioned before the topology became part of onboarding, and repairs a partial\n"
     "rollback.",
     "/network"},
};

// Exact match, first row wins. The reference points into a constant array that lives as long as
// the program, so a caller may keep it.
const TenantAction& actionRow(std::string_view name) {
  for (const TenantAction& a : kActions) {
    if (a.name == name) return a;
  }
  // The names come from tenantCmd and not from the user, so a miss is a programming mistake. It
  // surfaces while the tree is being built, before any action runs.
  throw std::logic_error("no tenant action " + std::string(name));
}

// Filled in two steps: tenantActionCmd sets the tail when the command is built, and parsing sets
// the id.
struct ActionOpts {
  std::string id;
  std::string pathTail;  // from the row, not a flag
};

// The reason may stay empty here; whether one is needed depends on the reopen window, which only
// the platform knows.
struct FinalizeOpts {
  std::string account, reason;
};

struct ReopenOpts {
  std::string account;
};

// Accounts are addressed by number under their own segment, not by project id: 100042 with
// finalize gives /v1/tenants/accounts/100042/finalize.
std::string accountPath(const std::string& number, std::string_view action) {
  return memberPath(kTenants + "/accounts", number) + "/" + std::string(action);
}

// ---- handlers ----

void listTenants(App& app) {
  app.watchRun([&] {
    // The client and the request are inside the lambda, so a run of it fetches the list anew and
    // never redraws an earlier answer.
    veskclient::Client c = app.client();
    app.render(veskout::UnwrapList(c.Send(veskclient::Gateway("GET", kTenants)), "tenants"),
               {{"PROJECT ID", "project_id"},
                {"NAME", "name"},
                {"TIER", "tier"},
                {"ACCOUNT", "account_number"},
                {"STATUS", "status"}});
  });
}

void createTenant(App& app, const CreateOpts& o) {
  Object body{{"name", o.name}};
  // Without --tier the key is left out, so the API applies its own default. For acme the body is
  // {"name": "acme"}; with --tier standard it also carries "tier": "standard".
  if (!o.tier.empty()) body.set("tier", o.tier);
  // The answer holds the new tenant's first credential.
  app.send(veskclient::Secret(veskclient::Gateway("POST", kTenants, Value(std::move(body)))));
}

// The tier goes out as typed. Completion only suggests values, so an unknown or over-budget tier
// is for the service to refuse.
void setTier(App& app, const SetTierOpts& o) {
  app.send(veskclient::Gateway("POST", memberPath(kTenants, o.id) + "/tier", Object{{"tier", o.tier}}),
           {.columns = {{"PROJECT", "project_id"}, {"TIER", "tier"}}});
}

// Serves all rows of kActions: the method is always POST, no body is sent, and only the path tail
// tells the actions apart.
void tenantAction(App& app, const ActionOpts& o) {
  app.send(veskclient::Gateway("POST", memberPath(kTenants, o.id) + o.pathTail));
}

void backfillTiers(App& app) {
  // The request names no tenant and reaches all of them, so the question must come before the
  // send. No result is tested here: a refusal has to end the command inside confirm.
  app.confirm("Backfill tier records across EVERY tenant on the platform");
  app.send(veskclient::Gateway("POST", kTenants + "/backfill-tiers"));
}

void finalizeAccount(App& app, const FinalizeOpts& o) {
  // With no reason the body is an empty object, not one with an empty reason, so the platform can
  // tell that none was given.
  const Value body = o.reason.empty() ? Object{} : Object{{"reason", o.reason}};
  // Asked before the send because finalising cannot be undone by reopenAccount: it closes the very
  // window that reopening needs.
  app.confirm("Finalize account " + o.account + " — this ends the reopen window and destroys what remains");
  app.send(veskclient::Gateway("POST", accountPath(o.account, "finalize"), body));
}

void reopenAccount(App& app, const ReopenOpts& o) {
  app.send(veskclient::Gateway("POST", accountPath(o.account, "reopen")));
}

// ---- builders ----

cmdtree::CompletionHook tenantIDs(App& app) {
  return app.argList(veskclient::Gateway("GET", kTenants), "tenants", "project_id", "name");
}

// Reads the same tenant list as tenantIDs but offers account_number, because the finalize and
// reopen paths take an account and not a project.
cmdtree::CompletionHook accountNumbers(App& app) {
  return app.argList(veskclient::Gateway("GET", kTenants), "tenants", "account_number", "name");
}

cmdtree::Command tenantListCmd(App& app) {
  return cmdtree::Command("list", "List every tenant on the platform")
      .example("  vesk tenant list")
      .noArgs()
      .run([&app] { listTenants(app); });
}

cmdtree::Command tenantCreateCmd(App& app) {
  // The argument and flag bindings are raw pointers into this struct. The run lambda captures the
  // shared pointer by value, which keeps the fields alive after this function returns; the other
  // builders with options rely on the same thing.
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create <name>", "Provision a tenant end to end")
      .longHelp(
          "Provision a tenant in one call: an OpenStack Keystone project with the tier's quota\n"
          "template, a Zitadel machine user and that user's first scoped credential, atomically (the\n"
          "platform rolls back if any step fails). The credential is returned once: store it now.")
      .example("  vesk tenant create acme --tier standard")
      .exactArgs(1, &o->name)
      .completeArgs(cmdtree::FreeText())
      .flag(&o->tier, "tier", "quota tier (API default: discovery)")
      .completeFlag("tier", tierValues(app))
      .run([&app, o] { createTenant(app, *o); });
}

cmdtree::Command tenantSetTierCmd(App& app) {
  auto o = std::make_shared<SetTierOpts>();
  return cmdtree::Command("set-tier <project-id>", "Move a tenant to another quota tier")
      .longHelp(
          "Move a tenant to another quota tier. The change is admission-checked against the\n"
          "platform's measured sellable budget: an over-budget promotion is refused with the\n"
          "arithmetic that refused it. Applying the same tier twice changes nothing, since quota sets\n"
          "are absolute values. The tier \"suspended\" zeroes a tenant's quota without deleting\n"
          "anything; setting a real tier again undoes it.")
      .example("  vesk tenant set-tier 6e32b9eb… --tier standard")
      .exactArgs(1, &o->id)
      .completeArgs(tenantIDs(app))
      .flag(&o->tier, "tier", "target quota tier (required)", cmdtree::Required)
      .completeFlag("tier", tierValues(app))
      .run([&app, o] { setTier(app, *o); });
}

// The bodiless tenant action of that name, from the table.
cmdtree::Command tenantActionCmd(App& app, std::string_view name) {
  const TenantAction& a = actionRow(name);
  auto o = std::make_shared<ActionOpts>();
  // Copied from the row now, so the handler needs no second lookup when the command runs.
  o->pathTail = a.pathTail;
  return cmdtree::Command(a.use, a.shortHelp)
      .example("  vesk tenant " + std::string(a.name) + " 6e32b9eb…")
      .longHelp(a.longHelp)
      .exactArgs(1, &o->id)
      .completeArgs(tenantIDs(app))
      .run([&app, o] { tenantAction(app, *o); });
}

cmdtree::Command tenantBackfillTiersCmd(App& app) {
  return cmdtree::Command("backfill-tiers", "Stamp a tier on every tenant that predates tiering")
      .example("  vesk tenant backfill-tiers")
      .longHelp(
          "Give the tenants created before tiering their tier record. It is idempotent and\n"
          "platform-wide: tenants that already carry a tier are left alone, and no quota changes.")
      .noArgs()
      .run([&app] { backfillTiers(app); });
}

cmdtree::Command tenantFinalizeAccountCmd(App& app) {
  // The reason flag is not marked Required, since it is needed only while the window is open. The
  // parser therefore lets a missing reason through and the platform decides.
  auto o = std::make_shared<FinalizeOpts>();
  return cmdtree::Command("finalize-account <account-number>",
                          "Destroy a closed account before its reopen window expires")
      .example("  vesk tenant finalize-account 100042 --reason \"erasure request of 2026-08-30\"")
      .longHelp(
          "A closed account keeps a reopen window. Finalising ends it early and destroys what is\n"
          "left. While the window is open a reason is required, and the platform records it: an\n"
          "erasure request is a reason; being in a hurry is not.")
      .exactArgs(1, &o->account)
      .completeArgs(accountNumbers(app))
      .flag(&o->reason, "reason", "why the account is destroyed early (required while the reopen window is open)")
      .run([&app, o] { finalizeAccount(app, *o); });
}

cmdtree::Command tenantReopenAccountCmd(App& app) {
  auto o = std::make_shared<ReopenOpts>();
  return cmdtree::Command("reopen-account <account-number>", "Reopen a closed account inside its window")
      .example("  vesk tenant reopen-account 100042")
      .exactArgs(1, &o->account)
      .completeArgs(accountNumbers(app))
      .run([&app, o] { reopenAccount(app, *o); });
}

}  // namespace

cmdtree::Command tenantCmd(App& app) {
  return cmdtree::Command("tenant", "Tenant administration (platform admins)")
      .noArgs()
      .add(tenantListCmd(app))
      .add(tenantCreateCmd(app))
      .add(tenantSetTierCmd(app))
      .add(tenantActionCmd(app, "cancel-deletion"))
      .add(tenantActionCmd(app, "network"))
      .add(tenantBackfillTiersCmd(app))
      .add(tenantFinalizeAccountCmd(app))
      .add(tenantReopenAccountCmd(app));
}

}  // namespace veskcmd
