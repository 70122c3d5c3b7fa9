/*
 * Keeps the simulator's state in memory: tenants, users, credentials, tokens and named collections
 * of resources. A resource carries a queue of pending transitions, and no timer runs them; get,
 * list and with apply those that are due when they read. Because these methods hand out pointers a
 * caller may write through, the indexes cannot follow each change: ids handed out are marked
 * suspect, and refresh indexes them again before the next lookup. Inserts, erases and schedules
 * bump counters that decide whether a cached list still holds. World::reset empties the stores and
 * plants the fixed seeds.
 */
#include "world.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "collections.hpp"
#include "util.hpp"

namespace vesksim {

namespace {

// Bumped by every Schedule, in any world: a list made before it may miss a change to come.
std::atomic<std::uint64_t> scheduled{0};

thread_local Touches* touches = nullptr;

void touch(const Collection* c, const std::string& id) {
  if (touches) touches->ids.emplace_back(c, id);
}

}  // namespace

// The tracker is per thread and not owned: the caller keeps t alive for as long as it is set and
// passes null on the same thread to stop.
void TrackTouches(Touches* t) { touches = t; }

// Transitions run in the order they were queued, front first: one due early still waits behind an
// earlier entry that is due later.
void Schedule(Resource& r, Transition t) {
  r.pending.push_back(std::move(t));
  ++scheduled;
}

Resource& Collection::insert(Resource r) {
  const std::string id = r.id;
  touch(this, id);
  auto it = items_.find(id);
  if (it != items_.end()) {
    // Replaced in place: it keeps its place in the order.
    unindex(it->second);
    // Assigning into the existing element keeps its address, so the pointer in order_ stays right,
    // and the old number keeps order_ sorted.
    r.seq = it->second.seq;
    it->second = std::move(r);
    ++changes_;
    index(it->second);
    handedOut(id);
    return it->second;
  }
  // Numbers only grow and new entries go to the end, so order_ stays sorted by seq, which the
  // binary search in erase relies on.
  r.seq = nextSeq_++;
  ++changes_;
  it = items_.emplace(id, std::move(r)).first;
  order_.push_back(&it->second);
  index(it->second);
  handedOut(id);
  return it->second;
}

// Expects no entry for r yet: keysOf is overwritten, and keys from an earlier add would stay
// behind in byKey. That is why insert and refresh unindex a known resource first.
void Collection::Index::add(const Resource& r) {
  std::vector<std::string> found;
  keys(r.body, found);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  for (const std::string& k : found) byKey[k].emplace(r.seq, r.id);
  if (!found.empty()) keysOf[r.id] = std::move(found);
}

void Collection::Index::remove(const std::string& id, std::uint64_t seq) {
  auto at = keysOf.find(id);
  if (at == keysOf.end()) return;
  // Works from the keys noted by add, not from the body, which may have changed since.
  for (const std::string& k : at->second) {
    auto ids = byKey.find(k);
    if (ids == byKey.end()) continue;
    ids->second.erase(seq);
    if (ids->second.empty()) byKey.erase(ids);
  }
  keysOf.erase(at);
}

void Collection::index(const Resource& r) {
  for (auto& [name, ix] : indexes_) ix.add(r);
  if (!r.pending.empty() && !indexes_.empty()) timed_.insert(r.id);
}

// timed_ is left as it is; with drops ids that are gone or have nothing pending.
void Collection::unindex(const Resource& r) {
  for (auto& [name, ix] : indexes_) ix.remove(r.id, r.seq);
}

void Collection::handedOut(const std::string& id) {
  if (indexes_.empty() || allSuspect_) return;
  // Past the collection's size, looking again at everything costs no more.
  if (suspect_.size() >= order_.size()) {
    allSuspect_ = true;
    suspect_.clear();
    return;
  }
  suspect_.push_back(id);
}

void Collection::refresh() {
  if (allSuspect_) {
    for (auto& [name, ix] : indexes_) {
      ix.byKey.clear();
      ix.keysOf.clear();
    }
    timed_.clear();
    for (const Resource* r : order_) index(*r);
  } else {
    for (const std::string& id : suspect_) {
      auto it = items_.find(id);
      if (it == items_.end()) continue;
      unindex(it->second);
      index(it->second);
    }
  }
  allSuspect_ = false;
  suspect_.clear();
}

// The first call under a name builds the index with its keys function; later calls reuse that
// index but test bodies with the function they pass, so a name must stand for one rule.
std::vector<Resource*> Collection::with(const std::string& name, const IndexKeys& keys, const std::string& value,
                                        Clock::time_point now) {
  auto ix = indexes_.find(name);
  if (ix == indexes_.end()) {
    ix = indexes_.emplace(name, Index{keys, {}, {}}).first;
    allSuspect_ = true;  // built by the refresh below
    suspect_.clear();
  }
  refresh();
  // Changes fallen due first: one may give a resource the key asked for.
  std::vector<std::string> due;
  for (auto it = timed_.begin(); it != timed_.end();) {
    auto r = items_.find(*it);
    if (r == items_.end() || r->second.pending.empty()) {
      it = timed_.erase(it);
      continue;
    }
    if (r->second.pending.front().due <= now) due.push_back(*it);
    ++it;
  }
  for (const std::string& id : due) settle(id, now);
  // settle marked what it changed as suspect, so a second pass files those resources under their
  // new keys.
  refresh();
  std::vector<std::pair<std::string, std::uint64_t>> found;
  if (auto at = ix->second.byKey.find(value); at != ix->second.byKey.end()) {
    for (const auto& [seq, id] : at->second) found.emplace_back(id, seq);
  }
  // Settled one by one from copies of the ids: settling may remove a resource, and
  // with it the index entry being read; a change it applies may move it elsewhere.
  std::vector<Resource*> out;
  std::vector<std::string> held;
  for (const auto& [id, seq] : found) {
    if (!settle(id, now)) continue;
    Resource& r = items_.find(id)->second;
    held.clear();
    keys(r.body, held);
    if (std::find(held.begin(), held.end(), value) == held.end()) continue;
    // Like a list: what a reading request looks through is not noted one by one.
    if (touches && touches->scans) touch(this, id);
    handedOut(id);
    out.push_back(&r);
  }
  return out;
}

std::vector<Resource*> Collection::with(const std::string& member, const std::string& value, Clock::time_point now) {
  // Captures member by value because the index keeps this function after the call. Bodies where
  // the member is missing or not a string get no key and are not found.
  return with(member, [member](const Object& body, std::vector<std::string>& keys) {
    const Value* v = body.find(member);
    if (v && v->isString()) keys.push_back(v->asString());
  }, value, now);
}

bool Collection::settle(const std::string& id, Clock::time_point now) {
  auto it = items_.find(id);
  if (it == items_.end()) return false;
  Resource& r = it->second;
  while (!r.pending.empty() && r.pending.front().due <= now) {
    Transition t = std::move(r.pending.front());
    r.pending.erase(r.pending.begin());
    if (t.remove) {
      erase(id);
      return false;
    }
    // Overwrites the members named in set and leaves the others. changes_ stays as it is, because
    // a cached list holds pointers and shows the new body anyway.
    for (auto& [k, v] : t.set) r.body.set(k, v);
    handedOut(id);
  }
  return true;
}

Resource* Collection::get(const std::string& id, Clock::time_point now) {
  // Noted even when nothing is found, so a tracker also learns of ids looked up in vain.
  touch(this, id);
  if (!settle(id, now)) return nullptr;
  handedOut(id);
  return &items_.find(id)->second;
}

// Reads without settling, noting or marking, so a change that is already due may not show yet.
const Resource* Collection::peek(const std::string& id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

std::vector<Resource*> Collection::list(const std::string& project, Clock::time_point now) {
  if (touches && touches->scans) touches->scanned.push_back(this);
  if (!indexes_.empty()) {
    allSuspect_ = true;
    suspect_.clear();
  }
  const Listed& l = listed_;
  // The cached list holds while nothing was inserted, erased or scheduled and no listed transition
  // has fallen due.
  if (l.valid && l.project == project && l.changes == changes_ && l.scheduled == scheduled && now < l.nextDue) {
    return l.items;
  }
  // Read before the walk, so a Schedule on another thread meanwhile makes the stored list stale.
  // changes_ is read after it, because the walk itself may erase.
  const std::uint64_t before = scheduled;
  Clock::time_point nextDue = Clock::time_point::max();
  std::vector<Resource*> out = walk(project, now, nextDue);
  listed_ = Listed{true, project, changes_, before, nextDue, out};
  return out;
}

// An empty project matches all. Due resources are settled after the loop and the walk runs again
// with the same now; settle has left nothing due by then, so one repeat is enough.
std::vector<Resource*> Collection::walk(const std::string& project, Clock::time_point now, Clock::time_point& nextDue) {
  std::vector<std::string> gone;
  std::vector<Resource*> out;
  out.reserve(order_.size());
  nextDue = Clock::time_point::max();
  for (Resource* item : order_) {
    Resource& r = *item;
    if (!project.empty() && r.project != project) continue;
    if (!r.pending.empty()) {
      if (r.pending.front().due <= now) {
        gone.push_back(r.id);  // settled below: settling may erase, which would disturb this loop
        continue;
      }
      nextDue = std::min(nextDue, r.pending.front().due);
    }
    out.push_back(&r);
  }
  if (gone.empty()) return out;
  for (const std::string& id : gone) settle(id, now);
  return walk(project, now, nextDue);
}

bool Collection::erase(const std::string& id) {
  // A copy: callers pass the id of the resource itself, which the erase destroys.
  const std::string key = id;
  auto it = items_.find(key);
  if (it == items_.end()) return false;
  touch(this, key);
  // The order is by creation, so the resource's place is found by its sequence number.
  const std::uint64_t seq = it->second.seq;
  auto at = std::lower_bound(order_.begin(), order_.end(), seq,
                             [](const Resource* r, std::uint64_t s) { return r->seq < s; });
  if (at == order_.end() || *at != &it->second) at = std::find(order_.begin(), order_.end(), &it->second);
  // The pointer leaves order_ before the element is destroyed. unindex still reads the element, so
  // the erase from items_ goes last.
  order_.erase(at);
  unindex(it->second);
  items_.erase(it);
  ++changes_;
  return true;
}

// The indexes stay defined and merely lose their entries, and nextSeq_ runs on, so sequence
// numbers are not reused.
void Collection::clear() {
  if (touches) touches->cleared.push_back(this);
  order_.clear();
  items_.clear();
  for (auto& [name, ix] : indexes_) {
    ix.byKey.clear();
    ix.keysOf.clear();
  }
  suspect_.clear();
  allSuspect_ = false;
  timed_.clear();
  ignoreMarker = false;
  ++changes_;
}

const Seeds& TheSeeds() {
  // Built once, on first use, and shared by all worlds. Projects copy the id of their tenant, so a
  // tenant is filled in before its project.
  static const Seeds seeds = [] {
    Seeds s;
    s.tenant = {"5f0c9e2a7b1d4c3e8a6f0b9d2c4e1a73", "sim-tenant", "100-200-300"};
    s.project = {"9b2e4f6a8c0d4e1f9a3b5c7d9e1f2a4b", "sim-project", s.tenant.id};
    s.user = User{.id = "2c8f1e5a9d3b4f7e8c6a0b2d4f6e8a1c",
                  .email = "ada@sim.example",
                  .displayName = "Ada Sim",
                  .tenantID = s.tenant.id,
                  .projectID = s.project.id,
                  .role = "customer-admin",
                  .state = "active",
                  .tier = 2};
    for (int tier = 0; tier <= 2; ++tier) {
      const std::string t = std::to_string(tier);
      s.keys.push_back({tier, "cred-sim-tier" + t, "sim-tier" + t, "sim-secret-tier" + t});
    }
    s.platformKey = {2, "cred-sim-platform", "sim-platform", "sim-secret-platform"};
    s.foreignTenant = {"0f1e2d3c4b5a49687766554433221100", "other-tenant", "900-800-700"};
    s.foreignProject = {"ffeeddccbbaa49887766554433221100", "other-project", s.foreignTenant.id};
    s.foreignKey = {2, "cred-sim-foreign", "sim-foreign", "sim-secret-foreign"};
    return s;
  }();
  return seeds;
}

World::World(Settings initial) : start(initial), settings(initial) { reset(); }

void World::reset() {
  settings = start;
  tenants.clear();
  projects.clear();
  credentials.clear();
  users.clear();
  tokens.clear();
  devices.clear();
  codes.clear();
  // Collections are emptied, not removed, so references obtained from collection stay usable.
  for (auto& [name, c] : collections) c.clear();

  const Seeds& s = TheSeeds();
  tenants[s.tenant.id] = s.tenant;
  tenants[s.foreignTenant.id] = s.foreignTenant;
  projects[s.project.id] = s.project;
  projects[s.foreignProject.id] = s.foreignProject;

  const std::string now = NowRFC3339();
  auto addKey = [&](const SeedKey& k, const Project& p, bool admin, std::string label) {
    credentials[k.credentialID] = Credential{.id = k.credentialID,
                                             .clientID = k.clientID,
                                             .secret = k.secret,
                                             .kind = "api-key",
                                             .label = std::move(label),
                                             .tenantID = p.tenantID,
                                             .projectID = p.id,
                                             .tier = k.tier,
                                             .platformAdmin = admin,
                                             .createdAt = now};
  };
  for (const SeedKey& k : s.keys) addKey(k, s.project, false, "seeded tier " + std::to_string(k.tier));
  addKey(s.platformKey, s.project, true, "seeded platform admin");
  addKey(s.foreignKey, s.foreignProject, false, "seeded foreign tenant");

  users[s.user.id] = s.user;
  const User grace{.id = "7d1a3c5e9f2b4d6a8c0e1f3a5b7d9c2e",
                   .email = "grace@sim.example",
                   .displayName = "Grace Sim",
                   .tenantID = s.tenant.id,
                   .projectID = s.project.id,
                   .role = "customer",
                   .state = "active",
                   .tier = 1};
  users[grace.id] = grace;
  const User taken{.id = "4e6a8c0e2b4d4f6a8b0c2d4e6f8a0b1c",
                   .email = "taken@other.example",
                   .displayName = "Taken Elsewhere",
                   .tenantID = s.foreignTenant.id,
                   .projectID = s.foreignProject.id,
                   .role = "customer-admin",
                   .state = "active"};
  users[taken.id] = taken;
  if (reseed) reseed(*this);
}

// credentials is keyed by credential id, so this is a linear scan. The pointer goes into the map
// and dies with the next reset.
Credential* World::credentialByClientID(const std::string& clientID) {
  for (auto& [id, c] : credentials) {
    if (c.clientID == clientID) return &c;
  }
  return nullptr;
}

User* World::userByEmail(const std::string& email) {
  for (auto& [id, u] : users) {
    if (u.email == email) return &u;
  }
  return nullptr;
}

// Creates a known collection empty on first use, while findCollection returns null for one not
// used yet.
Collection& World::collection(std::string_view name) {
  if (!coll::Known(name)) throw std::logic_error("no collection \"" + std::string(name) + "\"");
  return collections[std::string(name)];
}

Collection* World::findCollection(std::string_view name) {
  auto it = collections.find(std::string(name));
  return it == collections.end() ? nullptr : &it->second;
}

Clock::time_point World::settleDue() const {
  // Capped at a year, far beyond any test or session, so that the sum cannot overflow.
  constexpr std::int64_t kMaxSettleMs = 365LL * 24 * 3600 * 1000;
  const std::int64_t ms = std::clamp<std::int64_t>(settings.settleMs, 0, kMaxSettleMs);
  // Multiplying first keeps fractions of a millisecond: 1500 ms at scale 100 is 1500000 / 100 =
  // 15000 microseconds, or 15 ms. A scale below 1 counts as 1, which also rules out division by
  // zero.
  return Clock::now() + std::chrono::microseconds(ms * 1000 / std::max<std::int64_t>(settings.timeScale, 1));
}

std::string World::issue(Token t, std::int64_t ttlSeconds) {
  // A negative lifetime leaves the expiry that t came with.
  if (ttlSeconds >= 0) t.expiry = Clock::now() + std::chrono::seconds(ttlSeconds);
  const std::string value = RandomToken(t.refresh ? "simrt_" : "simat_");
  tokens[value] = std::move(t);
  return value;
}

}  // namespace vesksim
