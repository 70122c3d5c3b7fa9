/*
 * Holds the table of routes and picks the handler for a request, along with the answer helpers
 * handlers use. The registration methods differ in path prefix and guard and all end in add(),
 * which cuts the pattern into segments once. match() cuts the request path the same way, compares
 * it with each route and keeps the most specific fit, so registration order matters only between
 * equals. The Call helpers write JSON errors straight into the response, so a handler that gets
 * nothing back from bodyObject() has to return without answering again.
 */
#include "router.hpp"

#include <algorithm>
#include <stdexcept>

#include "collections.hpp"
#include "util.hpp"

namespace vesksim {

namespace {

// Drops one leading slash and keeps empty segments: "/a/b" gives "a" and "b", "/a/" gives "a" and
// "", and an empty path gives a single "". A trailing slash therefore makes a different path.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The size check makes "{}" a literal segment, not a parameter without a name.
bool isParam(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }
// A rest parameter such as "{path*}" takes the remainder of the path, slashes included.
bool isRest(const std::string& seg) { return isParam(seg) && seg[seg.size() - 2] == '*'; }

std::string join(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

}  // namespace

// Methods not named here, such as POST, PUT and PATCH, get the middle tier 1.
int TierForMethod(std::string_view method) {
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return 0;
  if (method == "DELETE") return 2;
  return 1;
}

std::string_view TierName(int tier) {
  switch (tier) {
    case 0:
      return "read-only";
    case 1:
      return "operate";
    // Any number other than 0 and 1 lands here, so an unexpected tier reads as the strictest one.
    default:
      return "destructive";
  }
}

std::string Call::stamp() const { return RFC3339(wall); }

void Call::detail(int status, std::string_view msg) { res.json(status, Object{{"detail", std::string(msg)}}); }

void Call::codeMessage(int status, std::string_view code, std::string_view msg) {
  res.json(status, Object{{"code", std::string(code)}, {"message", std::string(msg)}});
}

void Call::invalid(std::vector<FieldError> errors) {
  Array detail;
  for (FieldError& e : errors) {
    detail.push_back(Object{{"loc", std::move(e.loc)}, {"msg", std::move(e.msg)}, {"type", std::move(e.type)}});
  }
  res.json(422, Object{{"detail", std::move(detail)}});
}

// Both failures answer 422 through invalid(): text that is not JSON, and valid JSON that is not an
// object, such as "[1]". The error's loc tells them apart, with a 0 after "body" for the first.
std::optional<Object> Call::bodyObject() {
  try {
    Value v = veskjson::Parse(req.body);
    if (v.isObject()) return std::move(v.asObject());
    invalid({{Array{"body"}, "Input should be a valid dictionary or object to extract fields from", "model_attributes_type"}});
  } catch (const veskjson::ParseError&) {
    invalid({{Array{"body", 0}, "JSON decode error", "json_invalid"}});
  }
  return std::nullopt;
}

bool Call::holds(const std::string& projectID) const {
  return std::find(caller.projects.begin(), caller.projects.end(), projectID) != caller.projects.end();
}

void Router::add(std::string_view method, std::string_view pattern, Guard guard, int tier, Handler h) {
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  r.segments = split(pattern);
  r.guard = guard;
  // A negative tier asks for the one that follows from the method; 0 and above is taken as given.
  r.tier = tier < 0 ? TierForMethod(method) : tier;
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

void Router::api(std::string_view method, std::string_view path, Handler h, int tier) {
  add(method, path, Guard::Bearer, tier, std::move(h));
}

void Router::openstack(std::string_view method, std::string_view servicePath, Handler h, int tier) {
  add(method, join("/v1/openstack/", servicePath), Guard::Bearer, tier, std::move(h));
}

void Router::factory(std::string_view method, std::string_view path, Handler h, int tier) {
  add(method, join(kFactoryPrefix, path), Guard::Bearer, tier, std::move(h));
}

void Router::billing(std::string_view method, std::string_view path, Handler h, int tier) {
  add(method, join(kBillingPrefix, path), Guard::Bearer, tier, std::move(h));
}

void Router::issuer(std::string_view method, std::string_view path, Handler h) {
  // Open routes pass tier 0 outright, so a POST here is recorded as 0 and not as the 1 its method
  // would give. The same holds for control().
  add(method, join(kIssuerPrefix, path), Guard::Open, 0, std::move(h));
}

void Router::control(std::string_view method, std::string_view path, Handler h) {
  add(method, join(kControlPrefix, path), Guard::Open, 0, std::move(h));
}

std::string Router::addKind(ResourceKind kind) {
  if (kind.collection.empty()) kind.collection = kind.plural;
  // Naming a collection the world does not have is a programming error, so registration throws at
  // once.
  if (!coll::Known(kind.collection)) throw std::logic_error("no collection \"" + kind.collection + "\" for kind " + kind.singular);
  // Copied before kind is moved from, as it serves as both key and return value. A second kind for
  // the same collection replaces the first.
  std::string name = kind.collection;
  kinds_[name] = std::move(kind);
  return name;
}

void Router::addCheck(Check check) { checks_.push_back(std::move(check)); }
void Router::addObserver(Observer observer) { observers_.push_back(std::move(observer)); }

const ResourceKind* Router::kind(std::string_view collection) const {
  auto it = kinds_.find(collection);
  return it == kinds_.end() ? nullptr : &it->second;
}

Router::Match Router::match(std::string_view method, std::string_view rawPath) const {
  const std::vector<std::string> segs = split(rawPath);
  Match best;
  // Holds one number per pattern segment: 0 literal, 1 parameter, 2 rest. Ranks compare from the
  // left and the lower wins, so for "/a/b" the pattern "/a/b" (0,0) beats "/a/{id}" (0,1), which
  // beats "/a/{p*}" (0,2).
  std::vector<int> bestRank;
  for (const Route& r : routes_) {
    std::map<std::string, std::string> params;
    std::vector<int> rank;
    bool ok = true;
    bool rest = false;
    for (std::size_t i = 0; i < r.segments.size() && ok; ++i) {
      const std::string& p = r.segments[i];
      // A rest parameter must end its pattern, because segments after it are not compared. It also
      // matches when nothing is left: "/a/{p*}" fits "/a" with p empty.
      if (isRest(p)) {
        std::string joined;
        for (std::size_t j = i; j < segs.size(); ++j) {
          if (j > i) joined += '/';
          joined += PercentDecode(segs[j], false);
        }
        params[p.substr(1, p.size() - 3)] = joined;
        rank.push_back(2);
        rest = true;
        break;
      }
      if (i >= segs.size()) {
        ok = false;
      } else if (isParam(p)) {
        // An empty segment does not fill a parameter, so "/servers/" does not reach
        // "/servers/{id}". Decoding comes after the split, so an encoded slash stays inside its
        // value.
        ok = !segs[i].empty();
        params[p.substr(1, p.size() - 2)] = PercentDecode(segs[i], false);
        rank.push_back(1);
      } else {
        ok = PercentDecode(segs[i], false) == p;
        rank.push_back(0);
      }
    }
    // The loop covers only the pattern's segments, so a longer request path is caught here unless
    // a rest parameter took the surplus.
    if (!ok || (!rest && segs.size() != r.segments.size())) continue;
    if (r.method != method && !(method == "HEAD" && r.method == "GET")) {
      // Records that the path fits under another method, which separates a wrong method from an
      // unknown path. It can be set beside a found route, so it tells something only when route is
      // null.
      best.pathKnown = true;
      continue;
    }
    // The strict comparison keeps the earlier registered route on a tie. The result points at the
    // router's own entry, so the router has to outlive it.
    if (!best.route || rank < bestRank) {
      best.route = &r;
      best.params = std::move(params);
      bestRank = std::move(rank);
    }
  }
  return best;
}

}  // namespace vesksim
