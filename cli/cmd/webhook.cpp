// Outbound event subscriptions: signed deliveries of bus events to a subscriber's URL,
// with the signing secret shown once, the delivery log and test deliveries.
#include <ostream>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// List and create use this path as it stands; requests about one subscription go through
// webhookPath.
const std::string kWebhooks = "/v1/webhooks";

const char* const kSecretWarning =
    "WARNING: the secret below is shown ONCE — store it now. VESK keeps only its sha256 (which is also the HMAC key), "
    "so it cannot be recovered; a lost secret means deleting the webhook and creating a new one. Verify "
    "X-VESK-Signature with key sha256_hex(secret) over the raw request body.";

// The deliveries and test handlers append their own suffix to this result, "/deliveries" or
// "/test", so it must not end in a slash or carry a query.
std::string webhookPath(const std::string& id) { return memberPath(kWebhooks, id); }

// ---- options and requests ----

struct CreateOpts {
  std::string url;
  std::vector<std::string> topics;
  // Kept in the negative so that the default of false creates a live subscription; createRequest
  // inverts it into the "enabled" field.
  bool disabled = false;
};

// Without --disabled the body says "enabled": true, with it false. The topics go in as a JSON
// array in the order given, repeats included. Emptiness is not checked here; createWebhook does
// that before it calls.
Request createRequest(const CreateOpts& o) {
  Array topics;
  for (const std::string& t : o.topics) topics.push_back(t);
  // The answer carries the subscription's signing secret.
  return veskclient::Secret(veskclient::Gateway(
      "POST", kWebhooks, Object{{"url", o.url}, {"topics", std::move(topics)}, {"enabled", !o.disabled}}));
}

// delete, deliveries and test take the subscription's id only.
struct IDOpts {
  // Filled by exactArgs(1, ...) in each builder that uses it. The get command reads its id from
  // here as well.
  std::string id;
};

// ---- handlers ----

void listWebhooks(App& app) {
  // The client and the request are both made inside the callback, so each call of it fetches the
  // list anew. It captures by reference and is meant to run while this function is still on the
  // stack.
  app.watchRun([&] {
    veskclient::Client c = app.client();
    // Each column pairs a heading with the field of the webhook object that it shows.
    app.render(veskout::UnwrapList(c.Send(veskclient::Gateway("GET", kWebhooks)), "webhooks"),
               {{"ID", "id"}, {"URL", "url"}, {"TOPICS", "topics"}, {"ENABLED", "enabled"}, {"CREATED", "created_at"}});
  });
}

// Neither flag is marked required in webhookCreateCmd, so these checks stop an incomplete request
// before it is sent. The URL is looked at first: with both missing, the user hears about --url
// only. An explicit empty --url "" is refused the same way.
void createWebhook(App& app, const CreateOpts& o) {
  if (o.url.empty()) throw usageError("--url is required");
  if (o.topics.empty()) throw usageError("at least one --topic is required");
  const Request req = createRequest(o);
  // The secret is in the answer alone: the warning names it on standard error, the
  // answer goes to standard output, and nothing else keeps it.
  const auto warn = [&app](veskclient::Client&, const Value&) { app.note(kSecretWarning, {.prefix = false}); };
  // The hook ignores the answer it is handed and prints only the fixed text, so the secret itself
  // does not pass through the note.
  app.send(req, {.then = warn});
}

// The list never carries a secret, and neither does this.
void getWebhook(App& app, const IDOpts& o) {
  // Sends the same GET as the list and passes on the id to look for among the "webhooks" entries,
  // rather than asking for the single member path.
  app.showListed(veskclient::Gateway("GET", kWebhooks), "webhooks", "id", o.id, "webhook");
}

void deleteWebhook(App& app, const IDOpts& o) {
  // Asked before anything is sent, because the deletion cannot be undone: creating the webhook
  // again yields a different secret, which the subscriber must then be given.
  app.confirm("Delete webhook " + o.id + " — deliveries stop and its secret is gone for good");
  const Request req = veskclient::Gateway("DELETE", webhookPath(o.id));
  app.send(req);
}

// Works like listWebhooks, with the fetch inside the callback so that a repeated run picks up new
// attempts. The rows keep the order in which the server sent them; nothing is sorted here.
void webhookDeliveries(App& app, const IDOpts& o) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(veskout::UnwrapList(c.Send(veskclient::Gateway("GET", webhookPath(o.id) + "/deliveries")), "deliveries"),
               {{"AT", "at"},
                {"TOPIC", "topic"},
                {"ATTEMPT", "attempt"},
                {"STATUS", "status"},
                {"RESPONSE", "response_code"},
                {"ERROR", "error"}});
  });
}

// The POST carries no body, as the id in the path is all the request supplies. It runs without a
// confirmation, unlike delete.
void testWebhook(App& app, const IDOpts& o) {
  const Request req = veskclient::Gateway("POST", webhookPath(o.id) + "/test");
  app.send(req);
}

// ---- builders ----

