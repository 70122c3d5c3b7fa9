// What the DNS zone and record commands share: the zones' paths and the completion of
// a zone id.
#pragma once

#include <string>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"

namespace veskcmd {

inline const std::string kZonesPath = "/v1/dns/zones";

inline std::string zonePath(const std::string& zone) { return memberPath(kZonesPath, zone); }
inline std::string recordsetsPath(const std::string& zone) { return zonePath(zone) + "/recordsets"; }

// Shell completion of a zone id from the project's zones, as argument and as flag value.
cmdtree::CompletionHook zoneArgIDs(App& app);
cmdtree::CompletionHook zoneFlagIDs(App& app);
// The names of the project's zones as a domain is written (no final dot), for a
// command that takes a domain.
std::vector<cmdtree::Candidate> zoneNames(const veskclient::Client& c);

}  // namespace veskcmd
