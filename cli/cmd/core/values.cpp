// Shell completion of the values that flags and arguments of several families take.
#include "cmd/core/values.hpp"

#include <set>

#include "cmd/core/paths.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// The events service's topic catalogue; a subscription to any other topic is refused.
const char* const kTopics[][2] = {
    {"billing.budget.breached", "a budget threshold was crossed"},
    {"billing.invoice.issued", "an invoice was issued"},
    {"cluster.failed", "a cluster build failed"},
    {"cluster.ready", "a cluster is ready"},
    {"compute.instance.created", "an instance was created"},
    {"compute.instance.deleted", "an instance was deleted"},
    {"credential.revoked", "a credential was revoked"},
    {"database.ready", "a managed database is ready"},
    {"quota.exceeded", "a request was refused by quota"},
};

}  // namespace

cmdtree::CompletionHook flavorValues(App& app) { return app.flagIDs(kFlavorListPath, "flavors"); }
cmdtree::CompletionHook imageValues(App& app) { return app.flagIDs(kImagesPath, "images"); }
cmdtree::CompletionHook networkValues(App& app) { return app.flagIDs(kNetworksPath, "networks"); }
cmdtree::CompletionHook subnetValues(App& app) { return app.flagIDs(kSubnetsPath, "subnets"); }

// Both field names are passed here, the tier's name and its display_name; projectValues passes
// neither and takes flagList's defaults.
cmdtree::CompletionHook tierValues(App& app) {
  return app.flagList(veskclient::Gateway("GET", "/v1/tiers"), "tiers", "name", "display_name");
}

cmdtree::CompletionHook projectValues(App& app) {
  return app.flagList(veskclient::Gateway("GET", "/v1/projects"), "projects");
}

cmdtree::CompletionHook topicValues(App& app) {
  return app.flagCompletion([](const veskclient::Client& c) {
    // The catalogue goes in before the request is made, so when Send or UnwrapList throws, these
    // entries are still returned, along with any topics already added by then.
    std::vector<cmdtree::Candidate> out;
    std::set<std::string> known;
    for (const auto& t : kTopics) {
      out.push_back({t[0], t[1]});
      known.insert(t[0]);
    }
    // A topic newer than this program shows up once a subscription names it.
    try {
      const Value hooks = veskout::UnwrapList(c.Send(veskclient::Gateway("GET", "/v1/webhooks")), "webhooks");
      // An answer that is not an array gives an empty one, and so no rounds. The conditional
      // yields a temporary, which the range-for keeps alive until the loop ends.
      for (const Value& h : hooks.isArray() ? hooks.asArray() : Array{}) {
        const Value* topics = h.get("topics");
        if (!topics || !topics->isArray()) continue;
        for (const Value& t : topics->asArray()) {
          // insert().second is true only for a topic not yet in known, so a webhook on
          // cluster.ready adds nothing, and a new topic named by three webhooks is offered once.
          if (t.isString() && known.insert(t.asString()).second) out.push_back({t.asString(), "subscribed"});
        }
      }
    } catch (const std::exception&) {
      // The catalogue alone still helps.
    }
    return out;
  });
}

cmdtree::CompletionHook contextValues(App& app) {
  // The configuration is read when the hook runs, not when the command tree is built. The hook
  // keeps a reference, so app must outlive it.
  return [&app](const cmdtree::CompletionRequest&) {
    std::vector<cmdtree::Candidate> out;
    for (const auto& entry : app.cfg.contexts) {
      // With contexts dev and prod and prod current, prod is described as "current context" and
      // dev gets an empty description.
      out.push_back({entry.first, entry.first == app.cfg.currentContext ? "current context" : ""});
    }
    return out;
  };
}

cmdtree::CompletionHook formatValues() {
  return cmdtree::Values({{"json", "JSON (the default on a pipe)"},
                          {"yaml", "YAML"},
                          {"table", "aligned columns (the default on a terminal)"}});
}

// These three strings match the range 0 to 2 that createCredential accepts for --tier, so the two
// change together.
cmdtree::CompletionHook permissionTierValues() {
  return cmdtree::Values({{"0", "read-only"}, {"1", "operate"}, {"2", "destructive"}});
}

}  // namespace veskcmd
