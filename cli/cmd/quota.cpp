// A project's quota: the tier that governs it, its limits per domain and what is used.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Provides the `quota` command group with its one subcommand, `show`. The builder binds --project
// to options shared with the run closure, showRequest chooses the path from them, and showQuota
// sends the request inside watchRun and renders the answer unchanged.
struct ShowOpts {
  std::string project;
};

// The project goes into the query exactly as typed.
Request showRequest(const ShowOpts& o) {
  // Without a project the query is left off altogether instead of being sent empty. With --project
  // abc the path becomes /v1/quotas?project=abc.
  return veskclient::Gateway("GET", o.project.empty() ? "/v1/quotas" : "/v1/quotas?project=" + o.project);
}

void showQuota(App& app, const ShowOpts& o) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    // The request is rebuilt and sent on each run of the lambda, so a watched quota shows current
    // usage.
    app.render(c.Send(showRequest(o)));
  });
}

cmdtree::Command quotaShowCmd(App& app) {
  auto o = std::make_shared<ShowOpts>();
  return cmdtree::Command("show", "Show this project's tier, limits and usage")
      .longHelp(
          "Show the quota tier that governs the project, its limits per domain (compute, block\n"
          "storage, network, Kubernetes, object storage) and what is already used.\n"
          "\n"
          "A domain whose upstream did not answer reports \"unavailable\" rather than zero: a limit\n"
          "of 0 and an unknown limit are different facts.")
      .example("  vesk quota show\n  vesk quota show --project 6e32b9eb… # platform admins only")
      .noArgs()
      .flag(&o->project, "project", "read another project's quotas (platform admins only)")
      .completeFlag("project", projectValues(app))
      .run([&app, o] { showQuota(app, *o); });
}

}  // namespace

// Holds no options itself; --project belongs to `show`.
cmdtree::Command quotaCmd(App& app) {
  return cmdtree::Command("quota", "Quota tier, limits and usage").noArgs().add(quotaShowCmd(app));
}

}  // namespace veskcmd
