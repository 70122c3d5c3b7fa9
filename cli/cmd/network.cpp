// The network family: its groups (vpc, fip, sg, lb) under one command, and the choice of
// the external network that floating IPs come from.
#include "cmd/network.hpp"

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

std::string externalNetworkID(const veskclient::Client& c, const std::string& preferredName) {
  Request r = veskclient::OpenStack("GET", kNetworksPath);
  r.query = "router:external=true";
  const Value list = veskout::UnwrapList(c.Send(r), "networks");
  if (!list.isArray() || list.asArray().empty()) return "";
  for (const Value& network : list.asArray()) {
    if (const Value* name = network.get("name"); name && name->isString() && name->asString() == preferredName) {
      return network.getString("id");
    }
  }
  return list.asArray().front().getString("id");
}

cmdtree::Command networkCmd(App& app) {
  return cmdtree::Command("network", "Network (Neutron) operations: vpc, fip, sg")
      .noArgs()
      .add(networkVpcCmd(app))
      .add(networkFipCmd(app))
      .add(networkSgCmd(app))
      .add(lbCmd(app));
}

}  // namespace veskcmd
