// What the volume snapshot and backup families share: both copy a volume alike.
#pragma once

#include <string>
#include <vector>

#include "cmd/core/app.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

inline constexpr const char* kCopyConsistency =
    "Consistency: the service refuses to copy an attached volume unless --force is given,\n"
    "and a forced copy is CRASH-CONSISTENT: the guest is not quiesced and in-flight writes\n"
    "are not flushed, so the copy is what the volume would look like after a power cut.\n"
    "For anything that must be restorable, detach the volume first, or freeze and sync\n"
    "the guest file system (fsfreeze) while the copy is taken.";

inline const std::vector<Column> kCopyColumns = {
    {"ID", "id"}, {"NAME", "name"}, {"VOLUME", "volume_id"}, {"SIZE", "size"}, {"STATUS", "status"}};

// POST {key: {"volume_id", "name"?, "force"?}} to the collection. "force" is never sent
// false, so the service's own default stands without --force.
inline Request copyRequest(const std::string& collection, const std::string& key, const std::string& volume,
                           const std::string& name, bool force) {
  Object inner{{"volume_id", volume}};
  if (!name.empty()) inner.set("name", name);
  if (force) inner.set("force", true);
  return veskclient::OpenStack("POST", collection, Object{{key, std::move(inner)}});
}

}  // namespace veskcmd
