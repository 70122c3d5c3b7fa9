// Shell completion of the values that flags and arguments of several families take.
// Each hook is best effort: what cannot be read offers nothing.
#pragma once

#include <string>
#include <vector>

#include "cmd/core/app.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"

namespace veskcmd {

inline const std::string kFlavorListPath = "compute/v2.1/flavors/detail";
inline const std::string kImagesPath = "image/v2/images";

// From the platform, each value described by its name: flavor, image, network and
// subnet ids (every page within the completion budget) and the quota tiers of the
// catalogue. Keypair names, described by their fingerprint, are keypairValues of
// compute_keypair.cpp; DNS zone names, zoneNames of dns.cpp.
cmdtree::CompletionHook flavorValues(App& app);
cmdtree::CompletionHook imageValues(App& app);
cmdtree::CompletionHook networkValues(App& app);
cmdtree::CompletionHook subnetValues(App& app);
cmdtree::CompletionHook keypairValues(App& app);
cmdtree::CompletionHook tierValues(App& app);
// The projects the credential may address, described by their names.
cmdtree::CompletionHook projectValues(App& app);
// The bus topics a webhook can subscribe to: the events service's catalogue, and any
// other topic a subscription of the project already names.
cmdtree::CompletionHook topicValues(App& app);
// From the configuration file: the context names, the current one described so.
cmdtree::CompletionHook contextValues(App& app);
// Fixed: the output formats; the permission tiers of credentials and policies.
cmdtree::CompletionHook formatValues();
cmdtree::CompletionHook permissionTierValues();

}  // namespace veskcmd
