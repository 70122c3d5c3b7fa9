// Scoped credentials of the caller's account: minted (the secret shown once and the
// client id remembered on this machine), listed, inspected for use and revoked.
#include <ostream>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Base of the create and revoke requests, the usage read and the completion list. CredentialList,
// CredentialCreate and CredentialRevoke are not given it, so changing it here does not change the
// path those client calls use.
const std::string kCredentials = "/v1/credentials";

// Flags write straight into these fields, so the initial values are what an absent flag means: a
// read-only api-key without expiry. database.cpp has a struct of the same name; the unnamed
// namespaces keep the two apart.
struct CreateOpts {
  std::string kind = "api-key";
  int64_t tier = 0;
  std::string label;
  int64_t expiresIn = 0;
};

struct RevokeOpts {
  std::string id;
};

// Zero or less means no expiry; larger values are the platform's to judge.
std::optional<int64_t> expiry(const CreateOpts& o) {
  return o.expiresIn > 0 ? std::optional<int64_t>(o.expiresIn) : std::nullopt;
}

// The body the platform API client sends for this credential, for the dry run.
Request createRequest(const CreateOpts& o) {
  Object body{{"kind", o.kind}, {"tier", o.tier}, {"label", o.label}};
  // Without an expiry the key is left out, not sent as zero: --expires-in 30 adds expires_in_days
  // 30, while 0 or -5 adds nothing. createCredential passes the same expiry() result to the client
  // call, so both forms agree.
  if (auto days = expiry(o)) body.set("expires_in_days", *days);
  return veskclient::Gateway("POST", kCredentials, Value(std::move(body)));
}

// Credentials this machine minted get the client id it remembered; the platform's list
// does not carry it.
Value withKnownClientIDs(Value list, const veskconfig::KnownCredentials& known) {
  // The list is taken by value, edited in place and returned. Anything but an array passes through
  // untouched, as do entries that are not objects.
  if (!list.isArray()) return list;
  for (Value& item : list.asArray()) {
    if (!item.isObject()) continue;
    auto it = known.find(item.getString("id"));
    // A match sets client_id on the entry, replacing a value already there. Credentials minted on
    // another machine have no match and keep what the platform sent.
    if (it != known.end()) item.asObject().set("client_id", it->second.clientID);
  }
  return list;
}

// ---- handlers ----

void listCredentials(App& app) {
  // The client, the list and the remembered ids are all obtained inside the callback, so running
  // it again shows credentials minted or revoked since the last time.
  app.watchRun([&] {
    veskclient::Client c = app.client();
    Value list = veskout::UnwrapList(c.CredentialList(), "credentials");
    app.render(withKnownClientIDs(std::move(list), app.store().LoadKnownCredentials()),
               {{"ID", "id"},
                {"KIND", "kind"},
                {"TIER", "tier"},
                {"LABEL", "label"},
                {"CLIENT ID", "client_id"},
                {"PROJECT", "project_name"},
                {"REVOKED", "revoked"},
                {"EXPIRES", "expires_at"}});
  });
}

void createCredential(App& app, const CreateOpts& o) {
  // The three checks come before any request is built, so a bad kind, tier or label is reported
  // without contacting the platform. An empty label counts as a missing one.
  if (o.kind != "api-key" && o.kind != "mcp") throw usageError("--kind must be api-key or mcp");
  if (o.tier < 0 || o.tier > 2) throw usageError("--tier must be 0 (read-only), 1 (operate) or 2 (destructive)");
  if (o.label.empty()) throw usageError("--label is required");
  // Passes the same four values that createRequest puts in its body. A new option has to be added
  // to both, or the dry run would show something other than what is minted. These lambdas refer to
  // o and app, so they are valid only until createCredential returns.
  const auto create = [&](veskclient::Client& c) { return c.CredentialCreate(o.kind, o.tier, o.label, expiry(o)); };
  const auto remember = [&](veskclient::Client&, const Value& answer) {
    // Both ids are needed for a useful record: the platform id is the key withKnownClientIDs looks
    // up, and the client id is the value it fills in.
    const std::string id = answer.getString("id"), clientID = answer.getString("client_id");
    if (!id.empty() && !clientID.empty()) {
      // Remembering is a convenience for the list view; the credential exists either way.
      try {
        app.store().RememberCredential(id, clientID, o.label, o.kind, o.tier);
      } catch (const std::exception&) {
      }
    }
    // The text speaks of secrets "below", so it has to be printed before the answer that holds
    // them.
    app.note("WARNING: the client_secret and pat below are shown ONCE — store them now. VESK never stores them; "
             "they cannot be recovered, only revoked and re-issued. The pat is the paste-ready Bearer for agent "
             "runtimes (no 12h re-mint).",
             {.prefix = false});
  };
  app.send(createRequest(o), {.via = create, .then = remember});
}

