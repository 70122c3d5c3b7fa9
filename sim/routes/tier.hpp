// The quota-tier catalogue: what each tier a tenant can hold grants, per domain. The
// projects, quota and tenant families read it; the tier family serves it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/kit.hpp"

namespace vesksim {

// One limit of a domain, e.g. {"cores", 32}.
struct Grant {
  std::string metric;
  double value = 0;
};
struct DomainGrants {
  std::string domain;  // "compute", "block_storage", "network", "kubernetes", "object_storage"
  std::vector<Grant> grants;
};
struct QuotaTier {
  std::string name, displayName, displayNameFr;
  int projects = 0;  // how many projects an account at this tier may hold
  double monthlyEUR = 0;
  std::vector<DomainGrants> domains;

  // The limit of one metric of one domain (0 when the tier names none).
  double limit(std::string_view domain, std::string_view metric) const;
};

// Every tier, cheapest first; "suspended" last, granting nothing.
const std::vector<QuotaTier>& QuotaTiers();
// The tier of that name, or nullptr.
const QuotaTier* FindQuotaTier(std::string_view name);
// {"<domain>": {"<metric>": limit, ...}, ...}
Object TierGrants(const QuotaTier& t);
// The tier names as the platform lists them in a refusal: 'discovery', 'standard', ...
std::string TierNames();

}  // namespace vesksim
