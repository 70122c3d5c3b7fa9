// Load balancers (`network lb`): list and get with their SECURITY GROUP and PUBLIC
// facets, the one-command build, and a delete that unwinds everything behind one.
#include <ostream>

#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/network_lb.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {


// Lists, shows and deletes load balancers and gathers these commands, together with create, into
// the `lb` group. List and get fetch the load balancers first, then load two indexes, one of
// floating IPs and edge exposures and one of security groups, and write a facet from each into the
// JSON before rendering it. Delete depends on a fixed order: find the managed group, unpublish,
// cascade, then remove the group. The request builders and small helpers near the end are declared
// in the header, for the other load balancer files to use too.
struct GetOpts {
  std::string id;
};

struct DeleteOpts {
  std::string id;
};

// ---- handlers ----

void listLBs(App& app) {
  // The client and both index loads sit inside the watched body, so a repetition reads the facets
  // afresh along with the load balancers instead of joining new rows to old data.
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.progress("reading the load balancers");
    const Value answer = c.Send(veskclient::OpenStack("GET", kLoadBalancersPath));
    const Value* listed = answer.get("loadbalancers");
    // A missing key, or anything but an array under it, becomes an empty list, so the loop and the
    // table below have an array to work on. It is a separate value because answer is const and the
    // annotations write into the list.
    Value list = listed && listed->isArray() ? *listed : Value(Array{});
    // A facet that cannot be read says "unknown"; it never hides a load balancer.
    app.progress("reading floating IPs and edge exposures");
    // The empty port id asks for all ports, so one load of each index serves every row, rather
    // than a round of reads for each load balancer.
    LBIndexRead<LBPublicIndex> pub = lbLoadPublicIndex(c, "");
    // An error does not rule out an index, since both may be set after a partly failed read. So
    // the failure is only noted, and pub.index goes to the annotation as it is, present or not.
    if (pub.error) app.note("the PUBLIC facet could not be resolved (" + *pub.error + ") — the load balancers are listed anyway");
    app.progress("reading ports and security groups");
    LBIndexRead<LBSecurityIndex> sec = lbLoadSecurityIndex(c, "");
    if (sec.error) {
      app.note("the SECURITY GROUP facet could not be resolved (" + *sec.error + ") — the load balancers are listed anyway");
    }
    // Annotated in place: the security_group and public keys that the last two columns read are
    // written by these two calls.
    for (Value& lb : list.asArray()) {
      lbAnnotatePublic(lb, pub.index);
      lbAnnotateSecurity(lb, sec.index);
    }
    app.render(list, {{"ID", "id"},
                      {"NAME", "name"},
                      {"VIP", "vip_address"},
                      {"PROVISIONING", "provisioning_status"},
                      {"OPERATING", "operating_status"},
                      {"PROVIDER", "provider"},
                      {"SECURITY GROUP", "security_group"},
                      {"PUBLIC", "public"}});
  });
}

void getLB(App& app, const GetOpts& o) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    const Value answer = c.Send(lbGetRequest(o.id));
    const Value* member = answer.get("loadbalancer");
    // Without a filled object there is nothing to annotate, so the answer is shown as it came and
    // no index is read: the member itself when the key exists, as with {"loadbalancer":{}}, and
    // otherwise the whole answer.
    if (!member || !member->isObject() || member->asObject().empty()) {
      app.render(member ? *member : answer);
      return;
    }
    Value lb = *member;
    // Narrows both index loads to the one port that matters here. An empty id would widen them to
    // all ports, the form that listLBs uses.
    const std::string vipPort = lb.getString("vip_port_id");
    LBIndexRead<LBPublicIndex> pub = lbLoadPublicIndex(c, vipPort);
    if (pub.error) app.note("the public facet could not be resolved (" + *pub.error + ") — the load balancer is shown anyway");
    LBIndexRead<LBSecurityIndex> sec = lbLoadSecurityIndex(c, vipPort);
    if (sec.error) {
      app.note("the security-group facet could not be resolved (" + *sec.error + ") — the load balancer is shown anyway");
    }
    lbAnnotatePublic(lb, pub.index);
    lbAnnotateSecurity(lb, sec.index);
    app.render(lb);
  });
}

