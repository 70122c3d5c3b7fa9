// The events service's outbound subscriptions: a URL behind the SSRF guard, topics of
// the catalogue, a signing secret kept only as its digest, signed deliveries with a log
// of every attempt, and test deliveries through the same path. The subscriber is
// simulated: what it answers is set through the control interface.
#include <algorithm>

#include "json/value.hpp"
#include "sim/address.hpp"
#include "sim/kit.hpp"
#include "text/text.hpp"

namespace vesksim {

namespace {

// What the simulated subscriber answers, a control setting.
const std::string kTestTopic = "webhook.test";
constexpr std::size_t kMaxWebhooks = 25;
constexpr std::size_t kMaxTopics = 20;
constexpr std::size_t kMaxURL = 2048;
constexpr std::size_t kMaxLogRows = 100;  // per subscription, the oldest dropped first
constexpr std::size_t kMaxReceived = 20;  // requests the simulated subscriber keeps
constexpr int kMaxAttempts = 3;

const std::vector<std::string>& knownTopics() {
  static const std::vector<std::string> topics = {
      "billing.budget.breached", "billing.invoice.issued",   "cluster.failed",     "cluster.ready",
      "compute.instance.created", "compute.instance.deleted", "credential.revoked", "database.ready",
      "quota.exceeded"};
  return topics;
}

bool numericLabel(std::string_view label) {
  if (label.size() > 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) return true;
  return !label.empty() && std::all_of(label.begin(), label.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Why the guard refuses the URL as a delivery target; nullopt when it accepts it. The
// simulator resolves no names: a name is routable unless it is a loopback name or
// spells an address in a form the guard cannot place.
std::optional<std::string> guardRefusal(const std::string& url) {
  if (vesktext::Lower(url.substr(0, 8)) != "https://") return "url must use https: deliveries are only made over TLS";
  std::string authority = url.substr(8, url.find_first_of("/?#", 8) - 8);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return "url has a malformed host";
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  host = vesktext::Lower(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return "url has no host";
  const std::string refused = "url target " + host + " is ";
  const std::string tail = ": the SSRF guard only delivers to routable addresses";
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return refused + "a loopback name" + tail;
  if (!IsAddress(host)) {
    // A bracketed host that does not parse (an IPv6 zone, say) or a number in another form
    // is an address the guard cannot place.
    if (host.find(':') != std::string::npos || numericLabel(host.substr(host.rfind('.') + 1))) {
      return refused + "not a valid address" + tail;
    }
    return std::nullopt;
  }
  static const std::pair<const char*, const char*> kNonRoutable[] = {
      {"127.0.0.0/8", "a loopback address"},    {"::1/128", "a loopback address"},
      {"0.0.0.0/8", "an unspecified address"},  {"::/128", "an unspecified address"},
      {"169.254.0.0/16", "a link-local address"}, {"fe80::/10", "a link-local address"},
      {"10.0.0.0/8", "a private (RFC 1918) address"}, {"172.16.0.0/12", "a private (RFC 1918) address"},
      {"192.168.0.0/16", "a private (RFC 1918) address"}, {"fc00::/7", "a unique-local address"},
      {"::ffff:0:0/96", "an IPv4-mapped address"}};
  for (const auto& [net, what] : kNonRoutable) {
    if (Contains(*ParseCidr(net), host)) return refused + what + tail;
  }
  return std::nullopt;
}

// What the subscription shows: everything but the digest, the log and what the
// subscriber received.
Object view(const Resource& r) {
  Object out;
  for (const auto& [k, v] : r.body) {
    if (k.empty() || k.front() != '_') out.set(k, v);
  }
  return out;
}

Object makeWebhook(const Call*, const std::string& id, const Object&, std::size_t, Wall at) {
  return Object{{"id", id.empty() ? "wh-" + NewHexID().substr(0, 12) : id},
                {"url", "https://hooks.example.com/vesk"},
                {"topics", Array{"billing.budget.breached"}},
                {"enabled", true},
                {"created_at", RFC3339(at)},
                {"_secret_sha256", Hex(Sha256(RandomToken("whsec_", 32)))},
                {"_deliveries", Array{}},
                {"_received", Array{}}};
}

// Prepends v to the array member, keeping at most max elements.
void pushNewest(Resource& r, const std::string& key, Value v, std::size_t max) {
  Array list;
  list.push_back(std::move(v));
  if (const Value* have = r.body.find(key); have && have->isArray()) {
    for (const Value& old : have->asArray()) {
      if (list.size() >= max) break;
      list.push_back(old);
    }
  }
  r.body.set(key, std::move(list));
}

// One event to one subscription: signed with the digest as the HMAC key over the raw
// body, attempted until the subscriber answers 2xx or the attempts run out, each attempt
// a row of the log. Gives the last row.
Object deliver(Call& c, Resource& hook, const std::string& topic, const Value& data) {
  const std::string eventID = "evt-" + NewHexID().substr(0, 16);
  const std::string body = veskjson::Write(Object{{"id", eventID},
                                                  {"topic", topic},
                                                  {"webhook_id", hook.id},
                                                  {"created_at", c.stamp()},
                                                  {"data", data}});
  const std::string signature = "sha256=" + Hex(HmacSha256(TextOr(hook.body, "_secret_sha256", ""), body));
  const Object behaviour = ControlSetting(c.world, coll::kWebhookSubscriber);
  const std::string error = TextOr(behaviour, "error", "");
  const double code = error.empty() ? NumberOr(behaviour, "response_code", 200) : 0;
  Object row;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    pushNewest(hook, "_received",
               Object{{"headers", Object{{"Content-Type", "application/json"},
                                         {"X-VESK-Event", topic},
                                         {"X-VESK-Delivery", eventID},
                                         {"X-VESK-Signature", signature}}},
                      {"body", body}},
               kMaxReceived);
    const bool ok = error.empty() && code >= 200 && code < 300;
    row = Object{{"at", c.stamp()},
                 {"event_id", eventID},
                 {"topic", topic},
                 {"attempt", attempt},
                 {"status", ok ? "delivered" : "failed"},
                 {"response_code", error.empty() ? Value(code) : Value()},
                 {"error", ok ? Value() : Value(error.empty() ? "subscriber answered " + veskjson::FormatJSONNumber(code) : error)}};
    pushNewest(hook, "_deliveries", row, kMaxLogRows);
    if (ok) break;
  }
  return row;
}

void listWebhooks(Call& c) {
  Array items;
  for (Resource* r : c.world.collection(coll::kWebhooks).list(c.caller.projectID, c.now)) items.push_back(view(*r));
  c.json(200, Object{{"webhooks", std::move(items)}});
}

void createWebhook(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks check(*body);
  const auto url = check.text("url", true);
  const auto topics = check.texts("topics", true);
  const auto enabled = check.boolean("enabled", false);
  for (const auto& [k, v] : *body) {
    if (k != "url" && k != "topics" && k != "enabled") check.add(k, "Extra inputs are not permitted", "extra_forbidden");
  }
  if (url && url->size() > kMaxURL) {
    check.add("url", "String should have at most " + std::to_string(kMaxURL) + " characters", "string_too_long");
  }
  if (topics && (topics->empty() || topics->size() > kMaxTopics)) {
    check.add("topics",
              "List should have " + std::string(topics->empty() ? "at least 1 item" : "at most 20 items") +
                  " after validation, not " + std::to_string(topics->size()),
              topics->empty() ? "too_short" : "too_long");
  }
  if (check.refuse(c)) return;
  if (auto refusal = guardRefusal(*url)) return c.detail(422, *refusal);
  std::string unknown;
  for (const std::string& t : *topics) {
    if (std::find(knownTopics().begin(), knownTopics().end(), t) == knownTopics().end()) {
      unknown += (unknown.empty() ? "" : ", ") + veskjson::Quote(t);
    }
  }
  if (!unknown.empty()) {
    std::string known;
    for (const std::string& t : knownTopics()) known += (known.empty() ? "" : ", ") + t;
    return c.detail(422, "unknown topic " + unknown + "; known topics: " + known);
  }
  Collection& hooks = c.world.collection(coll::kWebhooks);
  if (hooks.list(c.caller.projectID, c.now).size() >= kMaxWebhooks) {
    return c.detail(409, "this project already has " + std::to_string(kMaxWebhooks) + " webhooks, the most it may hold");
  }
  // The secret leaves in this answer and nowhere else; the service keeps its digest.
  const std::string secret = RandomToken("whsec_", 32);
  Array topicList;
  for (const std::string& t : *topics) topicList.push_back(t);
  Resource r;
  r.body = makeWebhook(&c, "", *body, 0, c.wall);
  r.id = TextOr(r.body, "id", "");
  r.project = c.caller.projectID;
  r.body.set("url", *url);
  r.body.set("topics", std::move(topicList));
  r.body.set("enabled", enabled.value_or(true));
  r.body.set("_secret_sha256", Hex(Sha256(secret)));
  Object answer = view(hooks.insert(std::move(r)));
  answer.set("secret", secret);
  c.json(201, answer);
}

void deleteWebhook(Call& c) {
  Resource* r = FindOwned(c, coll::kWebhooks, c.param("id"));
  if (!r) return;
  const std::string id = r->id;
  c.world.collection(coll::kWebhooks).erase(id);
  c.json(200, Object{{"id", id}, {"deleted", true}});
}

void webhookDeliveries(Call& c) {
  Resource* r = FindOwned(c, coll::kWebhooks, c.param("id"));
  if (!r) return;
  const Value* log = r->body.find("_deliveries");
  c.json(200, Object{{"deliveries", log ? *log : Value(Array{})}});
}

void testWebhook(Call& c) {
  Resource* r = FindOwned(c, coll::kWebhooks, c.param("id"));
  if (!r) return;
  if (const Value* on = r->body.find("enabled"); on && on->isBool() && !on->asBool()) {
    return c.detail(409, "webhook " + r->id + " is disabled: it receives no deliveries until created again enabled");
  }
  Object row = deliver(c, *r, kTestTopic,
                       Object{{"test", true}, {"message", "synthetic test event; never published to the bus"}});
  row.set("webhook_id", r->id);
  c.json(200, row);
}

// ---- control ----

// PUT /_sim/webhooks/subscriber: {"response_code": 503} or {"error": "connection refused"};
// {} answers 200 again.
void setSubscriber(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  const Value* code = body->find("response_code");
  const Value* error = body->find("error");
  if ((code && !code->isNumber()) || (error && !error->isString()) || body->size() > (code ? 1u : 0u) + (error ? 1u : 0u)) {
    return ControlError(c, 400, "give response_code (a number) or error (a text), or neither");
  }
  PutControlSetting(c.world, coll::kWebhookSubscriber, *body);
  c.json(200, *body);
}

// POST /_sim/webhooks/events {"topic", "project_id"?, "data"?}: a bus event, delivered to
// every enabled subscription of the project (the seeded one by default) to its topic.
void publishEvent(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  const std::string topic = TextOr(*body, "topic", "");
  if (std::find(knownTopics().begin(), knownTopics().end(), topic) == knownTopics().end()) {
    return ControlError(c, 400, "topic must be one of the catalogue's topics");
  }
  const std::string project = TextOr(*body, "project_id", TheSeeds().project.id);
  const Value* data = body->find("data");
  Array deliveredTo;
  for (Resource* r : c.world.collection(coll::kWebhooks).list(project, c.now)) {
    const Value* on = r->body.find("enabled");
    const Value* topics = r->body.find("topics");
    if (!on || !on->isBool() || !on->asBool() || !topics || !topics->isArray()) continue;
    const Array& subscribed = topics->asArray();
    if (std::find(subscribed.begin(), subscribed.end(), Value(topic)) == subscribed.end()) continue;
    deliver(c, *r, topic, data ? *data : Value(Object{}));
    deliveredTo.push_back(r->id);
  }
  c.json(200, Object{{"delivered_to", std::move(deliveredTo)}});
}

// GET /_sim/webhooks/{id}/received: the requests the simulated subscriber received for
// the subscription, newest first, headers and raw body.
void received(Call& c) {
  Resource* r = c.world.collection(coll::kWebhooks).get(c.param("id"), c.now);
  if (!r) return ControlError(c, 404, "no webhook " + c.param("id"));
  const Value* got = r->body.find("_received");
  c.json(200, Object{{"requests", got ? *got : Value(Array{})}});
}

}  // namespace

void RegisterWebhook(Router& r) {
  r.addKind({.singular = "webhook", .plural = coll::kWebhooks, .stateField = "", .make = makeWebhook});
  r.api("GET", "/v1/webhooks", listWebhooks);
  r.api("POST", "/v1/webhooks", createWebhook);
  r.api("DELETE", "/v1/webhooks/{id}", deleteWebhook);
  r.api("GET", "/v1/webhooks/{id}/deliveries", webhookDeliveries);
  r.api("POST", "/v1/webhooks/{id}/test", testWebhook);
  r.control("PUT", "/webhooks/subscriber", setSubscriber);
  r.control("POST", "/webhooks/events", publishEvent);
  r.control("GET", "/webhooks/{id}/received", received);
}

}  // namespace vesksim
