// Floating IPs: list, allocate from an external network, point at an instance or a
// port, unbind, and release.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/network.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `fip` command group and the handlers that list, show, allocate, bind, unbind and
// release floating IPs over the networking API. Subcommands that take input bind it to an options
// struct, which the handler reads when the command runs. Associate and disassociate share one PUT
// and differ in the port value they put in it. Allocate and associate may first have to read the
// API for an id the user left out, so they create the client themselves and pass it on to the
// send.
std::string fipPath(const std::string& id) { return memberPath(kFloatingIPsPath, id); }

// ---- options and requests ----

struct AllocateOpts {
  // Empty means that --network was not given, and allocateFip then looks a network up.
  std::string network;
};

// id names the floating IP; server and port are alternatives, of which associateFip demands
// exactly one.
struct AssociateOpts {
  std::string id, server, port;
};

// Shared by get, disassociate and release. Each of them allocates its own instance, so no id
// passes from one command to another.
struct IDOpts {
  std::string id;
};

// A PUT that binds the floating IP to a port, or unbinds it with a JSON null.
Request bindRequest(const std::string& id, Value port) {
  // For port p1 the body is {"floatingip":{"port_id":"p1"}}. The wrapper key is the same one that
  // the callers unwrap the answer by.
  return veskclient::OpenStack("PUT", fipPath(id), Object{{"floatingip", Object{{"port_id", std::move(port)}}}});
}

// Floating IPs for shell completion: each id, described by its address.
cmdtree::CompletionHook fipIDs(App& app) {
  return app.argList(veskclient::OpenStack("GET", kFloatingIPsPath), "floatingips", "id", "floating_ip_address");
}

// ---- handlers ----

void listFips(App& app) {
  app.osList(kFloatingIPsPath, "floatingips",
             {{"ID", "id"},
              {"FLOATING IP", "floating_ip_address"},
              {"FIXED IP", "fixed_ip_address"},
              {"STATUS", "status"}});
}

void allocateFip(App& app, const AllocateOpts& o) {
  // The client comes first, even for a dry run: choosing the external network reads the list.
  veskclient::Client c = app.client();
  std::string network = o.network;
  if (network.empty()) {
    // The name is a preference, not a requirement: a project whose external networks are called
    // something else still gets the first one listed. An explicit --network skips the lookup and
    // is sent as given.
    network = externalNetworkID(c, "public-network");
    if (network.empty()) throw failure("no external network found (router:external) — pass --network explicitly");
  }
  const Request req = veskclient::OpenStack("POST", kFloatingIPsPath,
                                            Object{{"floatingip", Object{{"floating_network_id", network}}}});
  app.send(req, {.client = &c, .unwrap = "floatingip"});
}

void associateFip(App& app, const AssociateOpts& o) {
  // Both tests are true when neither option is given and both are false when the two are given
  // together, so one comparison refuses both mistakes. It comes before the client is created, so a
  // wrong call sends no request.
  if (o.server.empty() == o.port.empty()) throw usageError("give exactly one of --server or --port");
  // Needed before the bind request can be built, because the --server form has to read the ports
  // to know which id to send. With --port this function looks nothing up and passes the id on as
  // typed.
  veskclient::Client c = app.client();
  std::string port = o.port;
  if (!o.server.empty()) {
    Request lookup = veskclient::OpenStack("GET", kPortsPath);
    // The id goes into a query string here, not into a path, so it is form-encoded; a raw & inside
    // it would otherwise begin another parameter.
    lookup.query = veskclient::FormEncode({{"device_id", o.server}});
    const Value ports = veskout::UnwrapList(c.Send(lookup), "ports");
    // An answer without ports is not an error of the request, so it has to be caught here; front()
    // below needs at least one element.
    if (!ports.isArray() || ports.asArray().empty()) {
      throw failure("instance " + o.server +
                    " has no Neutron port — it has no network interface yet (still building?), or it is not in "
                    "this project; pass --port explicitly if you know the port id");
    }
    // Takes whichever port the service lists first. The lookup asks for no particular order, so
    // with several ports this code does not settle which one is chosen.
    port = ports.asArray().front().getString("id");
  }
  app.send(bindRequest(o.id, port), {.client = &c, .unwrap = "floatingip"});
}

void disassociateFip(App& app, const IDOpts& o) {
  // The null pointer becomes a JSON null for port_id, and that is what turns the shared PUT into
  // an unbind. The floating IP itself is not deleted.
  const Request req = bindRequest(o.id, nullptr);
  app.send(req, {.unwrap = "floatingip"});
}

void releaseFip(App& app, const IDOpts& o) {
  // No result is checked here, so a refusal has to leave the handler by an exception; if this call
  // simply returned, the DELETE below would go out.
  app.confirm("Release floating IP " + o.id);
  const Request req = veskclient::OpenStack("DELETE", fipPath(o.id));
  app.send(req);
}

