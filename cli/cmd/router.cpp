// Tenant routers: list, create, attach and detach subnets, delete. External gateways
// are the platform's; the flag is passed through and the API judges it.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `router` command group for the networking service's router collection. List and get
// delegate to App's OpenStack helpers, while create, attach, detach and delete build a request and
// pass it to App::send. Attach and detach are the same PUT with a different action word, so both
// come from one shared builder and one handler, and a change to either of those alters both
// commands. Rules such as who may set a gateway, or whether a router still has interfaces, are
// left to the API.
std::string routerPath(const std::string& id) { return memberPath(kRoutersPath, id); }

// ---- options and requests ----

struct CreateOpts {
  // An empty externalGateway means that no gateway was asked for.
  std::string name, externalGateway;
};

struct InterfaceOpts {
  std::string id, subnet;
  std::string action;  // add_router_interface or remove_router_interface, from the builder
};

struct DeleteOpts {
  std::string id;
};

Request createRequest(const CreateOpts& o) {
  // The router is created administratively up; no flag changes that.
  Object router{{"name", o.name}, {"admin_state_up", true}};
  // The key is omitted, not sent empty, when no gateway is given, so an ordinary create does not
  // touch the setting reserved to platform admins. For --name app-rtr the body is {"router":
  // {"name": "app-rtr", "admin_state_up": true}}.
  if (!o.externalGateway.empty()) router.set("external_gateway_info", Object{{"network_id", o.externalGateway}});
  // Neutron expects the fields wrapped in a "router" object. The local object is moved into the
  // body and must not be used afterwards.
  return veskclient::OpenStack("POST", kRoutersPath, Object{{"router", std::move(router)}});
}

struct GetOpts {
  std::string id;
};

// ---- handlers ----

void listRouters(App& app) {
  app.osList(kRoutersPath, "routers",
             {{"ID", "id"}, {"NAME", "name"}, {"STATUS", "status"}, {"ADMIN UP", "admin_state_up"}});
}

void createRouter(App& app, const CreateOpts& o) {
  const Request req = createRequest(o);
  // The answer is wrapped under the same key as the request, and unwrap names it so that the
  // router's own fields are shown.
  app.send(req, {.unwrap = "router"});
}

// The action becomes the last path segment, so attaching to router R sends PUT to R's path
// followed by /add_router_interface. The subnet travels in the body.
void changeInterface(App& app, const InterfaceOpts& o) {
  const Request req =
      veskclient::OpenStack("PUT", routerPath(o.id) + "/" + o.action, Object{{"subnet_id", o.subnet}});
  app.send(req);
}

void deleteRouter(App& app, const DeleteOpts& o) {
  // Asked before the request is built or sent. The prompt does not tell whether interfaces remain;
  // the service refuses that case with a 409.
  app.confirm("Delete router " + o.id);
  const Request req = veskclient::OpenStack("DELETE", routerPath(o.id));
  app.send(req);
}

void getRouter(App& app, const GetOpts& o) { app.osGet(kRoutersPath, o.id, "router"); }

// ---- builders ----

cmdtree::Command routerListCmd(App& app) {
  return cmdtree::Command("list", "List routers")
      .example("  vesk router list")
      .noArgs()
      .run([&app] { listRouters(app); });
}

// The name is marked as required on the flag, so createRouter has no check of its own. Completion
// for the gateway flag filters on router:external=true, so it proposes external networks and not
// the tenant's own.
cmdtree::Command routerCreateCmd(App& app) {
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create", "Create a router (tier 1)")
      .longHelp(
          "Create a tenant router. Attach your subnets to it (vesk router attach) and they route to each\n"
          "other; that needs no external gateway.\n\n"
          "--external-gateway is reserved to the platform: the shared external segment tolerates exactly\n"
          "one gateway-bearing router, and a second one takes the data plane down for every tenant. The\n"
          "flag is passed through and the API refuses it for non-admins with a 403, shown verbatim.\n"
          "Customers never need it: subnet routing needs no gateway, and north-south reach is a floating\n"
          "IP or the tenant edge (vesk edge expose).")
      .example("  vesk router create --name app-rtr")
      .noArgs()
      .flag(&o->name, "name", "router name (required)", cmdtree::Required)
      .flag(&o->externalGateway, {.name = "external-gateway",
                                  .help = "external network id for the gateway — PLATFORM ADMINS ONLY (non-admins "
                                          "get the API's 403, verbatim)",
                                  .complete = app.flagIDs(kNetworksPath + "?router:external=true", "networks")})
      .run([&app, o] { createRouter(app, *o); });
}