void deleteLB(App& app, const DeleteOpts& o) {
  app.confirm("Delete load balancer " + o.id +
              " with its listeners, pools and members (and its floating IP and public hostname, if it is "
              "internet-facing, plus the security group this platform created for its listener port)");
  // Built ahead of the dry-run check so that the request a dry run shows is the very one sent
  // further down.
  const Request del = lbCascadeDeleteRequest(o.id);
  // A dry run ends here, before a client exists, so nothing is discovered. The note has to
  // describe in words the steps that the one displayed request leaves out.
  if (app.dryRunRequest(del)) {
    app.note(
        "dry run shows the load-balancer delete only; an edge exposure and a floating IP on its VIP port are "
        "discovered live and removed FIRST, in that order, and a security group named {load balancer name}-lb on "
        "that same port is removed AFTER the cascade (Neutron refuses to delete a group still in use)");
    return;
  }
  veskclient::Client c = app.client();
  // Found while the VIP port still exists; deleted once the cascade has freed it.
  app.progress("finding the listener security group");
  // When the group cannot be told, the reason travels in group.error and the delete carries on.
  const LBManagedGroup group = lbManagedGroup(c, o.id);
  app.progress("removing the public hostname and floating IP, if any");
  // Has to come before the cascade, because the floating IP and the exposure are found through the
  // VIP port, which goes away with the load balancer. lbUnpublish reports trouble in its lines
  // instead of throwing, so a failure here does not keep the load balancer from being deleted.
  for (const std::string& line : lbUnpublish(c, o.id)) app.note(line);
  app.progress("deleting the load balancer with everything under it");
  // If this request throws, the handler ends here: the group is left alone, which fits, as its
  // port may still exist. The hostname and floating IP may already be gone by then, and the notes
  // printed above are the account of that.
  const Value answer = c.Send(del);
  // Only the progress line depends on the id. lbDeleteManagedGroup is called regardless, with
  // whatever the lookup found, its error text included.
  if (!group.id.empty()) app.progress("deleting the listener security group " + group.name);
  for (const std::string& line : lbDeleteManagedGroup(c, group)) app.note(line);
  app.render(answer);
}

// ---- builders ----

cmdtree::Command lbListCmd(App& app) {
  return cmdtree::Command("list",
                          "List load balancers, with the security group on each VIP and the public hostname of any "
                          "that is internet-facing")
      .example("  vesk network lb list\n"
               "  vesk network lb list -o json --query \"[?provisioning_status=='ERROR'].id\"")
      .longHelp(
          "List the project's load balancers with two facets a raw listing hides.\n"
          "\n"
          "PUBLIC is the edge hostname and its status ('pending' until the edge syncs, 'active' after) when a\n"
          "floating IP sits on the VIP port and an edge exposure targets it, and \"internal only\" otherwise;\n"
          "it is joined from the project's floating IPs and edge exposures.\n"
          "\n"
          "SECURITY GROUP is the name of the group this platform manages for the listener when it is on the\n"
          "VIP port; otherwise a dash followed by what the port carries instead.\n"
          "\n"
          "A read that fails makes the column say \"unknown\", never \"none\", and the reason goes to standard\n"
          "error; the load balancers are never hidden behind a failed read.")
      .noArgs()
      .run([&app] { listLBs(app); });
}

cmdtree::Command lbGetCmd(App& app) {
  // Held by the run closure as well, so the address given to exactArgs stays valid after this
  // builder returns.
  auto o = std::make_shared<GetOpts>();
  return cmdtree::Command("get <id>",
                          "Show one load balancer with its listener and pool ids, the security group on its VIP and "
                          "its public hostname, if any")
      .example("  vesk network lb get 7e2b4c18-lb")
      .longHelp(
          "Show one load balancer.\n"
          "\n"
          "provisioning_status is the control-plane state (is the service done editing it) and\n"
          "operating_status the data-plane state (is traffic flowing): ACTIVE with ONLINE is the healthy\n"
          "pair, and ACTIVE with OFFLINE has no working member.\n"
          "\n"
          "public, public_hostname, public_status and floating_ip_address are the internet-facing facet\n"
          "('pending' means the edge has not synced the hostname yet, 'active' that it serves it).\n"
          "security_group and security_group_id name the managed listener group; a dash means the platform\n"
          "manages none, and the cell says what the port carries instead.")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kLoadBalancersPath, "loadbalancers"))
      .run([&app, o] { getLB(app, *o); });
}

