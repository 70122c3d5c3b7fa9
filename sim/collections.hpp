// The names of the world's resource collections. Route code names a collection only
// through these constants; World::collection refuses any other name, so a typo fails
// loudly instead of reading a silent empty collection.
#pragma once

#include <string_view>

// COLLECTION(constant, name) once per collection.
#define VESK_SIM_COLLECTIONS(COLLECTION)                        \
  COLLECTION(kServers, "servers")                               \
  COLLECTION(kServerResizes, "server_resizes")                  \
  COLLECTION(kKeypairs, "keypairs")                             \
  COLLECTION(kImages, "images")                                 \
  COLLECTION(kFlavors, "flavors")                               \
  COLLECTION(kVolumes, "volumes")                               \
  COLLECTION(kSnapshots, "snapshots")                           \
  COLLECTION(kBackups, "backups")                               \
  COLLECTION(kNetworks, "networks")                             \
  COLLECTION(kSubnets, "subnets")                               \
  COLLECTION(kPorts, "ports")                                   \
  COLLECTION(kFloatingIPs, "floatingips")                       \
  COLLECTION(kRouters, "routers")                               \
  COLLECTION(kSecurityGroups, "security_groups")                \
  COLLECTION(kSecurityGroupRules, "security_group_rules")       \
  COLLECTION(kExternalNetworksLaid, "external_networks_laid")   \
  COLLECTION(kNatGateways, "nat_gateways")                      \
  COLLECTION(kLoadBalancers, "loadbalancers")                   \
  COLLECTION(kListeners, "listeners")                           \
  COLLECTION(kPools, "pools")                                   \
  COLLECTION(kMembers, "members")                               \
  COLLECTION(kHealthMonitors, "healthmonitors")                 \
  COLLECTION(kLbNextState, "lbaas_next_state")                  \
  COLLECTION(kClusters, "clusters")                             \
  COLLECTION(kClusterAdminCerts, "cluster_admin_certs")         \
  COLLECTION(kPublicDns, "public_dns")                          \
  COLLECTION(kPublicDnsResolver, "public_dns_resolver")         \
  COLLECTION(kExposures, "exposures")                           \
  COLLECTION(kEdgeState, "edge_state")                          \
  COLLECTION(kDatabases, "databases")                           \
  COLLECTION(kZones, "zones")                                   \
  COLLECTION(kRecordsets, "recordsets")                         \
  COLLECTION(kWorkloadIdentities, "workload_identities")        \
  COLLECTION(kAsgs, "asgs")                                     \
  COLLECTION(kAlarms, "alarms")                                 \
  COLLECTION(kAsgState, "asg_state")                            \
  COLLECTION(kBuckets, "buckets")                               \
  COLLECTION(kBucketUsers, "rgw_users")                         \
  COLLECTION(kQuotaOutages, "quota_outages")                    \
  COLLECTION(kBudgets, "budgets")                               \
  COLLECTION(kAuditEvents, "audit_events")                      \
  COLLECTION(kOUs, "ous")                                       \
  COLLECTION(kPolicies, "org_policies")                         \
  COLLECTION(kSecrets, "secrets")                               \
  COLLECTION(kWebhooks, "webhooks")                             \
  COLLECTION(kWebhookSubscriber, "webhook_subscriber")

namespace vesksim::coll {

// Turns one row into a constant, for example kServers into an inline constexpr char array holding
// "servers". The constant and its text may differ, as kBucketUsers and "rgw_users" do, so look the
// text up in the list and don't derive it from the constant. Being inline, the arrays may be
// defined in a header that several sources include. They are plain character arrays: comparing two
// of them with == compares addresses, so convert one side to std::string_view to compare the text.
#define VESK_SIM_DECLARE_COLLECTION(constant, name) inline constexpr char constant[] = name;
// Declares a constant for each row. Known expands the same list, so a new row gives both the
// constant and its recognition, whereas a constant written by hand beside the list would be
// unknown to Known. Each row but the last needs its trailing backslash, also when a row is
// appended. Repeating a constant fails to compile, but repeating a text under a second constant
// does not. The list macro stays defined after this header because collections.cpp needs it.
VESK_SIM_COLLECTIONS(VESK_SIM_DECLARE_COLLECTION)
#undef VESK_SIM_DECLARE_COLLECTION

// True for a name of the list above.
bool Known(std::string_view name);

}  // namespace vesksim::coll
