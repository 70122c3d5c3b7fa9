// The gateway's write trail: who wrote what in this project, and when.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `audit` command and its `list` subcommand, which fetches write events from the
// gateway and renders them. Flag values land in a ListOpts that the run callback keeps alive;
// listEvents turns them into a GET on /v1/audit and sends it from inside app.watchRun. The output
// format decides, just before rendering, how much of the answer is shown. No filter value is
// checked on the way, so a malformed timestamp or an unknown method reaches the platform as typed.
struct ListOpts {
  std::string since, until, method;
  int64_t limit = 0, status = 0;
};

// Filters go out as given (the defaults, bounds and the row ceiling are the platform's),
// form-encoded; zero numbers and empty texts are left out.
Request listRequest(const ListOpts& o) {
  std::vector<std::pair<std::string, std::string>> q;
  if (!o.since.empty()) q.emplace_back("since", o.since);
  if (!o.until.empty()) q.emplace_back("until", o.until);
  // Negative numbers count as not given too: `--limit -5` sends no limit, while `--limit 900` goes
  // out as limit=900 for the platform to judge.
  if (o.limit > 0) q.emplace_back("limit", std::to_string(o.limit));
  if (!o.method.empty()) q.emplace_back("method", o.method);
  if (o.status > 0) q.emplace_back("status", std::to_string(o.status));
  Request r = veskclient::Gateway("GET", "/v1/audit");
  r.query = veskclient::FormEncode(std::move(q));
  return r;
}

void listEvents(App& app, const ListOpts& o) {
  // Built once outside the lambda, so however often watchRun calls it, the same filters are sent.
  const Request req = listRequest(o);
  app.watchRun([&] {
    veskclient::Client c = app.client();
    // Not const, because the table branch moves it into UnwrapList.
    Value answer = c.Send(req);
    // A table shows the events; JSON and YAML keep the buffer block beside them.
    app.render(app.format == "table" ? veskout::UnwrapList(std::move(answer), "events") : answer,
               {{"AT", "at"},
                {"ACTOR", "actor_user_id"},
                {"METHOD", "method"},
                {"PATH", "path"},
                {"STATUS", "status_code"},
                {"OPERATION", "operation_id"}});
  });
}

cmdtree::Command auditListCmd(App& app) {
  // The flags write through raw pointers into this object after the function has returned; the run
  // lambda's copy of the shared_ptr is what keeps those pointers valid.
  auto o = std::make_shared<ListOpts>();
  return cmdtree::Command("list", "List this project's write events, newest first")
      .longHelp(
          "List the project's write events: one row per completed POST, PUT, PATCH or DELETE\n"
          "through the gateway, with its actor, credential, method, path, operation id and\n"
          "result status. Request bodies are never recorded; query parameters appear as names\n"
          "only.\n"
          "\n"
          "The window is bounded by default (the last 24 hours, newest first) so that a poll\n"
          "cannot become a scan of the whole buffer. Under JSON output the answer also carries a\n"
          "block describing the buffer: the capacity of each gateway instance's ring, and the\n"
          "durable topic on the events bus of which this read is a view.")
      .example("  vesk audit list --since 2026-08-14T00:00:00Z --limit 50\n  vesk audit list --method DELETE --status 403")
      .noArgs()
      .flag(&o->since, "since", "ISO-8601 lower bound on the event timestamp (default: 24h ago)")
      .flag(&o->until, "until", "ISO-8601 upper bound (default: now)")
      .flag(&o->limit, "limit", "rows to return, newest first (API default 100, max 500)")
      .flag(&o->method, "method", "filter to one write method (POST/PUT/PATCH/DELETE)")
      .completeFlag("method", cmdtree::Values({{"POST", ""}, {"PUT", ""}, {"PATCH", ""}, {"DELETE", ""}}))
      .flag(&o->status, "status", "filter to one result status code (e.g. 403)")
      .run([&app, o] { listEvents(app, *o); });
}

}  // namespace

cmdtree::Command auditCmd(App& app) {
  return cmdtree::Command("audit", "The gateway write trail (who wrote what, and when)").noArgs().add(auditListCmd(app));
}

}  // namespace veskcmd
