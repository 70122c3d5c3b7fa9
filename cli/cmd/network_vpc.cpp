// Tenant networks: list and show them, create one with an optional IPv4 subnet in the
// same command, and delete one with its subnets.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/network_lb.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// ---- options and requests ----

struct CreateOpts {
  std::string name, cidr, subnetName;
};

struct IDOpts {
  std::string id;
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
  const auto addSubnet = [&o](veskclient::Client& c, Value& answer) {
    Value network = veskout::UnwrapList(std::move(answer), "network");
    const std::string networkID = network.getString("id");
    Object result{{"network", std::move(network)}};
    // Two independent requests: a refused subnet leaves the network in place.
    if (!o.cidr.empty()) result.set("subnet", veskout::UnwrapList(c.Send(subnetRequest(o, networkID)), "subnet"));
    answer = Value(std::move(result));
  };
  app.send(networkRequest(o), {.then = addSubnet});
}

void getNetwork(App& app, const IDOpts& o) { app.osGet(kNetworksPath, o.id, "network"); }

// The ids under the network's "subnets" member; anything else there counts as none.
std::vector<std::string> subnetIDs(const Value& network) {
  std::vector<std::string> ids;
  if (const Value* list = network.get("subnets"); list && list->isArray()) {
    for (const Value& id : list->asArray()) {
      if (id.isString() && !id.asString().empty()) ids.push_back(id.asString());
    }
  }
  return ids;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

// A refusal once some subnets are gone keeps the platform's code, status and words and
// adds what this run removed and what is still there, so that nothing is left
// half-done without saying so; one before anything went is the platform's own.
CliError refusal(const std::exception& cause, const std::string& networkID, const std::vector<std::string>& removed,
                 const std::vector<std::string>& remaining) {
  const CliError mapped = errAPI(cause);
  if (removed.empty()) return mapped;
  std::string message = mapped.payload().message + " — removed subnet(s) " + joined(removed) + "; network " +
                        networkID;
  message += remaining.empty() ? " remains" : " and subnet(s) " + joined(remaining) + " remain";
  return CliError(1, {mapped.payload().code, std::move(message), mapped.payload().status});
}

void deleteNetwork(App& app, const IDOpts& o) {
  app.confirm("Delete network " + o.id + " with its subnets");
  const std::string path = memberPath(kNetworksPath, o.id);
  const Request del = veskclient::OpenStack("DELETE", path);
  // The subnets are known only once the network is read, so a dry run, which sends
  // nothing, shows the request that removes the network itself.
  const auto subnetsThenNetwork = [&](veskclient::Client& c) {
    // Read first: a network that is not there, or not this project's, is refused before anything is removed.
    const Value network = veskout::UnwrapList(c.Send(veskclient::OpenStack("GET", path)), "network");
    const std::vector<std::string> subnets = subnetIDs(network);
    std::vector<std::string> removed;
    for (auto next = subnets.begin(); next != subnets.end(); ++next) {
      try {
        c.Send(veskclient::OpenStack("DELETE", memberPath(kSubnetsPath, *next)));
      } catch (const std::exception& e) {
        // A subnet gone since the network was read (another run, another person) is as
        // this command wants it.
        if (!lbNotFound(e)) throw refusal(e, o.id, removed, {next, subnets.end()});
      }
      removed.push_back(*next);
    }
    try {
      return c.Send(del);
    } catch (const std::exception& e) {
      throw refusal(e, o.id, removed, {});
    }
  };
  app.send(del, {.via = subnetsThenNetwork});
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

cmdtree::Command vpcGetCmd(App& app) {
  auto o = std::make_shared<IDOpts>();
  return cmdtree::Command("get <id>", "Show one network")
      .longHelp(
          "Show one network as the networking service answers it. Its subnets are the ids under\n"
          "\"subnets\"; status ACTIVE means the network is ready for ports.")
      .example("  vesk network vpc get 3f1c9e2a-net\n  vesk network vpc get 3f1c9e2a-net -o json --query subnets")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kNetworksPath, "networks"))
      .run([&app, o] { getNetwork(app, *o); });
}

cmdtree::Command vpcDeleteCmd(App& app) {
  auto o = std::make_shared<IDOpts>();
  return cmdtree::Command("delete <id>", "Delete a network with its subnets (tier 2; confirmation unless --yes)")
      .longHelp(
          "Delete a network: its subnets first, one request each, then the network itself.\n"
          "\n"
          "The networking service refuses a subnet or a network that is still in use (409): an instance\n"
          "with an interface on it, a router interface (vesk router detach), a load balancer's address.\n"
          "Remove those first; the refusal arrives verbatim. When a refusal comes after some subnets\n"
          "were already deleted, the error says which were removed and what remains, and running the\n"
          "command again once the network is free finishes the job.\n"
          "\n"
          "--dry-run shows the network's own DELETE; the subnets are read from the network when the\n"
          "command runs.")
      .example("  vesk network vpc delete 3f1c9e2a-net --yes\n  vesk network vpc delete 3f1c9e2a-net --dry-run")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kNetworksPath + "?router:external=false", "networks"))
      .run([&app, o] { deleteNetwork(app, *o); });
}

}  // namespace

cmdtree::Command networkVpcCmd(App& app) {
  return cmdtree::Command("vpc", "Virtual networks (Neutron networks)")
      .noArgs()
      .add(vpcListCmd(app))
      .add(vpcGetCmd(app))
      .add(vpcCreateCmd(app))
      .add(vpcDeleteCmd(app));
}

}  // namespace veskcmd
