// Edge exposures: public hostnames on the tenant edge gateway that forward HTTPS to an
// address the project owns; listed, shown, resynced, exposed and deleted.
#include <ostream>

#include "cmd/core/paths.hpp"
#include "cmd/dns.hpp"
#include "cmd/edge.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"

namespace veskcmd {

namespace {

// Builds the edge command, the requests behind it and the notes printed after an exposure is
// created. The request builders, the id completion and printDomainNextSteps have external linkage,
// while options, handlers and most command builders stay private to this source. Reads go through
// app.watchRun, and writes through app.send. The edge picks up changes at its next sync, so an
// accepted write does not mean the hostname already behaves accordingly; that is why expose reads
// the answer and tells the user what is still to come.
std::string exposurePath(const std::string& id) { return memberPath(kExposuresPath, id); }

}  // namespace

// Serves both the list command and the completion of exposure ids, so the two ask the same
// question.
Request exposureListRequest() { return veskclient::Gateway("GET", kExposuresPath); }

Request exposureGetRequest(const std::string& id) { return veskclient::Gateway("GET", exposurePath(id)); }

// The port goes out as a number and is not checked here: the 1-65535 rule is enforced in expose,
// so another caller has to check it itself.
Request exposureCreateRequest(const std::string& name, const std::string& targetIP, int64_t targetPort,
                              const std::string& customDomain) {
  // HTTPS is the only protocol the edge accepts, so none is ever sent.
  Object body{{"name", name}, {"target_ip", targetIP}, {"target_port", targetPort}};
  // Without a domain the key is left out altogether instead of being sent as an empty string.
  if (!customDomain.empty()) body.set("custom_domain", customDomain);
  return veskclient::Gateway("POST", kExposuresPath, std::move(body));
}

Request exposureDeleteRequest(const std::string& id) { return veskclient::Gateway("DELETE", exposurePath(id)); }

cmdtree::CompletionHook exposureIDs(App& app) { return app.argList(exposureListRequest(), "exposures"); }

namespace {

// A text member of an object member (empty when either is missing or of another kind).
std::string nestedString(const Value& v, std::string_view outer, std::string_view key) {
  const Value* o = v.get(outer);
  return o && o->isObject() ? o->getString(key) : "";
}

}  // namespace

// Prints the remaining steps for a custom domain that does not route yet. An exposure without one,
// or whose status is exactly "verified", prints nothing; any other status counts as not verified.
// The exposure is expected to be an object, which expose checks before calling.
void printDomainNextSteps(App& app, const Value& exposure) {
  const std::string domain = exposure.getString("custom_domain");
  if (domain.empty() || exposure.getString("domain_status") == "verified") return;
  const Value* records = exposure.get("domain_records");
  // Stands in when the answer has no domain_records object, so the steps still print, with blanks
  // where the details would be. It has to be a named local because r is a reference that may bind
  // to it.
  const Value none = Object{};
  const Value& r = records && records->isObject() ? *records : none;
  // The steps are numbered because their order counts: the TXT record comes before the verify
  // command, and the traffic record comes last, once routing has started. The type in step 3 is
  // taken from the answer, so the text is not tied to one kind of record.
  app.note(domain + " is CLAIMED but NOT ROUTED. At your registrar, in this order:\n" + "  1. TXT " +
           nestedString(r, "verification", "name") + " = " + nestedString(r, "verification", "value") + "\n" +
           "  2. vesk edge domain verify " + exposure.getString("id") + "        <- this starts the routing\n" +
           "  3. " + nestedString(r, "traffic", "type") + " " + nestedString(r, "traffic", "name") + " = " +
           nestedString(r, "traffic", "value"));
}

namespace {

// ---- options ----

struct ShowOpts {
  std::string id;
};

// The port is 64 bits wide, so an oversized number such as 70000 arrives intact and can be refused
// by range. Its initial 0 lies outside that range too.
struct ExposeOpts {
  std::string name, targetIP, domain;
  int64_t targetPort = 0;
};

struct DeleteOpts {
  std::string id;
};

// Each pair is a heading and the key it reads from a row; TARGET, for example, shows target_ip. A
// renamed key in the answer has to be followed here.
const std::vector<Column> kExposureColumns = {
    {"ID", "id"},
    {"NAME", "name"},
    {"HOSTNAME", "hostname"},
    {"TARGET", "target_ip"},
    {"PORT", "target_port"},
    {"STATUS", "status"},
    {"DOMAIN", "custom_domain"},
    {"DOMAIN-STATUS", "domain_status"},
};

// ---- handlers ----

void listExposures(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    // Kept whole at first, because the format decides what is shown: a table needs the exposures
    // list alone, while the other formats print the full answer. It is not const so that the list
    // can be moved out of it.
    Value answer = c.Send(exposureListRequest());
    // A table shows the rows; json and yaml keep the gateway block beside them.
    if (app.format == "table" && answer.isObject()) answer = veskout::UnwrapList(std::move(answer), "exposures");
    app.render(answer, kExposureColumns);
  });
}

