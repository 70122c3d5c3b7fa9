// Everything the simulated platform remembers during a run: tenants, projects,
// credentials, users, issued tokens, the issuer's pending grants, the resource
// collections and the tunable settings. One mutex guards it all; the dispatcher
// holds it while a route handler runs, so handlers never lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <set>
#include <vector>

#include "faults.hpp"
#include "tls.hpp"
#include "json/value.hpp"

namespace vesksim {

using Clock = std::chrono::steady_clock;
// Calendar time, for the timestamps bodies carry; Clock measures intervals.
using Wall = std::chrono::system_clock::time_point;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

// Tunables, settable at start and through the control interface.
struct Settings {
  std::int64_t settleMs = 0;       // how long a long operation stays in its transient state
  std::int64_t timeScale = 1;      // the settle timer runs this many times faster (tests run it at theirs)
  std::int64_t tokenTtl = 3600;    // seconds an access token lives
  std::int64_t deviceInterval = 5;     // seconds, as the device authorisation answers it
  std::int64_t deviceExpiresIn = 300;  // seconds a device code lives
  std::int64_t devicePendingPolls = 1; // polls answered "authorization_pending" before approval; -1: never
  bool deviceDeny = false;             // device polls answer "access_denied"
  std::string authorizeError;          // non-empty: the authorize endpoint redirects with this error
  std::string publicClientID;          // non-empty: the only client id the user flows accept
  std::int64_t maxLimit = 1000;        // largest page an OpenStack collection returns
};

struct Tenant {
  std::string id, name, accountNumber;
  std::string tier = "standard";  // quota tier; empty for a tenant from before tiering
  // "active", "deletion_scheduled" (until `until`), "closed" (reopenable until `until`)
  // or "finalized".
  std::string status = "active";
  std::optional<Clock::time_point> until;
  std::string networkID, subnetID, routerID;  // the default topology, once made
};

struct Project {
  std::string id, name, tenantID;
  std::string ou;  // dotted path of the organisational unit it sits in; empty: the account root
};

struct Credential {
  std::string id, clientID, secret, kind, label, tenantID, projectID;
  int tier = 0;
  bool platformAdmin = false;
  bool revoked = false;
  std::string createdAt, expiresAt, revokedAt, lastUsedAt;  // RFC 3339; empty when none
  std::optional<Clock::time_point> expiry;
};

struct User {
  std::string id, email, displayName, tenantID, projectID, role, state;
  int tier = 2;
  bool platformAdmin = false;
  bool billing = false;
};

struct Token {
  bool refresh = false;
  std::string credentialID;  // machine tokens and personal access tokens
  std::string userID;        // user logins
  std::string clientID, scope;
  std::optional<Clock::time_point> expiry;  // none: never expires
};

struct DeviceGrant {
  std::string userCode, clientID, scope;
  Clock::time_point expiresAt;
  std::optional<Clock::time_point> lastPoll;
  Clock::time_point issuedAt;
  std::int64_t interval = 5;
  std::int64_t pendingLeft = 1;
  bool approved = false, denied = false, used = false;
};

struct AuthCode {
  std::string clientID, redirectURI, challenge, scope, userID;
  Clock::time_point expiresAt;
  bool used = false;
};

// A change a long operation will make later: merge `set` into the body, or remove the resource.
struct Transition {
  Clock::time_point due;
  Object set;
  bool remove = false;
};

struct Resource {
  std::string id;
  std::string project;  // fixed once stored
  Object body;
  // Changes still to come, earliest first; add them with Schedule, so that lists notice.
  std::vector<Transition> pending;
  std::uint64_t seq = 0;  // creation order in its collection, set when stored
};

// Adds a change the resource will go through later.
void Schedule(Resource& r, Transition t);

class Collection;

// What collections handed out for change while a request ran, so that a kept state
// writes only what the request may have changed.
struct Touches {
  bool scans = true;  // note collections listed whole (a handler may change what a list gave it)
  std::vector<std::pair<const Collection*, std::string>> ids;  // stored, got or removed
  std::vector<const Collection*> scanned;
  std::vector<const Collection*> cleared;
};
// Until called again with nullptr, collections used on this thread note into t.
void TrackTouches(Touches* t);

// One collection of resources in insertion order, ids unique.
class Collection {
 public:
  Resource& insert(Resource r);
  // Applies due transitions first; nullptr when absent or removed by a transition.
  Resource* get(const std::string& id, Clock::time_point now);
  // Every resource of the project (all projects when empty), settled, in order.
  std::vector<Resource*> list(const std::string& project, Clock::time_point now);
  // The stored resource as it is, nothing settled; nullptr when absent.
  const Resource* peek(const std::string& id) const;
  bool erase(const std::string& id);
  std::size_t size() const { return items_.size(); }
  // Every resource as stored, in insertion order, nothing settled.
  const std::vector<Resource*>& ordered() const { return order_; }
  void clear();
  // The keys a resource is found under by an index (with()), from its body.
  using IndexKeys = std::function<void(const Object& body, std::vector<std::string>& keys)>;
  // The settled resources `keys` finds under `value`, in creation order, without
  // walking the collection: the first call under a name builds that index, and from then
  // on it follows every store and removal, and looks again at what was handed out for
  // change (got, listed, stored) before it answers, so a body changed in place is found
  // under what it holds now.
  std::vector<Resource*> with(const std::string& name, const IndexKeys& keys, const std::string& value,
                              Clock::time_point now);
  // The same for the text member `member`.
  std::vector<Resource*> with(const std::string& member, const std::string& value, Clock::time_point now);

