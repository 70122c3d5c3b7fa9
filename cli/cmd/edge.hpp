// Edge exposures as requests: what `vesk edge` sends, shared with every command that
// publishes on, reads or unpublishes from the tenant edge gateway.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/core/app.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

// GET /v1/edge/exposures: {"exposures": [...], "gateway": {...}}.
Request exposureListRequest();
// GET /v1/edge/exposures/{id}; the id is inserted as given.
Request exposureGetRequest(const std::string& id);
// POST /v1/edge/exposures with name, target_ip, target_port (a JSON number) and, only
// when customDomain is not empty, custom_domain. The answer is the exposure itself.
Request exposureCreateRequest(const std::string& name, const std::string& targetIP, int64_t targetPort,
                              const std::string& customDomain = "");
// DELETE /v1/edge/exposures/{id}.
Request exposureDeleteRequest(const std::string& id);

// The registrar steps for a custom domain that is claimed but not verified, on standard
// error; nothing when the exposure has no domain or it is already verified.
void printDomainNextSteps(App& app, const Value& exposure);

// Shell completion of an exposure id from the project's list.
cmdtree::CompletionHook exposureIDs(App& app);

}  // namespace veskcmd
