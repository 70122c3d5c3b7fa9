// Monthly budget thresholds of a project: billing alerts when crossed, not brakes.
#include <cmath>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `budget` command tree: list, get, create and delete of spending thresholds held by
// the gateway under /v1/budgets. Reads start from the collection, including the lookup of a single
// budget, which matches on budget_id. Creation checks the amount first and then picks which of the
// two units to send, so createRequest relies on createBudget having run its check. Deletion asks
// for confirmation before its request goes out.
const std::string kBudgets = "/v1/budgets";

// Zero means "not given" for either amount; createBudget rejects the case where neither is usable.
struct CreateOpts {
  int64_t amountCents = 0;
  double amountEUR = 0;
};

struct DeleteOpts {
  std::string id;
};

struct GetOpts {
  std::string id;
};

// Exact cents win; euros are converted by the platform.
Request createRequest(const CreateOpts& o) {
  // Sends one key, never both: 25000 cents together with 250 euros gives just amount_cents 25000,
  // and 0 cents with 250 euros gives amount_eur 250. Any cents value below 1 falls through to the
  // euro branch, so the euro amount must already have been checked.
  const Value body = o.amountCents >= 1 ? Object{{"amount_cents", o.amountCents}} : Object{{"amount_eur", o.amountEUR}};
  return veskclient::Gateway("POST", kBudgets, body);
}

void listBudgets(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    // The list is unwrapped whatever the output format, so json and yaml also show the budgets
    // without the surrounding object.
    app.render(veskout::UnwrapList(c.Send(veskclient::Gateway("GET", kBudgets)), "budgets"),
               {{"ID", "budget_id"},
                {"PROJECT", "project_id"},
                {"TENANT", "tenant_name"},
                {"AMOUNT (CENTS)", "amount_cents"},
                {"CURRENCY", "currency"},
                {"PERIOD", "period"},
                {"LAST BREACHED", "last_breached_period"}});
  });
}

void createBudget(App& app, const CreateOpts& o) {
  // A non-finite euro amount (inf, nan) is no amount at all: it could not even be written as JSON.
  if (o.amountCents < 1 && !(std::isfinite(o.amountEUR) && o.amountEUR > 0)) {
    // Raised before a client exists, so a bad amount is reported even when no credential is
    // configured.
    throw usageError("one of --amount-cents or --amount-eur is required (and must be > 0)");
  }
  const Request req = createRequest(o);
  app.send(req);
}

void getBudget(App& app, const GetOpts& o) {
  // Asks for the whole collection and names budget_id as the field to match against the given id;
  // no per-budget URL is used.
  app.showListed(veskclient::Gateway("GET", kBudgets), "budgets", "budget_id", o.id, "budget");
}

void deleteBudget(App& app, const DeleteOpts& o) {
  // Comes before the request is built and sent, since nothing after this point would stop the
  // deletion.
  app.confirm("Delete budget " + o.id + " — its breach alert stops firing");
  const Request req = veskclient::Gateway("DELETE", memberPath(kBudgets, o.id));
  app.send(req);
}

cmdtree::Command budgetListCmd(App& app) {
  return cmdtree::Command("list", "List this project's budget thresholds")
      .example("  vesk budget list")
      .noArgs()
      .run([&app] { listBudgets(app); });
}

cmdtree::Command budgetCreateCmd(App& app) {
  // Both amounts are plain numbers that start at zero, so an explicit `--amount-eur 0` looks the
  // same as leaving the flag out and is refused the same way.
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create", "Create a monthly budget threshold for this project (tier 1)")
      .longHelp(
          "Create a monthly budget threshold for this project. The budget is always for your own\n"
          "project: the tenant is derived from the credential, never supplied by you.\n"
          "\n"
          "Give the amount as exact cents (--amount-cents) or as euros (--amount-eur), which the\n"
          "platform converts; cents win when both are set. There is no period option: budgets are\n"
          "monthly only.")
      .example("  vesk budget create --amount-eur 250")
      .noArgs()
      .flag(&o->amountCents, "amount-cents", "threshold in cents (exact; wins over --amount-eur)")
      .flag(&o->amountEUR, "amount-eur", "threshold in EUR (converted to cents server-side)")
      .run([&app, o] { createBudget(app, *o); });
}

cmdtree::Command budgetGetCmd(App& app) {
  auto o = std::make_shared<GetOpts>();
  return cmdtree::Command("get <budget-id>", "Show one budget threshold")
      .longHelp(
          "Show one budget: its amount, currency and period, and the last period whose rated usage\n"
          "breached it.")
      .example("  vesk budget get 3c5e7a9b-budget")
      .exactArgs(1, &o->id)
      .completeArgs(app.argList(veskclient::Gateway("GET", kBudgets), "budgets", "budget_id", "project_id"))
      .run([&app, o] { getBudget(app, *o); });
}

cmdtree::Command budgetDeleteCmd(App& app) {
  // Completion offers budget_id values, the same field that the DELETE path is built from, with
  // project_id beside them to tell entries apart.
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <budget-id>", "Delete a budget threshold (tier 2; confirmation unless --yes)")
      .example("  vesk budget delete 0b7d3e21 --yes")
      .exactArgs(1, &o->id)
      .completeArgs(app.argList(veskclient::Gateway("GET", kBudgets), "budgets", "budget_id", "project_id"))
      .run([&app, o] { deleteBudget(app, *o); });
}

}  // namespace

cmdtree::Command budgetCmd(App& app) {
  return cmdtree::Command("budget", "Monthly budget thresholds (billing alerts, not brakes)")
      .noArgs()
      .add(budgetListCmd(app))
      .add(budgetGetCmd(app))
      .add(budgetCreateCmd(app))
      .add(budgetDeleteCmd(app));
}

}  // namespace veskcmd
