// Contexts of the configuration file: create or update, switch, list.
#include <ostream>

#include "cmd/core/app.hpp"
#include "cmd/core/values.hpp"
#include "cmd/families.hpp"
#include "text/text.hpp"

namespace veskcmd {

namespace {

// Each field is set only when its flag was given, even with an empty value.
struct SetContextOpts {
  // The positional argument and the key in the contexts map. It is a plain string, not an
  // optional, because the command demands exactly one argument.
  std::string name;
  std::optional<std::string> api, issuer, factory, billing, mcp, cacertFile, clusterNamespace;
};

// The rendered context: the seven service fields, never the stored login.
veskout::Record contextRecord(const veskconfig::Context& c) {
  // An explicit list, so a field newly added to the context type stays out of the output until it
  // is named here.
  return {
      {"api_url", "apiurl", c.apiURL, false},
      {"issuer_url", "issuerurl", c.issuerURL, false},
      {"factory_url", "factoryurl", c.factoryURL, false},
      {"billing_url", "billingurl", c.billingURL, false},
      {"mcp_url", "mcpurl", c.mcpURL, false},
      {"cacert", "cacert", c.caCert, true},
      {"cluster_namespace", "clusternamespace", c.clusterNamespace, false},
  };
}

// Writes the whole in-memory configuration, so callers must finish changing app.cfg first.
void saveConfig(App& app) {
  viaErrAPI([&] { app.store().Save(app.cfg); });
}

void setContext(App& app, const SetContextOpts& o) {
  veskconfig::Context c;
  // Starts from a copy of the stored context, so flags that were not given keep their old values
  // and the stored login survives an update. A name that is unknown, or present without a value,
  // starts from an empty context.
  if (auto it = app.cfg.contexts.find(o.name); it != app.cfg.contexts.end() && it->second) c = *it->second;
  // Base URLs lose their trailing slashes, so "host/api/" is stored as "host/api". The MCP
  // endpoint, the CA path and the namespace below are kept exactly as typed.
  if (o.api) c.apiURL = std::string(vesktext::TrimTrailingSlashes(*o.api));
  if (o.issuer) c.issuerURL = std::string(vesktext::TrimTrailingSlashes(*o.issuer));
  if (o.factory) c.factoryURL = std::string(vesktext::TrimTrailingSlashes(*o.factory));
  if (o.billing) c.billingURL = std::string(vesktext::TrimTrailingSlashes(*o.billing));
  if (o.mcp) c.mcpURL = *o.mcp;
  if (o.cacertFile) c.caCert = *o.cacertFile;
  if (o.clusterNamespace) c.clusterNamespace = *o.clusterNamespace;
  // Stored before any defaults are filled in, so the file holds only what was set. The record
  // rendered at the end passes through withDefaults and may show values that the file lacks.
  app.cfg.contexts[o.name] = c;
  // The first context created becomes current by itself; later ones leave the selection alone
  // until use-context is run.
  if (app.cfg.currentContext.empty()) app.cfg.currentContext = o.name;
  saveConfig(app);
  app.note("context " + veskjson::Quote(o.name) + " written to ~/.vesk/config.json");
  app.renderRecord(contextRecord(withDefaults(c)));
}

void useContext(App& app, const std::string& name) {
  auto it = app.cfg.contexts.find(name);
  // An entry can exist without a value, and that counts as missing too. Checking before the
  // assignment keeps currentContext from naming a context that cannot be used.
  if (it == app.cfg.contexts.end() || !it->second) {
    throw failure("context " + veskjson::Quote(name) + " does not exist (create it: vesk config set-context)");
  }
  app.cfg.currentContext = name;
  saveConfig(app);
  app.note("current context is now " + veskjson::Quote(name));
}

void listContexts(App& app) {
  Array rows;
  for (const auto& [name, stored] : app.cfg.contexts) {
    // An entry without a value still gets a row, filled from the defaults, instead of being
    // dereferenced. The stored contexts are not changed by listing them.
    const veskconfig::Context c = withDefaults(stored ? *stored : veskconfig::Context{});
    rows.push_back(Object{{"name", name},
                          {"api_url", c.apiURL},
                          {"issuer", c.issuerURL},
                          {"current", name == app.cfg.currentContext}});
  }
  app.render(Value(std::move(rows)),
             {{"NAME", "name"}, {"API", "api_url"}, {"ISSUER", "issuer"}, {"CURRENT", "current"}});
}

// A context name as the one argument.
cmdtree::CompletionHook contextArgs(App& app) {
  // Completes the first argument only: once "lab" is typed, a further word gets no suggestions.
  // The value hook is built once and kept in the lambda.
  return [values = contextValues(app)](const cmdtree::CompletionRequest& r) {
    return r.args.empty() ? values(r) : std::vector<cmdtree::Candidate>{};
  };
}

}  // namespace

cmdtree::Command configCmd(App& app) {
  // Both option holders are shared with the run lambdas, since the parser writes into them through
  // raw pointers after this function has returned.
  auto set = std::make_shared<SetContextOpts>();
  auto useName = std::make_shared<std::string>();
  cmdtree::Command cmd("config", "Manage vesk contexts (~/.vesk/config.json)");
  cmd.noArgs();
  cmd.add(cmdtree::Command("set-context <name>", "Create or update a context (service base URLs; VIP defaults apply)")
              .example("  vesk config set-context lab --api https://api.lab.example --cacert-file ./lab-ca.pem")
              .exactArgs(1, &set->name)
              .completeArgs(contextArgs(app))
              .flag(&set->api, "api", "VESK API base URL")
              .flag(&set->issuer, "issuer", "Zitadel issuer URL")
              .flag(&set->factory, "factory", "KaaS factory base URL (cluster commands)")
              .flag(&set->billing, "billing", "billing service base URL (usage)")
              .flag(&set->mcp, "mcp", "MCP endpoint URL (mcp config)")
              .flag(&set->cacertFile, "cacert-file", "CA bundle path pinned to this context", cmdtree::Files)
              .flag(&set->clusterNamespace, "cluster-namespace", "namespace of the factory's kubeconfig secrets")
              .run([&app, set] { setContext(app, *set); }));
  cmd.add(cmdtree::Command("use-context <name>", "Make a context current")
              .example("  vesk config use-context lab")
              .exactArgs(1, useName.get())
              .completeArgs(contextArgs(app))
              .run([&app, useName] { useContext(app, *useName); }));
  cmd.add(cmdtree::Command("list-contexts", "List configured contexts")
              .example("  vesk config list-contexts\n"
                       "  vesk config list-contexts --query \"[?current].name\"")
              .noArgs()
              .run([&app] { listContexts(app); }));
  return cmd;
}

}  // namespace veskcmd
