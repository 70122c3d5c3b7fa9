// Instance metrics: the CPU and memory history of an instance over a window, and
// its live CPU, memory, disk and NIC counters.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `metrics` command group, whose two subcommands read the metrics of one instance
// through the gateway. Each builder allocates an options struct, binds the arguments and flags to
// its fields, and leaves a closure that passes it to a handler, which sends one GET and renders
// the answer. Both requests start from the same per-instance path; the history one adds a suffix
// and an optional query string.
std::string instancePath(const std::string& id) { return memberPath("/v1/metrics/instances", id); }

// ---- options and requests ----

struct HistoryOpts {
  std::string id;
  // Zero stands for a flag that was not given, which is how historyRequest knows what to leave
  // out.
  int64_t since = 0, until = 0, step = 0;
};

// Each parameter goes only when above 0, so the platform's window and step apply
// otherwise; ranges are the platform's to enforce.
Request historyRequest(const HistoryOpts& o) {
  Request r = veskclient::Gateway("GET", instancePath(o.id) + "/history");
  for (const auto& [name, value] : {std::pair{"since", o.since}, std::pair{"until", o.until}, std::pair{"step", o.step}}) {
    // A negative value is dropped like a zero, without a usage error: `--since -5` acts as if the
    // flag were absent.
    if (value <= 0) continue;
    // With since 1788130000 and step 300 the query becomes since=1788130000&step=300: until is
    // skipped, and the separator goes in only once something precedes it.
    if (!r.query.empty()) r.query += '&';
    r.query += std::string(name) + "=" + std::to_string(value);
  }
  return r;
}

struct ShowOpts {
  std::string id;
};

// ---- handlers ----

void history(App& app, const HistoryOpts& o) {
  veskclient::Client c = app.client();
  app.render(c.Send(historyRequest(o)), {{"SERIES", "series"}, {"SINCE", "since"}, {"UNTIL", "until"}, {"STEP", "step"}});
}

void show(App& app, const ShowOpts& o) {
  veskclient::Client c = app.client();
  app.render(c.Send(veskclient::Gateway("GET", instancePath(o.id))));
}

// ---- builders ----

cmdtree::Command metricsHistoryCmd(App& app) {
  // The run closure copies this shared pointer and so keeps the struct alive after the builder
  // returns; the argument and flag bindings are bare addresses inside it.
  auto o = std::make_shared<HistoryOpts>();
  return cmdtree::Command("history <server-id>", "CPU and memory history for one instance (Prometheus-backed)")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kServerListPath, "servers"))
      .example(
          "  vesk metrics history 3f2a9c1e        # the last hour at a 60 s step\n"
          "  vesk metrics history 3f2a9c1e --since 1788130000 --step 300")
      .flag(&o->since, "since", "window start, unix seconds (default: one hour ago)")
      .flag(&o->until, "until", "window end, unix seconds (default: now)")
      .flag(&o->step, "step", "step in seconds, 15..3600 (default: 60)")
      .run([&app, o] { history(app, *o); });
}

cmdtree::Command metricsShowCmd(App& app) {
  auto o = std::make_shared<ShowOpts>();
  return cmdtree::Command("show <server-id>", "Live CPU / memory / disk / NIC counters for one instance")
      .example("  vesk metrics show 3f2a9c1e")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kServerListPath, "servers"))
      .run([&app, o] { show(app, *o); });
}

}  // namespace

cmdtree::Command metricsCmd(App& app) {
  return cmdtree::Command("metrics", "Per-instance metrics history (tier 0)")
      .noArgs()
      .add(metricsHistoryCmd(app))
      .add(metricsShowCmd(app));
}

}  // namespace veskcmd
