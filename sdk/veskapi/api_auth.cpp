// Operations of the "auth" tag.
#include "veskapi/client.hpp"

namespace veskapi {

// Puts together the GET request for /v1/whoami from the configured server URL and hands it to the
// client, whose result is returned as it is.
APIResult AuthAPIService::WhoamiV1WhoamiGet(const Context& ctx) const {
  const std::string base = client_->GetConfig().ServerURLWithContext("AuthAPIService.WhoamiV1WhoamiGet");
  const std::string path = base + "/v1/whoami";
  Headers headers;
  // An empty choice leaves the header out instead of sending it blank.
  if (auto ct = selectHeaderContentType({}); !ct.empty()) headers.emplace_back("Content-Type", ct);
  if (auto accept = selectHeaderAccept({"application/json"}); !accept.empty()) headers.emplace_back("Accept", accept);
  HTTPRequest req = client_->prepareRequest(ctx, path, "GET", std::nullopt, headers, {});
  return client_->execute(req, false);
}

}  // namespace veskapi
