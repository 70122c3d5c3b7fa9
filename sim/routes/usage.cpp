// The billing usage summary: what the project holds now, run over the hours of the
// month so far, each meter at its list price, rounded to the cent.
#include "sim/routes/usage.hpp"

#include <cmath>
#include <cstdio>

#include "sim/routes/quota.hpp"

namespace vesksim {

namespace {

// One rated line of the summary. The domain and metric pair selects the figure from what
// MeasureProject returns, so both strings must match the keys used there; unit is only display
// text, and perMonth decides how the hours are scaled.
struct Meter {
  const char* meter;
  const char* domain;
  const char* metric;
  const char* unit;
  double unitPriceEUR;
  bool perMonth;  // priced per month (storage), else per hour
};
const Meter kMeters[] = {
    {"compute.vcpu_hours", "compute", "cores", "vCPU·h", 0.0125, false},
    {"compute.ram_gb_hours", "compute", "ram_gb", "GB·h", 0.0045, false},
    {"block_storage.gb_months", "block_storage", "gigabytes", "GB·month", 0.08, true},
    {"network.floating_ip_hours", "network", "floating_ips", "IP·h", 0.005, false},
    {"kubernetes.node_hours", "kubernetes", "nodes", "node·h", 0.04, false},
    {"object_storage.gb_months", "object_storage", "gigabytes", "GB·month", 0.02, true},
};
// Turns elapsed hours into a fraction of a month for the perMonth meters. After 365 hours, 100 GB
// of block storage counts as 50 GB·month, or 4.00 EUR at 0.08.
constexpr double kHoursPerMonth = 730;

double cents(double eur) { return std::round(eur * 100) / 100; }

void summary(Call& c) {
  std::string projectID = c.caller.projectID;
  if (auto wanted = c.req.queryValue("project"); wanted && !wanted->empty()) {
    // An unknown project and one the caller does not hold get the same 404, so the answer does not
    // reveal which ids exist. This must come before the 403 below, which is for a project the
    // caller does hold but is not currently working in.
    if (!c.world.projects.count(*wanted) || !c.holds(*wanted)) return c.detail(404, "project " + *wanted + " not found");
    if (*wanted != c.caller.projectID && !c.caller.platformAdmin) {
      return c.detail(403, "customers see their own project's usage only");
    }
    projectID = *wanted;
  }
  c.json(200, UsageSummary(c.world, projectID, c.now, c.wall));
}

}  // namespace

Object UsageSummary(World& w, const std::string& projectID, Clock::time_point now, Wall at) {
  using namespace std::chrono;
  const auto wall = at;
  // The month is taken from the day count of the system clock, so it begins at midnight UTC, not
  // local time.
  const year_month_day today{floor<days>(wall)};
  const sys_days start{today.year() / today.month() / day{1}};
  // Fractional hours since the month began: noon on the 11th gives 10.5 days, or 252 hours.
  const double hours = duration<double, std::ratio<3600>>(wall - start).count();
  const Object usage = MeasureProject(w, projectID, now);
  Array lines;
  double total = 0;
  for (const Meter& m : kMeters) {
    const double held = Measured(usage, m.domain, m.metric);
    // Rounded to three decimals before pricing, so the amount can be recomputed from the quantity
    // shown. At 252 hours, 200 GB of block storage is 200 * 252 / 730 = 69.041 GB·month, which at
    // 0.08 comes to 5.52 EUR.
    const double quantity = std::round(held * (m.perMonth ? hours / kHoursPerMonth : hours) * 1000) / 1000;
    const double amount = cents(quantity * m.unitPriceEUR);
    // Adds the rounded amounts, so the total agrees with the sum of the printed lines; the later
    // cents(total) only removes floating-point residue.
    total += amount;
    lines.push_back(Object{{"meter", m.meter},
                           {"quantity", quantity},
                           {"unit", m.unit},
                           {"unit_price_eur", m.unitPriceEUR},
                           {"amount_eur", amount}});
  }
  const auto project = w.projects.find(projectID);
  char label[16];
  std::snprintf(label, sizeof label, "%04d-%02u", static_cast<int>(today.year()), static_cast<unsigned>(today.month()));
  return Object{{"project_id", projectID},
                {"project_name", project == w.projects.end() ? "" : project->second.name},
                {"period", Object{{"start", RFC3339(start)}, {"end", RFC3339(wall)}, {"label", std::string(label)}}},
                {"currency", "EUR"},
                {"lines", std::move(lines)},
                {"total_eur", cents(total)},
                {"rated_at", RFC3339(wall)}};
}

void RegisterUsage(Router& r) { r.billing("GET", "/v1/usage/summary", summary); }

}  // namespace vesksim