void showExposure(App& app, const ShowOpts& o) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(c.Send(exposureGetRequest(o.id)));
  });
}

void resyncEdge(App& app) {
  // The request has no body: it asks the edge to take what the API already holds, so there is
  // nothing to pass.
  const Request req = veskclient::Gateway("POST", "/v1/edge/resync");
  app.send(req);
}

void expose(App& app, const ExposeOpts& o) {
  // Port numbers are 16 bits wide and 0 is not usable as a target, so 0 and 65536 are refused
  // here, before any request is built, while 8443 passes.
  if (o.targetPort < 1 || o.targetPort > 65535) throw usageError("--target-port must be within 1-65535");
  const Request req = exposureCreateRequest(o.name, o.targetIP, o.targetPort, o.domain);
  // Receives the answer to the create request. An answer that is not an object has no fields to
  // read, so it produces no notes. The domain steps come before the hostname note, and both may
  // appear for one exposure.
  const auto announce = [&app](veskclient::Client&, const Value& answer) {
    if (!answer.isObject()) return;
    printDomainNextSteps(app, answer);
    // The hostname is derived by the platform, not from the options, so it has to be read from the
    // answer; without one the note is dropped.
    if (const std::string host = answer.getString("hostname"); !host.empty()) {
      app.note(host + " starts 'pending' — it turns 'active' once the edge acknowledges the new config on its next "
                      "sync. TLS terminates at the edge with the lab's internal-CA wildcard: clients must trust the "
                      "lab CA (as they already do for the portal) until the delegated DNS zone brings public "
                      "certificates.");
    }
  };
  // The callback is handed over rather than called here, because its notes depend on what the
  // platform answered.
  app.send(req, {.then = announce});
}

void deleteExposure(App& app, const DeleteOpts& o) {
  // The question comes before the request is sent. No result is tested here, so a refusal stops
  // the deletion only if confirm does not return; keep that in mind when changing it.
  app.confirm("Delete edge exposure " + o.id + " — its public hostname stops being served at the edge's next sync");
  const Request req = exposureDeleteRequest(o.id);
  app.send(req);
}

// ---- builders ----

cmdtree::Command edgeListCmd(App& app) {
  // The list takes no options, so the handler captures just the App, by reference; the App must
  // outlive the command.
  return cmdtree::Command("list", "List this project's edge exposures with their derived status")
      .example("  vesk edge list")
      .longHelp(
          "List this project's edge exposures.\n\n"
          "STATUS is derived, never stored: 'active' only when the edge acknowledged a\n"
          "configuration at least as new as the row, 'pending' between a mutation and the sync.\n"
          "-o json also shows the gateway block (the edge's VIP, wildcard, TLS, sync state and\n"
          "internet_reachable).")
      .noArgs()
      .run([&app] { listExposures(app); });
}

// Completion offers the ids from the project's own exposure list, while an id typed by hand goes
// to the platform unchecked.
cmdtree::Command edgeShowCmd(App& app) {
  auto o = std::make_shared<ShowOpts>();
  return cmdtree::Command("show <id>", "Show one exposure with its derived status")
      .example("  vesk edge show exp-1a2b3c4d5e6f")
      .exactArgs(1, &o->id)
      .completeArgs(exposureIDs(app))
      .run([&app, o] { showExposure(app, *o); });
}

cmdtree::Command edgeResyncCmd(App& app) {
  return cmdtree::Command("resync", "Push the current exposure set to the edge now")
      .example("  vesk edge resync")
      .longHelp(
          "Push the current exposure set to the edge now.\n\n"
          "Resync reconciles the edge against what the API already holds; it changes no\n"
          "exposure. Use it when a row has sat at 'pending' longer than a sync interval. A\n"
          "wrong row must be fixed instead: resync publishes it faithfully.")
      .noArgs()
      .run([&app] { resyncEdge(app); });
}

