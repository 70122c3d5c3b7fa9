// Custom domains on edge exposures: a platform-wide claim registry, the TXT challenge
// read back through the public DNS, and release back to the pool.
#include <cctype>

#include "sim/routes/edge.hpp"
#include "sim/routes/public_dns.hpp"

namespace vesksim {

namespace {

// Names the platform itself resolves under; no tenant may claim inside them.
const char* const kPlatformDomains[] = {"vesk.cloud", "vesk-sim.test"};

bool domainLabel(std::string_view s) {
  // An empty label is refused here, which is how isDomain rejects "a..b" and a leading dot.
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char ch : s) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-')) return false;
  }
  return true;
}

bool isDomain(const std::string& d) {
  if (d.empty() || d.size() > 253) return false;
  // Walks the name label by label; last still holds the final label when the loop ends.
  std::size_t labels = 0, start = 0;
  std::string last;
  for (;;) {
    const std::size_t dot = d.find('.', start);
    last = d.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!domainLabel(last)) return false;
    ++labels;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels >= 2 && std::isalpha(static_cast<unsigned char>(last[0]));
}

// Gives an empty string for a missing field as well as for one that is not a string, so callers
// test for "no domain" with empty() alone.
std::string text(const Resource& r, std::string_view key) {
  const Value* v = r.body.find(key);
  return v && v->isString() ? v->asString() : "";
}

// Used both when the records are handed out and when they are looked up, so the two cannot drift
// apart.
std::string challengeName(const std::string& domain) { return "_vesk-challenge." + domain; }

}  // namespace

std::optional<std::string> ClaimableDomain(Call& c, const Value* given) {
  if (!given || !given->isString() || given->asString().empty()) {
    c.invalid({{Array{"body", "custom_domain"}, "Field required", "missing"}});
    return std::nullopt;
  }
  // Normalised before any check, so that differently written forms of one name meet as the same
  // key in DomainHolder.
  const std::string d = CanonicalName(given->asString());
  if (!isDomain(d)) {
    c.invalid({{Array{"body", "custom_domain"}, given->asString() + " is not a domain name", "value_error"}});
    return std::nullopt;
  }
  for (const char* own : kPlatformDomains) {
    // The leading dot keeps the match on a label boundary: "a.vesk.cloud" is refused,
    // "myvesk.cloud" is not.
    const std::string suffix = std::string(".") + own;
    if (d == own || d.ends_with(suffix)) {
      c.invalid({{Array{"body", "custom_domain"},
                  d + " is inside the platform's own namespace (" + own + ") and cannot be claimed",
                  "value_error"}});
      return std::nullopt;
    }
  }
  return d;
}

Resource* DomainHolder(World& w, Clock::time_point now, const std::string& domain) {
  // The domain must not be empty: text also gives "" for exposures without one, so the first of
  // those would match. Unverified claims count too, since the status is not looked at.
  for (Resource* e : w.collection(coll::kExposures).list("", now)) {
    if (text(*e, "custom_domain") == domain) return e;
  }
  return nullptr;
}

// Checks nothing itself: callers first run ClaimableDomain and DomainHolder. Each call mints a new
// token and overwrites the previous records, so calling it again would make an already published
// TXT record useless. The status "claimed" is what verifyDomain later turns into "verified".
void ClaimDomain(Resource& exposure, const std::string& domain) {
  exposure.body.set("custom_domain", domain);
  exposure.body.set("domain_status", "claimed");
  exposure.body.set("domain_records",
                    Object{{"verification", Object{{"type", "TXT"},
                                                   {"name", challengeName(domain)},
                                                   {"value", RandomToken("vesk-verify-", 18)}}},
                           {"traffic", Object{{"type", "A"}, {"name", domain}, {"value", kEdgeVIP}}}});
}

