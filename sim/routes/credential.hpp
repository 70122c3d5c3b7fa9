// Minting a scoped credential: the credential family's create, and the first
// credential of a tenant the tenant family provisions.
#pragma once

#include <string>

#include "sim/kit.hpp"

namespace vesksim {

// A new credential of the project, stored in the world: its client id an 18-digit
// decimal number like the issuer's own, its secret random, created `at`. A usable API key at once.
Credential& MintCredential(World& w, const std::string& tenantID, const std::string& projectID, std::string kind,
                           std::string label, int tier, Wall at);

}  // namespace vesksim
