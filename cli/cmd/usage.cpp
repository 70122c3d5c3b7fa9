// The billing usage summary of a project: the current month, rated to euros.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

struct UsageOpts {
  std::string project;
};

// The project goes into the query exactly as typed.
Request summaryRequest(const UsageOpts& o) {
  return veskclient::Billing("GET",
                             o.project.empty() ? "/v1/usage/summary" : "/v1/usage/summary?project=" + o.project);
}

void showUsage(App& app, const UsageOpts& o) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(c.Send(summaryRequest(o)));
  });
}

}  // namespace

cmdtree::Command usageCmd(App& app) {
  auto o = std::make_shared<UsageOpts>();
  return cmdtree::Command("usage", "Billing usage summary (current month, rated to EUR)")
      .example("  vesk usage\n"
               "  vesk usage -o json")
      .noArgs()
      .flag(&o->project, "project", "project id (admins only; customers always see their own)")
      .completeFlag("project", projectValues(app))
      .run([&app, o] { showUsage(app, *o); });
}

}  // namespace veskcmd