namespace {

// ---- routes ----

void claimDomain(Call& c) {
  Resource* e = FindOwned(c, *c.router.kind(coll::kExposures), c.param("id"));
  if (!e) return;
  auto body = c.bodyObject();
  if (!body) return;
  const auto domain = ClaimableDomain(c, body->find("custom_domain"));
  if (!domain) return;
  if (Resource* holder = DomainHolder(c.world, c.now, *domain)) {
    // A repeated claim changes nothing, so a retry never rotates the token.
    if (holder == e) return c.json(200, e->body);
    // The holder's id is revealed only within the caller's own project; for any other the answer
    // just says the name is taken.
    if (holder->project != c.caller.projectID) return c.detail(409, "domain " + *domain + " is already claimed");
    return c.detail(409, "domain " + *domain + " is already claimed on exposure " + holder->id +
                             " of this project; release it there first");
  }
  // An exposure carries one domain at a time; claiming over it would silently drop the old claim
  // and its token.
  if (const std::string current = text(*e, "custom_domain"); !current.empty()) {
    return c.detail(409, "exposure " + e->id + " already carries the custom domain " + current +
                             "; release it before claiming another");
  }
  ClaimDomain(*e, *domain);
  c.json(200, e->body);
}

void verifyDomain(Call& c) {
  Resource* e = FindOwned(c, *c.router.kind(coll::kExposures), c.param("id"));
  if (!e) return;
  const std::string domain = text(*e, "custom_domain");
  if (domain.empty()) return c.detail(409, "exposure " + e->id + " has no custom domain to verify; claim one first");
  // Already verified: answers without a new lookup and keeps the original domain_verified_at.
  if (text(*e, "domain_status") == "verified") return c.json(200, e->body);
  const Value* records = e->body.find("domain_records");
  const Value* challenge = records ? records->get("verification") : nullptr;
  const std::string token = challenge ? challenge->getString("value") : "";
  const std::string name = challengeName(domain);
  // No result at all means that no resolver answered, a 503 worth retrying; an empty list means
  // the name has no TXT record, which is a 400 further down.
  const auto found = ResolvePublic(c.world, c.now, name, "TXT");
  if (!found) return c.detail(503, "no resolver answered for " + name + "; retry shortly");
  // Gathers the values that did not match, for the error text. Other TXT records at the name do no
  // harm, as one equal to the token is enough.
  std::string seen;
  for (const std::string& v : *found) {
    const std::string t = TxtText(v);
    if (t == token) {
      e->body.set("domain_status", "verified");
      e->body.set("domain_verified_at", c.stamp());
      // From here the edge has a domain to route, so the exposure goes back to 'pending' until the
      // next sync.
      EdgeChanged(c.world, *e, c.wall);
      return c.json(200, e->body);
    }
    seen += (seen.empty() ? "" : ", ") + veskjson::Quote(t);
  }
  if (seen.empty()) {
    return c.detail(400, "no TXT record at " + name + " yet: publish it at your registrar (changes commonly take "
                         "a few minutes to show)");
  }
  return c.detail(400, "TXT " + name + " holds " + seen + ", not the token minted at claim");
}

void releaseDomain(Call& c) {
  Resource* e = FindOwned(c, *c.router.kind(coll::kExposures), c.param("id"));
  if (!e) return;
  if (text(*e, "custom_domain").empty()) return c.detail(409, "exposure " + e->id + " has no custom domain");
  // Read before the fields are erased, because the status is gone afterwards.
  const bool routed = text(*e, "domain_status") == "verified";
  // DomainHolder searches this field, so erasing it frees the name for any project at once. The
  // token goes with domain_records, and a later claim of the same name must be verified anew.
  e->body.erase("custom_domain");
  e->body.erase("domain_status");
  e->body.erase("domain_records");
  e->body.erase("domain_verified_at");
  // Only a routed domain changed what the edge serves.
  if (routed) EdgeChanged(c.world, *e, c.wall);
  c.json(200, e->body);
}

}  // namespace

void RegisterEdgeDomain(Router& r) {
  r.api("POST", "/v1/edge/exposures/{id}/domain", claimDomain);
  r.api("POST", "/v1/edge/exposures/{id}/verify", verifyDomain);
  r.api("DELETE", "/v1/edge/exposures/{id}/domain", releaseDomain);
}

}  // namespace vesksim
