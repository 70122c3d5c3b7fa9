// The organisation structure of an account, shared by its OU and policy families: the
// OUs (collection "ous", ids "<tenant id>:<path>", owned by the tenant) and the
// deny-only policies (collection "org_policies", owned by the tenant).
#pragma once

#include <string>
#include <vector>

#include "sim/kit.hpp"

namespace vesksim {


// The store id of a tenant's OU.
std::string OUKey(const std::string& tenantID, const std::string& path);
// "prod.eu-west" -> {"prod", "prod.eu-west"}; empty for the account root.
std::vector<std::string> OUChain(const std::string& path);

}  // namespace vesksim