cmdtree::CompletionHook webhookIDs(App& app) {
  // Names "id" as the field to complete and "url" as its companion field. The get, delete,
  // deliveries and test commands all share this hook.
  return app.argList(veskclient::Gateway("GET", kWebhooks), "webhooks", "id", "url");
}

cmdtree::Command webhookListCmd(App& app) {
  return cmdtree::Command("list", "List this project's webhooks (never carries secrets)")
      .example("  vesk webhook list")
      .noArgs()
      .run([&app] { listWebhooks(app); });
}

// The run lambda holds a copy of the shared options, because exactArgs keeps an address inside
// them that must stay valid after this function returns.
cmdtree::Command webhookGetCmd(App& app) {
  auto o = std::make_shared<IDOpts>();
  return cmdtree::Command("get <id>", "Show one webhook (never carries its secret)")
      .longHelp(
          "Show one webhook subscription: its URL and topics. The signing secret was printed once, at\n"
          "creation, and is never shown again.")
      .example("  vesk webhook get 0b1d3f5a-hook")
      .exactArgs(1, &o->id)
      .completeArgs(webhookIDs(app))
      .run([&app, o] { getWebhook(app, *o); });
}

// Binding --topic to a vector is what lets it repeat: two uses leave two entries in o->topics. The
// flag is declared before completeFlag refers to it by name, and that order should be kept.
cmdtree::Command webhookCreateCmd(App& app) {
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create", "Create a subscription — the signing secret prints ONCE (tier 1)")
      .longHelp(
          "Subscribe a URL to bus topics. Every matching bus event is POSTed to --url with the\n"
          "X-VESK-Signature header, which the subscriber verifies with sha256_hex(secret) as the\n"
          "HMAC key over the raw request body.\n\n"
          "The URL must be https and must resolve to a routable address: loopback, link-local,\n"
          "RFC 1918 and unique-local targets are refused by the events service's SSRF guard, and\n"
          "its refusal is shown as it came. Unknown topics are refused the same way, with the list\n"
          "of known topics.")
      .example("  vesk webhook create --url https://hooks.example.com/vesk --topic billing.budget.breached")
      .noArgs()
      .flag(&o->url, "url", "subscriber URL (https only; SSRF-guarded server-side)")
      .flag(&o->topics, "topic", "bus topic to subscribe to (repeatable, e.g. billing.budget.breached)",
            cmdtree::Verbatim)
      .completeFlag("topic", topicValues(app))
      .flag(&o->disabled, "disabled", "create the subscription disabled (no deliveries until recreated enabled)")
      .run([&app, o] { createWebhook(app, *o); });
}

// The --yes in the example is not declared here; the prompt it answers comes from app.confirm in
// deleteWebhook.
cmdtree::Command webhookDeleteCmd(App& app) {
  auto o = std::make_shared<IDOpts>();
  return cmdtree::Command("delete <id>", "Delete a subscription (tier 2; confirmation unless --yes)")
      .example("  vesk webhook delete wh-8f2c1a --yes")
      .exactArgs(1, &o->id)
      .completeArgs(webhookIDs(app))
      .run([&app, o] { deleteWebhook(app, *o); });
}

// The "newest first" in the summary describes the server's order, which webhookDeliveries passes
// through unchanged.
cmdtree::Command webhookDeliveriesCmd(App& app) {
  auto o = std::make_shared<IDOpts>();
  return cmdtree::Command("deliveries <id>", "The per-webhook delivery log (one row per attempt, newest first)")
      .example("  vesk webhook deliveries wh-8f2c1a")
      .exactArgs(1, &o->id)
      .completeArgs(webhookIDs(app))
      .run([&app, o] { webhookDeliveries(app, *o); });
}

// The result of the attempt can be read afterwards with the deliveries command, given the same id.
cmdtree::Command webhookTestCmd(App& app) {
  auto o = std::make_shared<IDOpts>();
  return cmdtree::Command("test <id>", "Send a synthetic signed test event through the real delivery path (tier 1)")
      .example("  vesk webhook test wh-8f2c1a")
      .longHelp(
          "POST a synthetic test event to the subscriber with the real signature header. The\n"
          "attempt lands in the delivery log; the test event is never published to the bus. This\n"
          "is how the subscriber's verification is proven before the first real event fires.")
      .exactArgs(1, &o->id)
      .completeArgs(webhookIDs(app))
      .run([&app, o] { testWebhook(app, *o); });
}

}  // namespace

// Only groups the subcommands and has no run handler. A new webhook command must be added to this
// chain to become reachable.
cmdtree::Command webhookCmd(App& app) {
  return cmdtree::Command("webhook", "Outbound event subscriptions (signed deliveries)")
      .noArgs()
      .add(webhookListCmd(app))
      .add(webhookGetCmd(app))
      .add(webhookCreateCmd(app))
      .add(webhookDeleteCmd(app))
      .add(webhookDeliveriesCmd(app))
      .add(webhookTestCmd(app));
}

}  // namespace veskcmd
