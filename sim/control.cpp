// The control interface for tests and people trying things out: faults, the
// request log, counters, settings, seeding and direct resource edits. Open to
// loopback callers only (the dispatcher checks), never logged.
#include <stdexcept>

#include "sim/kit.hpp"
#include "sim/state.hpp"

namespace vesksim {

namespace {

// The adjacent literals join into one text; the space that ends the first keeps the scopes on
// either side of the break apart.
constexpr std::string_view kUserScope =
    "openid profile email offline_access urn:zitadel:iam:org:project:roles "
    "urn:zitadel:iam:org:project:id:318204731575664759:aud";


// A blank body counts as an empty object, so routes whose members are all optional can be called
// without one. An empty result means the 400 is already written and the caller must just return.
// Valid JSON that is not an object passes through, so routes that need an object check for that
// themselves.
std::optional<Value> jsonBody(Call& c) {
  if (c.req.body.find_first_not_of(" \t\r\n") == std::string::npos) return Value(Object{});
  try {
    return veskjson::Parse(c.req.body);
  } catch (const veskjson::ParseError& e) {
    ControlError(c, 400, std::string("body is not JSON: ") + e.what());
    return std::nullopt;
  }
}

// Compares the number with itself after a trip through an integer, so 5.0 is accepted and 5.5 is
// refused. The exception becomes a 400 in putSettings.
std::int64_t integer(const Value& v, std::string_view name, std::int64_t min) {
  if (!v.isNumber() || v.asNumber() != static_cast<double>(static_cast<std::int64_t>(v.asNumber())) ||
      v.asNumber() < static_cast<double>(min)) {
    throw std::invalid_argument(std::string(name) + " must be an integer of at least " + std::to_string(min));
  }
  return static_cast<std::int64_t>(v.asNumber());
}

// Applies the members given; unknown members are refused so a typo is not silently ignored.
void applySettings(Settings& s, const Object& o) {
  // Changes go to a copy that is assigned back only after the last member passed. With
  // {"settle_ms": 5, "typo": 1} the throw leaves the settings in force as they were, settle_ms
  // included.
  Settings next = s;
  for (const auto& [k, v] : o) {
    if (k == "settle_ms") next.settleMs = integer(v, k, 0);
    else if (k == "token_ttl") next.tokenTtl = integer(v, k, 0);
    else if (k == "device_interval") next.deviceInterval = integer(v, k, 0);
    else if (k == "device_expires_in") next.deviceExpiresIn = integer(v, k, 0);
    else if (k == "device_pending_polls") next.devicePendingPolls = integer(v, k, -1);
    else if (k == "max_limit") next.maxLimit = integer(v, k, 1);
    else if (k == "device_deny" && v.isBool()) next.deviceDeny = v.asBool();
    else if (k == "authorize_error" && v.isString()) next.authorizeError = v.asString();
    else if (k == "public_client_id" && v.isString()) next.publicClientID = v.asString();
    else throw std::invalid_argument("unknown or mistyped setting \"" + k + "\"");
  }
  s = next;
}

// The accepted count comes from a callable that may be unset, in which case 0 is reported.
Value stats(World& w) {
  return Object{{"connections_accepted", w.acceptedConnections ? w.acceptedConnections() : 0},
                {"connections_used", w.usedConnections.size()},
                {"requests", w.requestCount}};
}

// Moves logFirst up to logNext instead of setting both back, so the numbering is not restarted.
// The counters go with the log: deleting the requests also zeroes the statistics, and the reverse.
void clearLog(World& w) {
  w.log.clear();
  w.logFirst = w.logNext;
  w.usedConnections.clear();
  w.requestCount = 0;
}

std::string projectOr(const Object& o, const std::string& fallback) {
  const Value* p = o.find("project");
  return p && p->isString() && !p->asString().empty() ? p->asString() : fallback;
}

Value resourceJSON(const Resource& r) {
  return Object{{"id", r.id}, {"project", r.project}, {"body", r.body}, {"pending", r.pending.size()}};
}

// Without a user code the decision applies to each grant and the answer is a success even when
// there are none. With a code, the first grant that bears it is marked and an unknown code gives
// 404. Only the flag for this decision is set; the other keeps its value.
void deviceDecision(Call& c, bool approve) {
  auto body = jsonBody(c);
  if (!body) return;
  const std::string code = body->getString("user_code");
  for (auto& [dc, g] : c.world.devices) {
    if (code.empty() || g.userCode == code) {
      (approve ? g.approved : g.denied) = true;
      if (!code.empty()) return c.json(200, Object{{"user_code", g.userCode}, {"approved", g.approved}});
    }
  }
  if (code.empty()) return c.json(200, Object{{"all", true}});
  ControlError(c, 404, "no device grant with user code " + code);
}

// ---- routes ----

void showInfo(Call& c) {
  // This is a copy, so the settings and statistics added below are a snapshot for this answer and
  // do not stay in the world's info.
  Value info = c.world.info;
  if (info.isObject()) {
    info.asObject().set("settings", SettingsJSON(c.world.settings));
    info.asObject().set("stats", stats(c.world));
  }
  c.json(200, info);
}

void resetWorld(Call& c) {
  c.world.reset();
  // Cleared explicitly along with the log, so no fault or logged request from an earlier test
  // carries over.
  c.world.faults.clear();
  clearLog(c.world);
  c.json(200, Object{{"reset", true}});
}

void showSettings(Call& c) { c.json(200, SettingsJSON(c.world.settings)); }

void putSettings(Call& c) {
  auto body = jsonBody(c);
  if (!body) return;
  if (!body->isObject()) return ControlError(c, 400, "settings must be a JSON object");
  try {
    applySettings(c.world.settings, body->asObject());
  } catch (const std::invalid_argument& e) {
    return ControlError(c, 400, e.what());
  }
  c.json(200, SettingsJSON(c.world.settings));
}

void addFault(Call& c) {
  auto body = jsonBody(c);
  if (!body) return;
  try {
    Fault f = ParseFault(*body);
    // Numbered only after parsing succeeded, so a refused description uses up no number. Clearing
    // the faults leaves the counter alone, which keeps an old id from being handed out again.
    f.id = "fault-" + std::to_string(++c.world.faultSeq);
    // Order matters: TakeFault uses the first match, so an earlier broad fault hides a later
    // narrow one until it is spent or deleted.
    c.world.faults.push_back(f);
    c.json(201, FaultToJSON(f));
  } catch (const std::invalid_argument& e) {
    ControlError(c, 400, e.what());
  }
}

void listFaults(Call& c) {
  Array out;
  for (const Fault& f : c.world.faults) out.push_back(FaultToJSON(f));
  c.json(200, Object{{"faults", std::move(out)}});
}

void clearFaults(Call& c) {
  c.world.faults.clear();
  c.res.empty(204);
}

void deleteFault(Call& c) {
  auto& fs = c.world.faults;
  for (auto it = fs.begin(); it != fs.end(); ++it) {
    if (it->id == c.param("id")) {
      fs.erase(it);
      // Returns at once because the erase invalidated the iterator the loop would go on with.
      return c.res.empty(204);
    }
  }
  ControlError(c, 404, "no fault " + c.param("id"));
}

void listRequests(Call& c) {
  const std::string method = c.req.queryValue("method").value_or("*");
  const std::string path = c.req.queryValue("path").value_or("*");
  std::uint64_t since = 0;
  if (auto s = c.req.queryValue("since")) since = std::strtoull(s->c_str(), nullptr, 10);
  Array out;
  for (const Object& e : c.world.log) {
    // The bound is exclusive: since=12 lists from 13 on, so a client can pass the last number it
    // saw. Text that is not a number reads as 0.
    if (e.find("seq")->asNumber() <= static_cast<double>(since)) continue;
    if (!GlobMatch(method, e.find("method")->asString()) || !GlobMatch(path, e.find("path")->asString())) continue;
    out.push_back(e);
  }
  c.json(200, Object{{"requests", std::move(out)}});
}

void clearRequests(Call& c) {
  clearLog(c.world);
  c.res.empty(204);
}

void showStats(Call& c) { c.json(200, stats(c.world)); }

void clearStats(Call& c) {
  clearLog(c.world);
  c.res.empty(204);
}

void seedResources(Call& c) {
  auto body = jsonBody(c);
  if (!body) return;
  const std::string name = body->getString("collection");
  const ResourceKind* k = c.router.kind(name);
  if (!k) return ControlError(c, 404, "no collection \"" + name + "\"");
  const Value* count = body->get("count");
  // The range is checked on the raw number and the fraction is dropped later, so 2.7 creates two
  // resources. A count of 0 is valid and gives null for both ids in the answer.
  if (!count || !count->isNumber() || count->asNumber() < 0 || count->asNumber() > 1e6) {
    return ControlError(c, 400, "count must be a number from 0 to 1000000");
  }
  const Value* request = body->get("request");
  const Value* extra = body->get("body");
  if ((request && !request->isObject()) || (extra && !extra->isObject())) {
    return ControlError(c, 400, "request and body must be JSON objects");
  }
  const auto ids = SeedResources(c.world, *k, projectOr(body->asObject(), TheSeeds().project.id),
                                 static_cast<std::size_t>(count->asNumber()), body->getString("state"), c.wall,
                                 request ? request->asObject() : Object{}, extra ? extra->asObject() : Object{});
  c.json(201, Object{{"created", ids.size()},
                     {"first_id", ids.empty() ? Value() : Value(ids.front())},
                     {"last_id", ids.empty() ? Value() : Value(ids.back())}});
}

void putCollection(Call& c) {
  auto body = jsonBody(c);
  if (!body) return;
  // Checked first because World::collection refuses names it does not know. Without ignore_marker
  // the route changes nothing and just reports the current state.
  if (!c.router.kind(c.param("name"))) return ControlError(c, 404, "no collection \"" + c.param("name") + "\"");
  Collection& col = c.world.collection(c.param("name"));
  if (const Value* v = body->get("ignore_marker")) {
    if (!v->isBool()) return ControlError(c, 400, "ignore_marker must be true or false");
    col.ignoreMarker = v->asBool();
  }
  c.json(200, Object{{"collection", c.param("name")}, {"ignore_marker", col.ignoreMarker}, {"size", col.size()}});
}

void postResource(Call& c) {
  auto body = jsonBody(c);
  if (!body) return;
  const ResourceKind* k = c.router.kind(c.param("collection"));
  if (!k) return ControlError(c, 404, "no collection \"" + c.param("collection") + "\"");
  if (!body->isObject()) return ControlError(c, 400, "body must be a JSON object");
  const Value* given = body->get("body");
  // The kind's own template comes first, where it has one, and the given members are laid over it,
  // so a test names only what it cares about. The number passed is the collection's size plus one.
  Object made =
      k->make ? k->make(nullptr, "", Object{}, c.world.collection(k->collection).size() + 1, c.wall) : Object{};
  if (given && given->isObject()) {
    for (const auto& [key, v] : given->asObject()) made.set(key, v);
  }
  const std::string project = projectOr(body->asObject(), TheSeeds().project.id);
  const Value* settle = body->get("settle");
  Resource* res;
  if (settle && settle->isBool() && settle->asBool()) {
    res = &CreateSettling(c.world, *k, project, std::move(made));
  } else {
    // Without settle the resource starts in its ready state, unless the body or the template
    // already set a state, which is kept.
    if (!k->stateField.empty() && !made.find(k->stateField)) made.set(k->stateField, k->readyState);
    const Value* id = made.find(k->idField);
    Resource fresh;
    // A non-empty text id is kept; a missing, empty or non-text one, such as 7, is replaced by a
    // new UUID. The result is written back into the body so that both places hold the same id.
    fresh.id = id && id->isString() && !id->asString().empty() ? id->asString() : NewUUID();
    fresh.project = project;
    made.set(k->idField, fresh.id);
    fresh.body = std::move(made);
    res = &c.world.collection(k->collection).insert(std::move(fresh));
  }
  c.json(201, resourceJSON(*res));
}

void getResource(Call& c) {
  Collection* col = c.world.findCollection(c.param("collection"));
  // A missing collection becomes a missing resource here, so both cases share the 404 below.
  Resource* res = col ? col->get(c.param("id"), c.now) : nullptr;
  if (!res) return ControlError(c, 404, "no resource " + c.param("id"));
  c.json(200, resourceJSON(*res));
}

void patchResource(Call& c) {
  auto body = jsonBody(c);
  if (!body) return;
  if (!body->isObject()) return ControlError(c, 400, "body must be a JSON object of members to set");
  Collection* col = c.world.findCollection(c.param("collection"));
  Resource* res = col ? col->get(c.param("id"), c.now) : nullptr;
  if (!res) return ControlError(c, 404, "no resource " + c.param("id"));
  // An edit is final: whatever the timer still had in mind is dropped.
  res->pending.clear();
  // Members go into the body only. Setting "id" or "project" here leaves the resource's own id and
  // project, and so its lookup, unchanged.
  for (const auto& [k, v] : body->asObject()) res->body.set(k, v);
  c.json(200, resourceJSON(*res));
}

void deleteResource(Call& c) {
  Collection* col = c.world.findCollection(c.param("collection"));
  if (!col || !col->erase(c.param("id"))) {
    return ControlError(c, 404, "no resource " + c.param("id"));
  }
  c.res.empty(204);
}

// A user login made directly, for tests that need stored logins in a given state
// (for instance already expired, so the next command refreshes it).
void mintToken(Call& c) {
  auto body = jsonBody(c);
  if (!body) return;
  std::int64_t ttl = c.world.settings.tokenTtl;
  if (const Value* t = body->get("ttl")) {
    if (!t->isNumber()) return ControlError(c, 400, "ttl must be a number of seconds");
    ttl = static_cast<std::int64_t>(t->asNumber());
  }
  const std::string userID = body->getString("user_id").empty() ? TheSeeds().user.id : body->getString("user_id");
  if (!c.world.users.count(userID)) return ControlError(c, 404, "no user " + userID);
  Token t;
  t.userID = userID;
  t.clientID = body->getString("client_id");
  // What vesk's user logins are granted, unless the test asks for another scope.
  t.scope = body->getString("scope").empty() ? std::string(kUserScope) : body->getString("scope");
  // Copied before the access token is issued, so both carry the same user, client and scope. The
  // refresh flag makes Authorize turn this one down as a bearer token.
  Token rt = t;
  rt.refresh = true;
  // A negative ttl yields a token that expired that many seconds ago.
  const std::string access = c.world.issue(t, 0);
  // Overwrites the expiry after issuing, so the ttl counts exactly as given. With 0 the token is
  // already expired, since Authorize refuses it once now has reached the expiry.
  c.world.tokens[access].expiry = c.now + std::chrono::seconds(ttl);
  c.json(201, Object{{"access_token", access},
                     {"refresh_token", c.world.issue(rt, 30 * 24 * 3600)},
                     {"id_token", RandomToken("simid_", 32)},
                     {"token_type", "Bearer"},
                     {"expires_in", ttl},
                     {"expiry", RFC3339(c.wall + std::chrono::seconds(ttl))}});
}

void approveDevice(Call& c) { deviceDecision(c, true); }

void denyDevice(Call& c) { deviceDecision(c, false); }

}  // namespace

// The names in braces are the ones the handlers pass to c.param, so renaming one means changing
// both sides.
void RegisterControl(Router& r) {
  r.control("GET", "/info", showInfo);
  r.control("POST", "/reset", resetWorld);
  r.control("GET", "/settings", showSettings);
  r.control("PUT", "/settings", putSettings);
  r.control("POST", "/faults", addFault);
  r.control("GET", "/faults", listFaults);
  r.control("DELETE", "/faults", clearFaults);
  r.control("DELETE", "/faults/{id}", deleteFault);
  r.control("GET", "/requests", listRequests);
  r.control("DELETE", "/requests", clearRequests);
  r.control("GET", "/stats", showStats);
  r.control("DELETE", "/stats", clearStats);
  r.control("POST", "/seed", seedResources);
  r.control("PUT", "/collections/{name}", putCollection);
  r.control("POST", "/resources/{collection}", postResource);
  r.control("GET", "/resources/{collection}/{id}", getResource);
  r.control("PATCH", "/resources/{collection}/{id}", patchResource);
  r.control("DELETE", "/resources/{collection}/{id}", deleteResource);
  r.control("POST", "/tokens", mintToken);
  r.control("POST", "/device/approve", approveDevice);
  r.control("POST", "/device/deny", denyDevice);
}

}  // namespace vesksim
