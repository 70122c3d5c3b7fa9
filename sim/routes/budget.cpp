// Monthly budget thresholds of a project: alerts when the month's rated usage crosses
// them, never brakes. The tenant comes from the credential, never from the request.
#include <cmath>

#include "sim/routes/usage.hpp"

namespace vesksim {

namespace {

// The limit is tested before the insert with >=, so a project holding nine budgets may add a tenth
// and the next request gets a 409.
constexpr std::size_t kMaxBudgets = 10;

// Marks the budget breached in this period once the month's total reaches it.
void markBreach(Resource& b, const Object& usage) {
  // A summary without a period leaves the label empty, and the test below then marks nothing.
  const Value* period = usage.find("period");
  const std::string label = period ? period->getString("label") : "";
  // Rounding to whole cents matters because euros are held as a double: 0.29 * 100 comes out just
  // under 29, and without the rounding a 29-cent budget would not count as reached.
  const double spentCents = std::round(NumberOr(usage, "total_eur", 0) * 100);
  // Reaching the amount exactly counts as a breach. A later breached period overwrites the label,
  // and a month below the amount leaves the earlier label in place.
  if (!label.empty() && spentCents >= NumberOr(b.body, "amount_cents", 0)) b.body.set("last_breached_period", label);
}

// Breaches are found when budgets are read: one usage summary serves the whole list, and
// markBreach writes through the pointer before the body is copied into its row, so the reply
// already carries the new mark.
void listBudgets(Call& c) {
  const Object usage = UsageSummary(c.world, c.caller.projectID, c.now, c.wall);
  Array rows;
  for (Resource* b : c.world.collection(coll::kBudgets).list(c.caller.projectID, c.now)) {
    markBreach(*b, usage);
    rows.push_back(b->body);
  }
  c.json(200, Object{{"budgets", std::move(rows)}});
}

// isNumber must come first, since asNumber is read after it. 250.0 passes and 250.5 does not;
// infinity equals its own floor, so it needs the isfinite test.
bool wholeNumber(const Value& v) { return v.isNumber() && std::isfinite(v.asNumber()) && v.asNumber() == std::floor(v.asNumber()); }

void createBudget(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  std::vector<FieldError> errors;
  // Unknown keys are refused rather than ignored, which also stops a body from naming a tenant_id
  // or project_id.
  for (const auto& [k, v] : *body) {
    if (k != "amount_cents" && k != "amount_eur") errors.push_back({Array{"body", k}, "Extra inputs are not permitted", "extra_forbidden"});
  }
  const Value* cents = body->find("amount_cents");
  const Value* eur = body->find("amount_eur");
  // An explicit null counts as absent, so a null amount_cents beside an amount_eur of 5 is a valid
  // body.
  if (cents && !cents->isNull()) {
    if (!wholeNumber(*cents)) errors.push_back({Array{"body", "amount_cents"}, "Input should be a valid integer", "int_type"});
    else if (cents->asNumber() < 1)
      errors.push_back({Array{"body", "amount_cents"}, "Input should be greater than 0", "greater_than"});
  }
  if (eur && !eur->isNull()) {
    // Written as !(x > 0) so that a NaN, which fails every comparison, is refused along with zero
    // and negatives.
    if (!eur->isNumber()) errors.push_back({Array{"body", "amount_eur"}, "Input should be a valid number", "float_type"});
    else if (!(eur->asNumber() > 0))
      errors.push_back({Array{"body", "amount_eur"}, "Input should be greater than 0", "greater_than"});
  }
  if ((!cents || cents->isNull()) && (!eur || eur->isNull())) {
    errors.push_back({Array{"body"}, "Value error, one of amount_cents or amount_eur is required", "value_error"});
  }
  if (!errors.empty()) return c.invalid(std::move(errors));
  // Exact cents win over euros, which are converted here.
  const double amount = cents && !cents->isNull() ? cents->asNumber() : std::round(eur->asNumber() * 100);
  Collection& budgets = c.world.collection(coll::kBudgets);
  const auto held = budgets.list(c.caller.projectID, c.now);
  if (held.size() >= kMaxBudgets) {
    return c.detail(409, "this project already has " + std::to_string(kMaxBudgets) + " budgets, the most it may hold");
  }
  const auto tenant = c.world.tenants.find(c.caller.tenantID);
  Resource b;
  b.id = "bud-" + NewHexID().substr(0, 12);
  b.project = c.caller.projectID;
  b.body = Object{{"budget_id", b.id},
                  {"project_id", c.caller.projectID},
                  {"tenant_id", c.caller.tenantID},
                  {"tenant_name", tenant == c.world.tenants.end() ? "" : tenant->second.name},
                  {"amount_cents", amount},
                  {"currency", "EUR"},
                  {"period", "monthly"},
                  {"last_breached_period", Value()},
                  {"created_at", c.stamp()}};
  // Usage from before the budget existed counts too, so a budget set below the month's current
  // total is marked breached in its own 201 reply.
  markBreach(b, UsageSummary(c.world, c.caller.projectID, c.now, c.wall));
  Resource& made = budgets.insert(std::move(b));
  c.json(201, made.body);
}

void deleteBudget(Call& c) {
  const std::string id = c.param("budget_id");
  Collection& budgets = c.world.collection(coll::kBudgets);
  Resource* b = budgets.get(id, c.now);
  // Another project's budget gets the same 404 as an unknown id, so the reply does not reveal that
  // it exists.
  if (!b || b->project != c.caller.projectID) return c.detail(404, "budget " + id + " not found");
  // b must not be used after this erase; the reply is built from the local id.
  budgets.erase(id);
  c.json(200, Object{{"budget_id", id}, {"deleted", true}});
}

}  // namespace

void RegisterBudget(Router& r) {
  r.addKind({.singular = "budget", .plural = coll::kBudgets, .idField = "budget_id", .stateField = ""});
  r.api("GET", "/v1/budgets", listBudgets);
  r.api("POST", "/v1/budgets", createBudget);
  r.api("DELETE", "/v1/budgets/{budget_id}", deleteBudget);
}

}  // namespace vesksim