// Completion for --domain offers the names of the project's DNS zones without their final dot, the
// form the flag expects. These are suggestions: a domain hosted elsewhere can be typed as well.
// Required makes both target flags mandatory, and the port's range is checked later, in expose.
cmdtree::Command edgeExposeCmd(App& app) {
  auto o = std::make_shared<ExposeOpts>();
  return cmdtree::Command("expose <name>", "Publish a hostname for one of your addresses (tier 1)")
      .longHelp(
          "Publish {name}-{tenant-slug} under the edge's wildcard domain, forwarding HTTPS to\n"
          "--target-ip:--target-port.\n\n"
          "There is no --protocol flag: HTTPS is the only protocol the gateway accepts, and a\n"
          "flag with one legal value would only let you pick a refusal.\n\n"
          "The target must be an address your project owns (a floating IP or a fixed IP); the\n"
          "platform's refusals arrive verbatim, and quota refusals (the tier's ceiling, the\n"
          "platform-wide ceiling) name the numbers.")
      .example("  vesk edge expose shop --target-ip 10.0.0.12 --target-port 8443")
      .exactArgs(1, &o->name)
      .completeArgs(cmdtree::FreeText())
      .flag(&o->targetIP, "target-ip", "floating IP or fixed IP your project owns (required; verified against Neutron)",
            cmdtree::Required)
      .flag(&o->targetPort, "target-port", "port your workload serves on at --target-ip (required, 1-65535)",
            cmdtree::Required)
      .flag(&o->domain, "domain",
            "a domain YOU own (shop.example.com) — claimed, not routed until 'vesk edge domain verify'")
      .completeFlag("domain", app.flagCompletion(zoneNames))
      .run([&app, o] { expose(app, *o); });
}

// The id argument is completed from the same list as in show. The options live in a shared_ptr
// because the handler runs long after this builder has returned.
cmdtree::Command edgeDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <id>",
                          "Un-publish an exposure — its hostname goes DOWN (tier 2; confirmation unless --yes)")
      .example("  vesk edge delete exp-1a2b3c4d5e6f --yes")
      .longHelp(
          "Un-publish an exposure.\n\n"
          "The edge drops the hostname on its next sync; its callers then get 421 from the\n"
          "gateway. Deletion is tier 2 so that a leaked operate-tier credential cannot\n"
          "un-publish a production endpoint.")
      .exactArgs(1, &o->id)
      .completeArgs(exposureIDs(app))
      .run([&app, o] { deleteExposure(app, *o); });
}

}  // namespace

// The domain group belongs here because the notes printed after an expose send the user to "vesk
// edge domain verify". Calling edge alone does no work of its own: the group has no run handler
// and accepts no arguments.
cmdtree::Command edgeCmd(App& app) {
  return cmdtree::Command("edge", "Public hostnames on the tenant edge gateway (north-south)")
      .longHelp(
          "Public hostnames on the tenant edge gateway (north-south traffic).\n\n"
          "An exposure is {name, target_ip, target_port}. Its hostname is derived as\n"
          "{name}-{tenant-slug} under the edge's wildcard domain and cannot be chosen: the\n"
          "hostname is the edge's routing key, and a client-settable hostname could be pointed\n"
          "at somebody else. The edge terminates TLS for the wildcard and forwards by Host\n"
          "header. Certificates come from the platform's internal CA until a real DNS zone is\n"
          "delegated (a configuration change, not an architectural one).\n\n"
          "A new or changed exposure is 'pending' until the edge controllers pull and\n"
          "acknowledge the rendered configuration; 'active' is only reported for a hostname\n"
          "the edge has actually wired.\n\n"
          "target_ip must be a floating or fixed IP your project owns, verified against\n"
          "Neutron under your own credential; an address in the platform's own fabric range is\n"
          "refused outright.\n\n"
          "A 404 on an id means the exposure is not this project's: another tenant's exposure\n"
          "is indistinguishable from one that does not exist.")
      .noArgs()
      .add(edgeListCmd(app))
      .add(edgeShowCmd(app))
      .add(edgeResyncCmd(app))
      .add(edgeExposeCmd(app))
      .add(edgeDomainCmd(app))
      .add(edgeDeleteCmd(app));
}

}  // namespace veskcmd