void credentialUsage(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(veskout::UnwrapList(c.Send(veskclient::Gateway("GET", kCredentials + "/usage")), "credentials"),
               {{"ID", "id"}, {"LABEL", "label"}, {"TIER", "tier"}, {"LAST USED", "last_used_at"}});
  });
}

// The question comes before the request is handed over, so it is asked for a dry run as well,
// unlike in deleteDatabase. ForgetCredential is the counterpart of RememberCredential in
// createCredential and drops this machine's note of the client id.
void revokeCredential(App& app, const RevokeOpts& o) {
  app.confirm("Revoke credential " + o.id);
  // memberPath percent-encodes the id as the platform API client does, so the dry run shows
  // the path that is sent.
  app.send(veskclient::Gateway("DELETE", memberPath(kCredentials, o.id)),
           {.via = [&](veskclient::Client& c) { return c.CredentialRevoke(o.id); },
            .then = [&](veskclient::Client&, const Value&) { app.store().ForgetCredential(o.id); }});
}

// ---- builders ----

cmdtree::Command credentialListCmd(App& app) {
  return cmdtree::Command("list", "List caller-visible credentials (never carries secrets)")
      .example("  vesk credential list")
      .noArgs()
      .run([&app] { listCredentials(app); });
}

cmdtree::Command credentialCreateCmd(App& app) {
  // The flags are bound to addresses inside *o, which must still exist when the command line is
  // parsed, long after this function has returned. The copy of the shared pointer held by the run
  // lambda keeps it alive.
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create", "Mint a scoped credential — the client_secret prints ONCE")
      .example("  vesk credential create --kind mcp --tier 0 --label claude-laptop")
      .noArgs()
      .flag(&o->kind, "kind", "credential kind: api-key|mcp")
      .completeFlag("kind", cmdtree::Values({{"api-key", ""}, {"mcp", ""}}))
      .flag(&o->tier, "tier", "permission tier: 0 read-only, 1 operate, 2 destructive")
      .completeFlag("tier", permissionTierValues())
      .flag(&o->label, "label", "human label (required)")
      .flag(&o->expiresIn, "expires-in", "lifetime in days (1-365; default: never)")
      .run([&app, o] { createCredential(app, *o); });
}

cmdtree::Command credentialUsageCmd(App& app) {
  return cmdtree::Command("usage", "When each credential was last used")
      .example("  vesk credential usage")
      .longHelp(
          "Show last-seen activity per credential. A credential nothing has used is the safe one to\n"
          "revoke; one in daily use is not, however old it looks. Revoking is\n"
          "`vesk credential revoke <id>`.")
      .noArgs()
      .run([&app] { credentialUsage(app); });
}

cmdtree::Command credentialRevokeCmd(App& app) {
  // exactArgs writes the argument into o->id before the handler runs; the run lambda shares
  // ownership so that the address stays valid.
  auto o = std::make_shared<RevokeOpts>();
  return cmdtree::Command("revoke <id>", "Revoke a credential (confirmation unless --yes)")
      .example("  vesk credential revoke 3c9e7a10 --yes")
      .exactArgs(1, &o->id)
      .completeArgs(app.argList(veskclient::Gateway("GET", kCredentials), "credentials", "id", "label"))
      .run([&app, o] { revokeCredential(app, *o); });
}

}  // namespace

cmdtree::Command credentialCmd(App& app) {
  return cmdtree::Command("credential", "Scoped credentials (api-key / mcp)")
      .noArgs()
      .add(credentialListCmd(app))
      .add(credentialCreateCmd(app))
      .add(credentialUsageCmd(app))
      .add(credentialRevokeCmd(app));
}

}  // namespace veskcmd
