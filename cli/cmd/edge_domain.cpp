// Custom domains on an edge exposure: claim (reserve and mint the challenge), verify
// (read it back and start routing) and release.
#include <ostream>

#include "cmd/core/paths.hpp"
#include "cmd/dns.hpp"
#include "cmd/edge.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"

namespace veskcmd {

namespace {

// Claim POSTs to this path and release DELETEs it, so the two must keep sharing one spelling.
// Verify is not below it: it goes to "/verify" directly under the exposure.
std::string domainPath(const std::string& id) { return memberPath(kExposuresPath, id) + "/domain"; }

// ---- options ----

struct ClaimOpts {
  // Filled from the command line in the order typed. claimDomain reads entries 0 and 1 without a
  // size check and relies on exactArgs(2) in domainClaimCmd.
  std::vector<std::string> args;  // exposure id, domain
};

struct ExposureOpts {
  std::string id;
};

// ---- handlers ----

void claimDomain(App& app, const ClaimOpts& o) {
  const Request req = veskclient::Gateway("POST", domainPath(o.args[0]), Object{{"custom_domain", o.args[1]}});
  // A claim that is still unverified gets its registrar steps here; re-claiming a domain that is
  // already verified adds nothing, because printDomainNextSteps stays silent then. An answer that
  // is not an object is skipped.
  app.send(req, {.then = [&app](veskclient::Client&, const Value& answer) {
                   if (answer.isObject()) printDomainNextSteps(app, answer);
                 }});
}

// Sends a POST without a body, then builds a closing hint from domain_records.traffic in the
// answer.
void verifyDomain(App& app, const ExposureOpts& o) {
  const Request req = veskclient::Gateway("POST", memberPath(kExposuresPath, o.id) + "/verify");
  const auto announce = [&app](veskclient::Client&, const Value& answer) {
    const Value* records = answer.get("domain_records");
    // Without a records object there is no target to name, so the whole note is left out,
    // "verified" included.
    if (!records || !records->isObject()) return;
    const Value* t = records->get("traffic");
    // A named empty object lets the reference below bind to either operand without copying the
    // answer. It has to be declared before that reference and live as long.
    const Value none = Object{};
    const Value& traffic = t && t->isObject() ? *t : none;
    // For example, type "A", name "shop.example.com" and value V give "A shop.example.com at V".
    const std::string target =
        traffic.getString("type") + " " + traffic.getString("name") + " at " + traffic.getString("value");
    app.note("verified. Point " + target +
             " to send visitors there; the exposure reports 'pending' until the edge applies the new config.");
  };
  app.send(req, {.then = announce});
}

void releaseDomain(App& app, const ExposureOpts& o) {
  // This has to stay ahead of the send. Its result is not looked at, so only leaving by an
  // exception or an exit keeps the DELETE from going out.
  app.confirm("Release the custom domain on " + o.id + " — it stops being served and becomes claimable by any tenant");
  const Request req = veskclient::Gateway("DELETE", domainPath(o.id));
  app.send(req);
}

// ---- builders ----

// The exposure, then a domain: the project's DNS zones are the domains it surely owns.
cmdtree::CompletionHook exposureThenDomain(App& app) {
  // Both hooks are built once and owned by the returned lambda. The arguments already given choose
  // between them: none offers exposure ids, one (say exp-1a2b3c4d5e6f) offers zone names, two or
  // more offer nothing.
  return [exposures = exposureIDs(app), domains = app.flagCompletion(zoneNames)](const cmdtree::CompletionRequest& r) {
    if (r.args.empty()) return exposures(r);
    // The empty list needs its full type, since bare braces cannot be an operand of ?:.
    return r.args.size() == 1 ? domains(r) : std::vector<cmdtree::Candidate>{};
  };
}

// The options are shared because parsing happens after this function returns: bindArgs holds a
// plain pointer into them, and the run lambda's copy of o keeps that pointer valid.
cmdtree::Command domainClaimCmd(App& app) {
  auto o = std::make_shared<ClaimOpts>();
  return cmdtree::Command("claim <exposure-id> <domain>",
                          "Claim a domain you own on an exposure (tier 1) — reserves, does not route")
      .longHelp(
          "Reserve a domain you own on an exposure and get the TXT record to publish.\n\n"
          "A claim serves nothing yet. Claims are unique across the whole platform: a name\n"
          "another tenant holds answers 409, without saying who holds it. Re-claiming a domain\n"
          "this project already holds is a no-op, so retries never rotate the token or\n"
          "un-verify a working name.")
      .example("  vesk edge domain claim exp-1a2b3c4d5e6f shop.example.com")
      .exactArgs(2)
      .bindArgs(&o->args)
      .completeArgs(exposureThenDomain(app))
      .run([&app, o] { claimDomain(app, *o); });
}

// exactArgs both enforces the single argument and stores it in o->id, which verifyDomain reads
// once run is called.
cmdtree::Command domainVerifyCmd(App& app) {
  auto o = std::make_shared<ExposureOpts>();
  return cmdtree::Command("verify <exposure-id>",
                          "Read the TXT challenge back and start routing the domain (tier 1)")
      .longHelp(
          "Read the TXT challenge back and start routing the domain: the step that makes it live.\n\n"
          "Idempotent and cheap once verified, so polling after a DNS change is fine.\n"
          "  400  the record is not published yet or holds something else (the answer shows\n"
          "       what was found; registrar changes commonly take a few minutes)\n"
          "  503  no resolver answered (the platform's side; retry shortly)\n"
          "  409  the claim changed while it was being checked (re-read the exposure)\n"
          "After success the exposure goes 'pending' until the edge controllers pull the new\n"
          "configuration.")
      .example("  vesk edge domain verify exp-1a2b3c4d5e6f")
      .exactArgs(1, &o->id)
      .completeArgs(exposureIDs(app))
      .run([&app, o] { verifyDomain(app, *o); });
}

// The confirmation named in the summary is made in releaseDomain, not here, so the help text and
// that handler must change together.
cmdtree::Command domainReleaseCmd(App& app) {
  auto o = std::make_shared<ExposureOpts>();
  return cmdtree::Command("release <exposure-id>",
                          "Stop serving the custom domain (tier 2; confirmation unless --yes)")
      .example("  vesk edge domain release exp-1a2b3c4d5e6f")
      .longHelp(
          "Stop serving the custom domain.\n\n"
          "The exposure and its derived hostname survive; only the custom domain stops being\n"
          "served. The name returns to the global pool the moment the call returns and another\n"
          "tenant may claim it, so a release is not reliably reversible by re-claiming.")
      .exactArgs(1, &o->id)
      .completeArgs(exposureIDs(app))
      .run([&app, o] { releaseDomain(app, *o); });
}

}  // namespace

// The group has no run handler of its own; the work is in its three subcommands. Their handlers
// keep a reference to app, so it must outlive the returned command.
cmdtree::Command edgeDomainCmd(App& app) {
  return cmdtree::Command("domain", "Serve an exposure under a domain you own")
      .longHelp(
          "Serve an exposure under a domain you own. The procedure:\n\n"
          "  1. claim    reserves the name and mints a token\n"
          "  2. publish  the TXT record _vesk-challenge.<domain> = token at your registrar\n"
          "  3. verify   reads it back and starts routing\n"
          "  4. point    the A record at the address that verify prints\n\n"
          "Between claim and verify the name is reserved, not served: an A record published\n"
          "early gets 421 from the gateway. The derived hostname keeps working throughout and\n"
          "survives a release (a custom domain is additive).\n\n"
          "The edge presents a certificate for the domain signed by the platform's configured\n"
          "issuer, which is the internal CA until public ingress exists, so browsers warn;\n"
          "`vesk edge list -o json` reports the state under gateway.internet_reachable.")
      .noArgs()
      .add(domainClaimCmd(app))
      .add(domainVerifyCmd(app))
      .add(domainReleaseCmd(app));
}

}  // namespace veskcmd
