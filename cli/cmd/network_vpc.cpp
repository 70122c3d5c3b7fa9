// Tenant networks: list them, and create one with an optional IPv4 subnet in the same
// command.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// ---- options and requests ----

struct CreateOpts {
  std::string name, cidr, subnetName;
};

Request networkRequest(const CreateOpts& o) {
  return veskclient::OpenStack("POST", kNetworksPath, Object{{"network", Object{{"name", o.name}}}});
}

Request subnetRequest(const CreateOpts& o, const std::string& networkID) {
  const std::string name = o.subnetName.empty() ? o.name + "-subnet" : o.subnetName;
  return veskclient::OpenStack(
      "POST", kSubnetsPath,
      Object{{"subnet", Object{{"name", name}, {"network_id", networkID}, {"cidr", o.cidr}, {"ip_version", 4}}}});
}

// ---- handlers ----

void listNetworks(App& app) {
  app.osList(kNetworksPath, "networks",
             {{"ID", "id"}, {"NAME", "name"}, {"STATUS", "status"}, {"SHARED", "shared"}, {"EXTERNAL", "router:external"}});
}

void createNetwork(App& app, const CreateOpts& o) {
  // Only the network is shown under --dry-run: the subnet's body needs the id the
  // network request would return.
  const Request req = networkRequest(o);
  if (app.dryRunRequest(req)) return;
  veskclient::Client c = app.client();
  Value network = veskout::UnwrapList(c.Send(req), "network");
  const std::string networkID = network.getString("id");
  Object result{{"network", std::move(network)}};
  // Two independent requests: a refused subnet leaves the network in place.
  if (!o.cidr.empty()) result.set("subnet", veskout::UnwrapList(c.Send(subnetRequest(o, networkID)), "subnet"));
  app.render(Value(std::move(result)));
}

// ---- builders ----

cmdtree::Command vpcListCmd(App& app) {
  return cmdtree::Command("list", "List networks")
      .example("  vesk network vpc list")
      .noArgs()
      .run([&app] { listNetworks(app); });
}

cmdtree::Command vpcCreateCmd(App& app) {
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create", "Create a network (+ subnet when --cidr is given) — tier 1")
      .example("  vesk network vpc create --name app --cidr 10.10.0.0/24\n"
               "  vesk network vpc create --name app --cidr 10.10.0.0/24 --subnet-name app-private")
      .noArgs()
      .flag(&o->name, "name", "network name (required)", cmdtree::Required)
      .flag(&o->cidr, "cidr", "also create a subnet with this CIDR (e.g. 10.10.0.0/24)")
      .flag(&o->subnetName, "subnet-name", "subnet name (default <name>-subnet)")
      .run([&app, o] { createNetwork(app, *o); });
}

}  // namespace

cmdtree::Command networkVpcCmd(App& app) {
  return cmdtree::Command("vpc", "Virtual networks (Neutron networks)")
      .noArgs()
      .add(vpcListCmd(app))
      .add(vpcCreateCmd(app));
}

}  // namespace veskcmd
