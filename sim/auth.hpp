// Who may call a guarded route: the bearer token, the project header and the tier.
#pragma once

#include "router.hpp"

namespace vesksim {

// Resolves the bearer token and the X-VESK-Project header into c.caller and checks
// that the caller holds `tier`. Otherwise answers 401 (no, unknown, expired or
// revoked token) or 403 (a project not held, a tier too low) and gives false.
bool Authorize(Call& c, int tier);

}  // namespace vesksim