cmdtree::Command lbDeleteCmd(App& app) {
  // No --yes flag is declared on this command; the confirmation it answers is asked by app.confirm
  // in deleteLB.
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <id>",
                          "Delete a load balancer and everything behind it, its floating IP, hostname and managed "
                          "security group included (tier 2; confirmation unless --yes)")
      .example("  vesk network lb delete 7e2b4c18-lb\n"
               "  vesk network lb delete 7e2b4c18-lb --yes")
      .longHelp(
          "Delete a load balancer with its listeners, pools, health monitors and members (a cascade delete:\n"
          "the service refuses to delete a load balancer that still has a listener).\n"
          "\n"
          "An internet-facing one is unwound in an order that leaves nothing dangling: its edge exposure goes\n"
          "first (the hostname goes down at the edge's next sync), then its floating IP (billed while\n"
          "allocated), then the load balancer. Both are discovered live, so ones attached by hand are found\n"
          "too; if discovery fails, the load balancer is still deleted and the command says what may remain.\n"
          "\n"
          "The listener security group goes last, after the cascade, because the networking service refuses\n"
          "to delete a group that is still on a port. Only a group named exactly after the load balancer with\n"
          "\"-lb\" and attached to its VIP port is touched, even when a group you attached alone opens the\n"
          "listener; a group that cannot be deleted is reported and not retried.\n"
          "\n"
          "Every connection through the VIP drops at once, and the VIP address returns to the subnet's pool\n"
          "unreserved: a replacement gets a different address.")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kLoadBalancersPath, "loadbalancers"))
      .run([&app, o] { deleteLB(app, *o); });
}

}  // namespace

Request lbGetRequest(const std::string& id) { return veskclient::OpenStack("GET", memberPath(kLoadBalancersPath, id)); }

Request lbCascadeDeleteRequest(const std::string& id) {
  Request r = veskclient::OpenStack("DELETE", memberPath(kLoadBalancersPath, id));
  // The service refuses a plain delete while a listener still exists; with this parameter a single
  // request takes the listeners, pools and members along.
  r.query = "cascade=true";
  return r;
}

// A key that holds null or an array falls back just like an absent one. Callers can read fields
// without a null check, but cannot tell a missing object from an empty one; getLB needs that
// difference and so tests the member itself.
Value lbUnwrap(const Value& answer, std::string_view key) {
  const Value* m = answer.get(key);
  return m && m->isObject() ? *m : Value(Object{});
}

bool lbNotFound(const std::exception& e) {
  // Casting the pointer, not the reference, gives null for any other exception type instead of
  // throwing, so such an error simply answers false. The status is read only once the cast has
  // succeeded.
  auto* api = dynamic_cast<const veskclient::Error*>(&e);
  return api && api->status() == 404;
}

// Outside the anonymous namespace, like the helpers above, because another file links to it:
// networkCmd adds the result as the `lb` group.
cmdtree::Command lbCmd(App& app) {
  return cmdtree::Command("lb", "Load balancers (Octavia/OVN — L4; east-west unless --internet-facing)")
      .longHelp(
          "Load balancers on the platform's load-balancing service (OVN provider).\n"
          "\n"
          "Layer 4 only: TCP and UDP are forwarded and nothing is terminated. There is no TLS offload and\n"
          "there are no host or path rules, so certificates live on the backends.\n"
          "\n"
          "East-west by default: the VIP is allocated on the tenant subnet named at creation and answers\n"
          "from inside the project's networks only.\n"
          "\n"
          "Two ways to publish one:\n"
          "  --internet-facing   a hostname on the platform edge (198.51.100.10), no public IPv4 address used\n"
          "  a floating IP       from the public pool (203.0.113.0/24) attached to the VIP by hand, for\n"
          "                      direct layer-4 reach\n"
          "\n"
          "Errors: a 502 means the load-balancing service is not answering, which is not the same as an\n"
          "empty list; a 404 on an id means it is not this project's, because the gateway derives the\n"
          "project from the credential on the server side.")
      .noArgs()
      .add(lbListCmd(app))
      .add(lbGetCmd(app))
      .add(lbCreateCmd(app))
      .add(lbDeleteCmd(app));
}

}  // namespace veskcmd
