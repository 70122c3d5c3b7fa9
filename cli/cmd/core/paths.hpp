// Request paths that more than one command family builds.
#pragma once

#include <string>
#include <string_view>

namespace veskcmd {

// The path of one member of a collection. A name or id typed by the user is one path
// segment whatever it holds: a "/", "?", "#" or ".." in it must not reach another
// resource than the one named, and an empty one (which would name the collection
// itself) is a usage error.
std::string memberPath(const std::string& collection, std::string_view id);

inline const std::string kServersPath = "compute/v2.1/servers";
inline const std::string kServerListPath = kServersPath + "/detail";
inline const std::string kKeypairsPath = "compute/v2.1/os-keypairs";
inline const std::string kVolumesPath = "volume/v3/volumes";
inline const std::string kVolumeListPath = kVolumesPath + "/detail";
inline const std::string kSnapshotsPath = "volume/v3/snapshots";
inline const std::string kSnapshotListPath = kSnapshotsPath + "/detail";
inline const std::string kBackupsPath = "volume/v3/backups";
inline const std::string kBackupListPath = kBackupsPath + "/detail";
inline const std::string kNetworksPath = "network/v2.0/networks";
inline const std::string kSubnetsPath = "network/v2.0/subnets";
inline const std::string kPortsPath = "network/v2.0/ports";
inline const std::string kFloatingIPsPath = "network/v2.0/floatingips";
inline const std::string kSecurityGroupsPath = "network/v2.0/security-groups";
inline const std::string kSecurityGroupRulesPath = "network/v2.0/security-group-rules";
inline const std::string kRoutersPath = "network/v2.0/routers";
inline const std::string kLoadBalancersPath = "load-balancer/v2/lbaas/loadbalancers";
// A gateway path: edge exposures are published by `vesk edge` and by internet-facing load balancers.
inline const std::string kExposuresPath = "/v1/edge/exposures";

}  // namespace veskcmd
