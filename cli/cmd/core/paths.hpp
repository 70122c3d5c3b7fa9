// The OpenStack service paths that more than one command family reads.
#pragma once

#include <string>

namespace veskcmd {

inline const std::string kServersPath = "compute/v2.1/servers";
inline const std::string kServerListPath = kServersPath + "/detail";
inline const std::string kKeypairsPath = "compute/v2.1/os-keypairs";
inline const std::string kVolumesPath = "volume/v3/volumes";
inline const std::string kVolumeListPath = kVolumesPath + "/detail";
inline const std::string kSnapshotsPath = "volume/v3/snapshots";
inline const std::string kSnapshotListPath = kSnapshotsPath + "/detail";
inline const std::string kBackupsPath = "volume/v3/backups";
inline const std::string kBackupListPath = kBackupsPath + "/detail";

}  // namespace veskcmd