// Returns the command by value so that the two callers can still chain their own example onto it.
// Everything that differs between attach and detach comes in as a parameter.
cmdtree::Command routerInterfaceCmd(App& app, const char* use, const char* shortHelp, const char* longHelp,
                                    const char* action, const char* subnetHelp) {
  auto o = std::make_shared<InterfaceOpts>();
  // Fixed when the command is built and bound to no flag, so the user's input cannot change which
  // action is sent. The text is copied into the string, so the pointer need not outlive this call.
  o->action = action;
  return cmdtree::Command(use, shortHelp)
      .longHelp(longHelp)
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kRoutersPath, "routers"))
      .flag(&o->subnet, {.name = "subnet",
                         .help = subnetHelp,
                         .opts = cmdtree::Required,
                         .complete = app.flagIDs(kSubnetsPath, "subnets")})
      .run([&app, o] { changeInterface(app, *o); });
}

// Takes the router as the positional and the subnet as a flag, which keeps the two ids from being
// swapped by order.
cmdtree::Command routerAttachCmd(App& app) {
  return routerInterfaceCmd(
      app, "attach <router-id>", "Attach one of your subnets to a router (tier 1)",
      "Attach a subnet to a router: the plane-safe half of routing. It never touches the shared\n"
      "external segment, and two subnets attached to one router route between each other.",
      "add_router_interface", "subnet id to attach (required)")
      .example("  vesk router attach 5d1e9a42-rtr --subnet 8c3f7b10-subnet");
}

// Must pass the remove action: the use line and help are mere text, and the action argument alone
// decides what happens to the subnet.
cmdtree::Command routerDetachCmd(App& app) {
  return routerInterfaceCmd(
      app, "detach <router-id>", "Detach a subnet from a router (tier 1)",
      "Detach a subnet from a router. Instances on that subnet lose their routes through this router\n"
      "the moment it lands.",
      "remove_router_interface", "subnet id to detach (required)")
      .example("  vesk router detach 5d1e9a42-rtr --subnet 8c3f7b10-subnet");
}

// The example detaches before it deletes, the order the service demands for a router that has
// interfaces.
cmdtree::Command routerDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <id>", "Delete a router (tier 2; confirmation unless --yes)")
      .example("  vesk router detach 5d1e9a42-rtr --subnet 8c3f7b10-subnet\n"
               "  vesk router delete 5d1e9a42-rtr --yes")
      .longHelp(
          "Delete a router. The networking service refuses a router that still holds interfaces (409):\n"
          "detach them first with `vesk router detach`. The refusal arrives verbatim.")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kRoutersPath, "routers"))
      .run([&app, o] { deleteRouter(app, *o); });
}

// Completes from the same router list as attach, detach and delete, so an id offered for one is
// offered for the others.
cmdtree::Command routerGetCmd(App& app) {
  auto o = std::make_shared<GetOpts>();
  return cmdtree::Command("get <id>", "Show one router")
      .example("  vesk router get 5d1e9a42-rtr")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kRoutersPath, "routers"))
      .run([&app, o] { getRouter(app, *o); });
}

}  // namespace

// A new subcommand has to be added here to be reachable, since the builders are local to this
// source file.
cmdtree::Command routerCmd(App& app) {
  return cmdtree::Command("router", "Neutron routers (east-west between your subnets)")
      .noArgs()
      .add(routerListCmd(app))
      .add(routerGetCmd(app))
      .add(routerCreateCmd(app))
      .add(routerAttachCmd(app))
      .add(routerDetachCmd(app))
      .add(routerDeleteCmd(app));
}

}  // namespace veskcmd
