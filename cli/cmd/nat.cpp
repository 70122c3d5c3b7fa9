// This project's NAT gateway (outbound internet access): show, create and delete it
// through the platform's own endpoint.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

const std::string kNatGatewaysPath = "/v1/nat-gateways";

// ---- options ----

struct DeleteOpts {
  std::string id;
};

// ---- handlers ----

// Every command here runs its request under --watch, so a watch repeats even the
// create and the delete until it is interrupted or a repetition fails.

void showGateway(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(veskout::UnwrapList(c.Send(veskclient::Gateway("GET", kNatGatewaysPath)), "nat_gateways"),
               {{"ID", "id"}, {"ROUTER", "router_id"}, {"STATUS", "status"}, {"CREATED", "created_at"}});
  });
}

void createGateway(App& app) {
  // The platform takes no parameters; the body is an empty object, never an empty body.
  const Request req = veskclient::Gateway("POST", kNatGatewaysPath, Object{});
  app.send(req, {.then = AsOneRow,
                 .columns = {{"ID", "id"}, {"ROUTER", "router_id"}, {"STATUS", "status"}},
                 .watched = true});
}

void deleteGateway(App& app, const DeleteOpts& o) {
  const Request req = veskclient::Gateway("DELETE", memberPath(kNatGatewaysPath, o.id));
  // A plain line whatever the output format: there is nothing left to render.
  app.send(req, {.done = "NAT gateway " + o.id + " deleted\n", .watched = true});
}

// ---- builders ----

cmdtree::Command natShowCmd(App& app) {
  return cmdtree::Command("show", "Show this project's NAT gateway")
      .example("  vesk nat show")
      .noArgs()
      .run([&app] { showGateway(app); });
}

cmdtree::Command natCreateCmd(App& app) {
  return cmdtree::Command("create", "Create a NAT gateway for this project (tier 1)")
      .example("  vesk nat create")
      .noArgs()
      .run([&app] { createGateway(app); });
}

cmdtree::Command natDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <id>", "Delete this project's NAT gateway")
      .example("  vesk nat delete 1f6a2d3b-nat --yes")
      .exactArgs(1, &o->id)
      .completeArgs(app.argList(veskclient::Gateway("GET", kNatGatewaysPath), "nat_gateways", "id", "status"))
      .run([&app, o] { deleteGateway(app, *o); });
}

}  // namespace

cmdtree::Command natCmd(App& app) {
  return cmdtree::Command("nat", "NAT gateway — tenant outbound internet access")
      .noArgs()
      .add(natShowCmd(app))
      .add(natCreateCmd(app))
      .add(natDeleteCmd(app));
}

}  // namespace veskcmd
