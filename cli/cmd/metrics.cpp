// Instance metrics: the CPU and memory history of an instance over a window, and
// its live CPU, memory, disk and NIC counters.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

std::string instancePath(const std::string& id) { return "/v1/metrics/instances/" + id; }

struct HistoryOpts {
  std::string id;
  int64_t since = 0, until = 0, step = 0;
};

// Each parameter goes only when above 0, so the platform's window and step apply
// otherwise; ranges are the platform's to enforce.
std::string historyPath(const HistoryOpts& o) {
  std::string path = instancePath(o.id) + "/history";
  char sep = '?';
  for (const auto& [name, value] : {std::pair{"since", o.since}, std::pair{"until", o.until}, std::pair{"step", o.step}}) {
    if (value <= 0) continue;
    path += sep;
    path += name;
    path += '=';
    path += std::to_string(value);
    sep = '&';
  }
  return path;
}

// ---- handlers ----

void history(App& app, const HistoryOpts& o) {
  veskclient::Client c = app.client();
  const Value answer = c.Send(veskclient::Gateway("GET", historyPath(o)));
  app.render(answer, {{"SERIES", "series"}, {"SINCE", "since"}, {"UNTIL", "until"}, {"STEP", "step"}});
}

void show(App& app, const std::string& id) {
  veskclient::Client c = app.client();
  app.render(c.Send(veskclient::Gateway("GET", instancePath(id))));
}

// ---- builders ----

// A command taking one server id, completed from the instance list.
cmdtree::Command withServerID(App& app, cmdtree::Command cmd, std::string* id) {
  return std::move(cmd.exactArgs(1, id).completeArgs(app.argIDs("compute/v2.1/servers/detail", "servers")));
}

}  // namespace

cmdtree::Command metricsCmd(App& app) {
  cmdtree::Command cmd("metrics", "Per-instance metrics history (tier 0)");
  cmd.noArgs();

  auto h = std::make_shared<HistoryOpts>();
  cmd.add(withServerID(app,
                       cmdtree::Command("history <server-id>", "CPU and memory history for one instance (Prometheus-backed)"),
                       &h->id)
              .example(
                  "  vesk metrics history 3f2a9c1e        # the last hour at a 60 s step\n"
                  "  vesk metrics history 3f2a9c1e --since 1788130000 --step 300")
              .flag(&h->since, "since", "window start, unix seconds (default: one hour ago)")
              .flag(&h->until, "until", "window end, unix seconds (default: now)")
              .flag(&h->step, "step", "step in seconds, 15..3600 (default: 60)")
              .run([&app, h] { history(app, *h); }));

  auto showID = std::make_shared<std::string>();
  cmd.add(withServerID(app, cmdtree::Command("show <server-id>", "Live CPU / memory / disk / NIC counters for one instance"),
                       showID.get())
              .run([&app, showID] { show(app, *showID); }));
  return cmd;
}

}  // namespace veskcmd
