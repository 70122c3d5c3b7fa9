// Deny-only organisation policies, attached to the account root or an OU.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `policy` command group on one gateway collection, whose path is held here. For
// create, the flags are gathered as text, createBody checks them and turns them into JSON, and
// only then is a request made and sent. Showing a policy and completing its id both use the same
// GET as the list, while delete addresses one policy by id. A policy must carry a tier ceiling or
// a deny rule, and that is enforced before anything is sent.
const std::string kPolicies = "/v1/org/policies";

struct CreateOpts {
  // maxTier stays text so that empty can mean "not given". As a plain integer its default would be
  // confused with 0, which is a real ceiling.
  std::string target, name, maxTier, reason;
  std::vector<std::string> denyMethods, denyPaths;
};

struct DeleteOpts {
  std::string id;
};

struct GetOpts {
  std::string id;
};

// A tier ceiling as a decimal integer from 0 to 2 (a sign and leading zeros allowed).
std::optional<int64_t> tierCeiling(const std::string& text) {
  // A view into text, so dropping the sign copies nothing; it is valid because text outlives the
  // call.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Refuses an empty text, a lone sign, a second sign, spaces and fractions: "+", "+-1" and "1.5"
  // all end here.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::size_t first = digits.find_first_not_of('0');
  // Only zeros were left, so "0", "000" and "-0" all give 0. This must precede the next test,
  // which would refuse "-0" and would index with npos.
  if (first == std::string_view::npos) return 0;
  // Counts the digits after the leading zeros instead of converting, so a very long number cannot
  // overflow. "002" leaves one digit and gives 2; "10" leaves two and is refused; "3" and "-1" are
  // refused as well.
  if (negative || digits.size() - first > 1 || digits[first] > '2') return std::nullopt;
  return digits[first] - '0';
}

Array texts(const std::vector<std::string>& values) {
  Array out;
  for (const std::string& v : values) out.push_back(v);
  return out;
}

Value createBody(const CreateOpts& o) {
  // Target and name go out even when empty; by the flag's help, an empty target means the account
  // root.
  Object body{{"target", o.target}, {"name", o.name}};
  if (!o.maxTier.empty()) {
    auto tier = tierCeiling(o.maxTier);
    if (!tier) throw usageError("--max-tier must be 0, 1 or 2");
    body.set("max_tier", *tier);
  }
  if (!o.denyMethods.empty() || !o.denyPaths.empty()) {
    // All methods and paths go into a single deny rule. If only one kind was given, the other is
    // sent as an empty array, which the flags' help describes as "all": --deny-method DELETE alone
    // covers every path.
    body.set("deny", Array{Object{{"methods", texts(o.denyMethods)},
                                  {"paths", texts(o.denyPaths)},
                                  {"reason", o.reason}}});
  }
  // Looks at the members that were set, not at their values, so --max-tier 0 alone is enough,
  // while a target and a name alone are refused.
  if (!body.find("max_tier") && !body.find("deny")) {
    throw usageError("a policy must express something: pass --max-tier, or at least one of --deny-method / --deny-path");
  }
  return body;
}

void listPolicies(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(veskout::UnwrapList(c.Send(veskclient::Gateway("GET", kPolicies)), "policies"));
  });
}

void createPolicy(App& app, const CreateOpts& o) {
  // createBody throws on bad flags while the request is still being built, so nothing reaches send
  // in that case.
  const Request req = veskclient::Gateway("POST", kPolicies, createBody(o));
  app.send(req, {.watched = true});
}

void deletePolicy(App& app, const DeleteOpts& o) {
  const Request req = veskclient::Gateway("DELETE", memberPath(kPolicies, o.id));
  // Replaces the gateway's answer with the id that was deleted, so the output does not depend on
  // the reply's shape.
  app.send(req, {.then = [&](veskclient::Client&, Value& answer) { answer = Object{{"deleted", o.id}}; },
                 .watched = true});
}

void getPolicy(App& app, const GetOpts& o) {
  app.showListed(veskclient::Gateway("GET", kPolicies), "policies", "id", o.id, "policy");
}

cmdtree::Command orgPolicyListCmd(App& app) {
  return cmdtree::Command("list", "List this account's organization policies")
      .example("  vesk org policy list")
      .aliases({"ls"})
      .noArgs()
      .run([&app] { listPolicies(app); });
}

cmdtree::Command orgPolicyCreateCmd(App& app) {
  // Shared with the handler, because the flags fill it after this function has returned.
  auto o = std::make_shared<CreateOpts>();
  // The tier values offered by completion are only suggestions; tierCeiling still decides what is
  // accepted.
  return cmdtree::Command("create", "Attach a policy to the account root or an OU")
      .longHelp(
          "Attach a policy to the account root or to an OU. A policy only ever takes rights away: tier\n"
          "ceilings compose by minimum down the tree and deny rules accumulate, so attaching one can\n"
          "only reduce what is reachable below it. The organisation endpoints under /v1/org are never\n"
          "denied, so no policy can make its own removal impossible.")
      .example(
          "  vesk org policy create --target prod --name no-deletes --deny-method DELETE\n"
          "  vesk org policy create --name freeze --max-tier 0\n"
          "  vesk org policy create --target staging --deny-method POST,PUT,DELETE --deny-path /v1/buckets")
      .noArgs()
      .flag(&o->target, "target", "OU path this applies to (default: the account root — every project)")
      .flag(&o->name, "name", "a name you will recognise in a refusal")
      .flag(&o->maxTier, "max-tier", "ceiling on the effective tier: 0 read-only, 1 operate, 2 destroy")
      .completeFlag("max-tier", permissionTierValues())
      .flag(&o->denyMethods, "deny-method", "HTTP methods to deny (empty = all)")
      .flag(&o->denyPaths, "deny-path", "API path prefixes to deny (empty = all)")
      .flag(&o->reason, "reason", "why — echoed in the refusal the caller sees")
      .run([&app, o] { createPolicy(app, *o); });
}

cmdtree::Command orgPolicyGetCmd(App& app) {
  auto o = std::make_shared<GetOpts>();
  return cmdtree::Command("get <policy-id>", "Show one organization policy")
      .example("  vesk org policy get 7d9f1b3c-pol")
      .exactArgs(1, &o->id)
      .completeArgs(app.argList(veskclient::Gateway("GET", kPolicies), "policies"))
      .run([&app, o] { getPolicy(app, *o); });
}

cmdtree::Command orgPolicyDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <policy-id>", "Remove an organization policy")
      .example("  vesk org policy delete pol-4b1e9c")
      .exactArgs(1, &o->id)
      .completeArgs(app.argList(veskclient::Gateway("GET", kPolicies), "policies"))
      .run([&app, o] { deletePolicy(app, *o); });
}

}  // namespace

cmdtree::Command orgPolicyCmd(App& app) {
  return cmdtree::Command("policy", "Deny-only guardrails attached to the account or an OU")
      .aliases({"policies"})
      .noArgs()
      .add(orgPolicyListCmd(app))
      .add(orgPolicyGetCmd(app))
      .add(orgPolicyCreateCmd(app))
      .add(orgPolicyDeleteCmd(app));
}

}  // namespace veskcmd
