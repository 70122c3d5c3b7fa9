// What the edge exposure routes share with the custom-domain routes: the edge's
// address and state, and the sync that turns a changed exposure 'active'.
#pragma once

#include <cstdint>
#include <string>

#include "sim/kit.hpp"

namespace vesksim {

// The collection of exposures.
// The edge's public address: where custom domains point their A record.
inline constexpr const char* kEdgeVIP = "198.51.100.10";
// The wildcard domain exposures are published under.
inline constexpr const char* kEdgeWildcard = "edge.vesk-sim.test";

// The edge's settings, through the control interface.
struct EdgeState {
  bool stalled = false;         // the controllers miss pushes: rows stay 'pending' until a resync
  int64_t exposureLimit = 10;   // per project (the tier's ceiling)
  int64_t platformLimit = 500;  // across every tenant
};
EdgeState EdgeSettings(World& w);

// The exposure was changed: 'pending' now, 'active' once the edge acknowledged the
// configuration on its next sync (never on its own while the edge is stalled).
void EdgeChanged(World& w, Resource& r, Wall at, bool pushed = false);

// A custom domain as the claim registry keys it: lower case, no trailing dot. Answers 422
// and gives nullopt for a name that is no domain, or one inside the platform's namespace.
std::optional<std::string> ClaimableDomain(Call& c, const Value* given);

// The exposure holding the domain, in any project; nullptr when the name is free.
Resource* DomainHolder(World& w, Clock::time_point now, const std::string& domain);

// Claims the domain on the exposure: token minted, records to publish, nothing routed.
void ClaimDomain(Resource& exposure, const std::string& domain);

}  // namespace vesksim
