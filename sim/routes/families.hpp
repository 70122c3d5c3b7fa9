// The simulator's families, in the order their routes are registered. A family is
// one file here in sim/routes/ (named after the command family it serves) that
// defines its Register function, plus one line in this list.
#pragma once

#include "sim/router.hpp"

// FAMILY(RegisterName) once per family.
#define VESK_SIM_FAMILIES(FAMILY) \
  FAMILY(RegisterIssuer)          \
  FAMILY(RegisterWhoami)          \
  FAMILY(RegisterCredential)      \
  FAMILY(RegisterOrgUser)         \
  FAMILY(RegisterCompute)         \
  FAMILY(RegisterComputeKeypair)  \
  FAMILY(RegisterImage)           \
  FAMILY(RegisterFlavor)          \
  FAMILY(RegisterMetrics)         \
  FAMILY(RegisterVolume)          \
  FAMILY(RegisterVolumeSnapshot)  \
  FAMILY(RegisterVolumeBackup)    \
  FAMILY(RegisterNetworkPort)     \
  FAMILY(RegisterNetworkVpc)      \
  FAMILY(RegisterNetworkFip)      \
  FAMILY(RegisterNetworkSg)       \
  FAMILY(RegisterNetworkLb)       \
  FAMILY(RegisterRouter)          \
  FAMILY(RegisterNat)             \
  FAMILY(RegisterCluster)         \
  FAMILY(RegisterPublicDns)       \
  FAMILY(RegisterEdge)            \
  FAMILY(RegisterEdgeDomain)      \
  FAMILY(RegisterDatabase)        \
  FAMILY(RegisterDnsZone)         \
  FAMILY(RegisterDnsRecord)       \
  FAMILY(RegisterIrsa)            \
  FAMILY(RegisterAsg)             \
  FAMILY(RegisterBucket)          \
  FAMILY(RegisterTier)            \
  FAMILY(RegisterProjects)        \
  FAMILY(RegisterQuota)           \
  FAMILY(RegisterUsage)           \
  FAMILY(RegisterBudget)          \
  FAMILY(RegisterAudit)           \
  FAMILY(RegisterOrgOu)           \
  FAMILY(RegisterOrgPolicy)       \
  FAMILY(RegisterTenant)          \
  FAMILY(RegisterSecret)          \
  FAMILY(RegisterWebhook)

namespace vesksim {

#define VESK_SIM_DECLARE_FAMILY(name) void name(Router& r);
VESK_SIM_FAMILIES(VESK_SIM_DECLARE_FAMILY)
#undef VESK_SIM_DECLARE_FAMILY

// Registers every family's routes and resource kinds, in the list's order.
inline void RegisterFamilies(Router& r) {
#define VESK_SIM_CALL_FAMILY(name) name(r);
  VESK_SIM_FAMILIES(VESK_SIM_CALL_FAMILY)
#undef VESK_SIM_CALL_FAMILY
}

}  // namespace vesksim
