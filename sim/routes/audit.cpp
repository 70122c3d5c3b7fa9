// The gateway's write trail: every completed POST, PUT, PATCH or DELETE through the
// gateway, refusals included, recorded with its actor, credential, method, path,
// operation and status (never a body; query parameters by name only), and read back
// newest first within a bounded window.
#include <algorithm>
#include <cstdlib>

#include "sim/kit.hpp"

namespace vesksim {

namespace {

// Each gateway instance keeps a ring of this many events; the durable copy is a topic.
constexpr std::size_t kRingCapacity = 10000;
// Multiplies the ring size: record() trims the shared collection at 2 x 10000 = 20000 events,
// across projects.
constexpr int kInstances = 2;
constexpr double kDefaultLimit = 100, kMaxLimit = 500;

// Decides both what is recorded and what the "method" filter accepts, so the two cannot drift
// apart. The match is case-sensitive: "post" is refused with a 422.
bool isWrite(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Values are dropped so that they do not end up in the trail. "a=1&b&a=2&=x" gives ["a", "b"]: a
// repeated name is listed once, a name without "=" counts, and an empty name is skipped.
Array queryNames(std::string_view query) {
  Array names;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::string name(pair.substr(0, pair.find('=')));
    if (!name.empty() && std::find(names.begin(), names.end(), Value(name)) == names.end()) names.push_back(name);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return names;
}

// Runs as an observer after the call is answered, so c.res.status is already the final one. A
// caller for whom no tenant was resolved leaves no event.
void record(Call& c, const Route& route) {
  if (!isWrite(c.req.method) || c.caller.tenantID.empty()) return;
  // The trail is the gateway's: its own routes and the OpenStack and Kubernetes proxies.
  if (c.req.path.rfind("/v1/", 0) != 0) return;
  Collection& events = c.world.collection(coll::kAuditEvents);
  Resource e;
  e.id = NewUUID();
  e.project = c.caller.projectID;
  // The operation id uses the route's pattern, so calls on different buckets share one, while
  // "path" keeps the actual name. A missing credential is written as null.
  e.body = Object{{"id", e.id},
                  {"at", c.stamp()},
                  {"actor_user_id", c.caller.userID},
                  {"credential_id", c.caller.credentialID.empty() ? Value() : Value(c.caller.credentialID)},
                  {"tenant_id", c.caller.tenantID},
                  {"project_id", c.caller.projectID},
                  {"method", c.req.method},
                  {"path", c.req.path},
                  {"query_params", queryNames(c.req.query)},
                  {"operation_id", route.method + " " + route.pattern},
                  {"status_code", c.res.status}};
  events.insert(std::move(e));
  while (events.size() > kRingCapacity * kInstances) {
    const std::vector<Resource*> all = events.list("", c.now);
    // The id is copied because erase() destroys the resource it belongs to. The front is the
    // oldest event, the same order that lets listEvents() read from the back.
    const std::string oldest = all.front()->id;
    events.erase(oldest);
  }
}

// A query parameter read as a whole number; answers 422 and gives false when it is not one.
bool intParam(Call& c, std::string_view name, double* out) {
  auto v = c.req.queryValue(name);
  // An absent parameter leaves *out alone, so the caller's default stands.
  if (!v) return true;
  char* end = nullptr;
  const long long n = std::strtoll(v->c_str(), &end, 10);
  // The empty test is needed because strtoll stops at once on "" and `end` then also points at the
  // terminator. "12x" stops at the x and is refused. A number too large saturates, and as a limit
  // it then fails the range check.
  if (v->empty() || *end != '\0') {
    c.invalid({{Array{"query", std::string(name)}, "Input should be a valid integer, unable to parse string as an integer",
                "int_parsing"}});
    return false;
  }
  *out = static_cast<double>(n);
  return true;
}

bool timeParam(Call& c, std::string_view name, std::chrono::system_clock::time_point* out) {
  auto v = c.req.queryValue(name);
  if (!v) return true;
  auto t = ParseRFC3339(*v);
  if (!t) {
    c.invalid({{Array{"query", std::string(name)}, "Input should be a valid datetime", "datetime_from_date_parsing"}});
    return false;
  }
  *out = *t;
  return true;
}

void listEvents(Call& c) {
  const auto now = c.wall;
  auto since = now - std::chrono::hours(24);
  auto until = now;
  // A status of 0 means no filter.
  double limit = kDefaultLimit, status = 0;
  // The helpers have already answered when they return false, so the first bad parameter decides
  // the reply.
  if (!timeParam(c, "since", &since) || !timeParam(c, "until", &until)) return;
  if (!intParam(c, "limit", &limit) || !intParam(c, "status", &status)) return;
  if (limit < 1) return c.invalid({{Array{"query", "limit"}, "Input should be greater than or equal to 1", "greater_than_equal"}});
  if (limit > kMaxLimit) {
    return c.invalid({{Array{"query", "limit"}, "Input should be less than or equal to 500", "less_than_equal"}});
  }
  const auto method = c.req.queryValue("method");
  if (method && !isWrite(*method)) {
    return c.invalid({{Array{"query", "method"}, "Input should be 'POST', 'PUT', 'PATCH' or 'DELETE'", "literal_error"}});
  }
  Array rows;
  const std::vector<Resource*> all = c.world.collection(coll::kAuditEvents).list(c.caller.projectID, c.now);
  // Walks from the newest event back and stops once enough rows match. The limit counts matches,
  // not events looked at, so a narrow filter still reaches older events.
  for (auto it = all.rbegin(); it != all.rend() && rows.size() < static_cast<std::size_t>(limit); ++it) {
    const Object& e = (*it)->body;
    const auto at = ParseRFC3339(TextOr(e, "at", ""));
    // Both ends of the window are inclusive, and an event whose time cannot be parsed is skipped.
    if (!at || *at < since || *at > until) continue;
    if (method && TextOr(e, "method", "") != *method) continue;
    if (status > 0 && NumberOr(e, "status_code", 0) != status) continue;
    rows.push_back(e);
  }
  c.json(200, Object{{"events", std::move(rows)},
                     {"window", Object{{"since", RFC3339(since)}, {"until", RFC3339(until)}, {"limit", limit}}},
                     {"buffer", Object{{"ring_capacity_per_instance", static_cast<double>(kRingCapacity)},
                                       {"instances", kInstances},
                                       {"topic", "vesk.gateway.audit.v1"},
                                       {"note", "this read is a view of each gateway instance's ring; the durable "
                                                "record is the events-bus topic"}}}});
}

}  // namespace

void RegisterAudit(Router& r) {
  r.addKind({.singular = "audit_event", .plural = coll::kAuditEvents, .stateField = ""});
  // Observers see refused calls too, which is how refusals enter the trail.
  r.addObserver(record);
  r.api("GET", "/v1/audit", listEvents);
}

}  // namespace vesksim