  bool ignoreMarker = false;

 private:
  // Applies due transitions; false when the resource is gone.
  bool settle(const std::string& id, Clock::time_point now);
  std::vector<Resource*> walk(const std::string& project, Clock::time_point now, Clock::time_point& nextDue);
  void unindex(const Resource& r);
  void index(const Resource& r);
  void handedOut(const std::string& id);
  // Brings the indexes up to date with what may have changed since they were used.
  void refresh();
  // One index: by key, the ids in creation order; and the keys each id is indexed
  // under, so that a removal finds its entries whatever the body holds by then.
  struct Index {
    IndexKeys keys;
    std::unordered_map<std::string, std::map<std::uint64_t, std::string>> byKey;
    std::unordered_map<std::string, std::vector<std::string>> keysOf;
    void add(const Resource& r);
    void remove(const std::string& id, std::uint64_t seq);
  };
  std::map<std::string, Index, std::less<>> indexes_;
  std::vector<std::string> suspect_;  // handed out for change since the indexes were refreshed
  bool allSuspect_ = false;           // a list handed out every resource
  // Resources with changes to come, which may move them to other keys when they fall due.
  std::unordered_set<std::string> timed_;
  // Insertion order; the map's nodes stay put, so a list walks these without a lookup.
  std::vector<Resource*> order_;
  std::unordered_map<std::string, Resource> items_;
  std::uint64_t nextSeq_ = 0;
  std::uint64_t changes_ = 0;  // resources stored or removed
  // The last list, which stays the answer until a resource is stored or removed, a
  // change is scheduled, or one of its changes falls due: paging through a long list
  // walks the whole collection once, not once a page.
  struct Listed {
    bool valid = false;
    std::string project;
    std::uint64_t changes = 0, scheduled = 0;
    Clock::time_point nextDue;
    std::vector<Resource*> items;
  } listed_;
};

// The fixed seeds: the same ids and keys on every start, so scripts can name them.
struct SeedKey {
  int tier;
  std::string credentialID, clientID, secret;
};
struct Seeds {
  Tenant tenant;
  Project project;
  User user;
  std::vector<SeedKey> keys;  // tiers 0, 1 and 2, in that order
  SeedKey platformKey;        // tier 2, platform administrator
  Tenant foreignTenant;
  Project foreignProject;
  SeedKey foreignKey;         // tier 2 in the foreign project
};
const Seeds& TheSeeds();

struct World {
  explicit World(Settings initial);

  std::mutex mu;
  Settings start;     // what reset() returns to
  Settings settings;
  std::string baseURL;  // https://127.0.0.1:PORT, for absolute URLs in answers
  ClusterCA clusterCA;  // what the clusters' kubeconfigs trust and are signed by

  std::map<std::string, Tenant> tenants;
  std::map<std::string, Project> projects;
  std::map<std::string, Credential> credentials;  // by credential id
  std::map<std::string, User> users;              // by user id
  std::unordered_map<std::string, Token> tokens;
  std::map<std::string, DeviceGrant> devices;     // by device code
  std::map<std::string, AuthCode> codes;
  std::map<std::string, Collection> collections;

  // Control-side records: they survive reset() (the control interface clears them on its own).
  std::vector<Fault> faults;
  std::uint64_t faultSeq = 0;
  std::deque<Object> log;       // recent requests, oldest first
  std::uint64_t logFirst = 1;   // sequence number of log.front()
  std::uint64_t logNext = 1;
  std::set<std::uint64_t> usedConnections;  // connections that carried a service request
  std::uint64_t requestCount = 0;
  Value info;  // the ready document: URLs, CA path, seeds
  std::function<std::uint64_t()> acceptedConnections;

  // Forgets everything and lays the seeds again; settings return to their start values.
  void reset();
  // Called at the end of every reset: lays a seed file's records over the built-in seeds.
  std::function<void(World&)> reseed;

  // The collection of that name (sim/collections.hpp). Throws std::logic_error naming an
  // unknown one: a misspelt name is a fault of the code, never an empty collection.
  Collection& collection(std::string_view name);
  // The collection when that name has one already; nullptr otherwise, unknown names included.
  Collection* findCollection(std::string_view name);
  Credential* credentialByClientID(const std::string& clientID);
  User* userByEmail(const std::string& email);
  Clock::time_point settleDue() const;

  // Issues an opaque token; ttlSeconds < 0 gives one that never expires.
  std::string issue(Token t, std::int64_t ttlSeconds);
};

}  // namespace vesksim