void getFip(App& app, const IDOpts& o) { app.osGet(kFloatingIPsPath, o.id, "floatingip"); }

// ---- builders ----

cmdtree::Command fipListCmd(App& app) {
  return cmdtree::Command("list", "List floating IPs")
      .example("  vesk network fip list")
      .noArgs()
      .run([&app] { listFips(app); });
}

cmdtree::Command fipAllocateCmd(App& app) {
  // The bindings below hold plain addresses of this struct's fields. The copy of the pointer in
  // the run closure keeps them valid once the builder has returned.
  auto o = std::make_shared<AllocateOpts>();
  // Completion for --network carries the same router:external=true filter as the lookup in
  // externalNetworkID, so it offers networks of the kind that the default is chosen from.
  return cmdtree::Command("allocate", "Allocate a floating IP (tier 1; --network picks the external net)")
      .example("  vesk network fip allocate\n"
               "  vesk network fip allocate --network 2f0c9d1e-ext")
      .noArgs()
      .flag(&o->network, {.name = "network",
                          .help = "external network id (default: first router:external network)",
                          .complete = app.flagIDs(kNetworksPath + "?router:external=true", "networks")})
      .run([&app, o] { allocateFip(app, *o); });
}

cmdtree::Command fipAssociateCmd(App& app) {
  // --server and --port are declared as two independent flags; the rule that exactly one must be
  // given is enforced by associateFip when the command runs.
  auto o = std::make_shared<AssociateOpts>();
  return cmdtree::Command("associate <fip-id>",
                          "Point a floating IP at an instance (--server) or a port (--port) — tier 1")
      .longHelp(
          "Bind a floating IP to a Neutron port.\n\n"
          "--server is the convenience form: it looks up the instance's first networking port and binds\n"
          "to that. An instance with several interfaces has several ports, and the first is not always\n"
          "the one you mean: give --port explicitly then (see the instance's ports in the networking API).\n\n"
          "Tenant floating IPs are reachable only inside the platform's own network; only one routed\n"
          "address range reaches beyond it.")
      .example("  vesk network fip associate 6a1f0c2e-fip --server 3b9d7e41-srv")
      .exactArgs(1, &o->id)
      .completeArgs(fipIDs(app))
      .flag(&o->server, {.name = "server",
                         .help = "instance id (its first port is used)",
                         .complete = app.flagIDs(kServerListPath, "servers")})
      .flag(&o->port, {.name = "port", .help = "Neutron port id", .complete = app.flagIDs(kPortsPath, "ports")})
      .run([&app, o] { associateFip(app, *o); });
}

cmdtree::Command fipDisassociateCmd(App& app) {
  auto o = std::make_shared<IDOpts>();
  return cmdtree::Command("disassociate <fip-id>",
                          "Unbind a floating IP from its port (tier 1; the address stays allocated)")
      .example("  vesk network fip disassociate 6a1f0c2e-fip")
      .longHelp(
          "Unbind a floating IP from whatever port it points at.\n\n"
          "This is not a release: the address stays allocated to the project (and billable) and can be\n"
          "associated again. `vesk network fip release` gives it back, after asking for confirmation.")
      .exactArgs(1, &o->id)
      .completeArgs(fipIDs(app))
      .run([&app, o] { disassociateFip(app, *o); });
}

cmdtree::Command fipReleaseCmd(App& app) {
  auto o = std::make_shared<IDOpts>();
  return cmdtree::Command("release <id>", "Release a floating IP (tier 2; confirmation unless --yes)")
      .example("  vesk network fip release 6a1f0c2e-fip --yes")
      .exactArgs(1, &o->id)
      .completeArgs(fipIDs(app))
      .run([&app, o] { releaseFip(app, *o); });
}

cmdtree::Command fipGetCmd(App& app) {
  auto o = std::make_shared<IDOpts>();
  return cmdtree::Command("get <id>", "Show one floating IP")
      .longHelp(
          "Show one floating IP: its address and, while it is associated, the port and fixed address it\n"
          "points at (null when it is allocated but unbound).")
      .example("  vesk network fip get 4a6c8e0b-fip")
      .exactArgs(1, &o->id)
      .completeArgs(fipIDs(app))
      .run([&app, o] { getFip(app, *o); });
}

}  // namespace

// Kept outside the anonymous namespace because networkCmd, in another file, adds the result to the
// `network` group.
cmdtree::Command networkFipCmd(App& app) {
  return cmdtree::Command("fip", "Floating IPs")
      .noArgs()
      .add(fipListCmd(app))
      .add(fipGetCmd(app))
      .add(fipAllocateCmd(app))
      .add(fipAssociateCmd(app))
      .add(fipDisassociateCmd(app))
      .add(fipReleaseCmd(app));
}

}  // namespace veskcmd
