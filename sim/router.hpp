// Routes of the simulated services and the call context their handlers get.
// Gateway, factory and billing routes are guarded: the dispatcher checks the
// bearer token, the project header and the tier before the handler runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"
#include "world.hpp"

namespace vesksim {

// URL prefixes of the services on the one listener.
inline constexpr std::string_view kIssuerPrefix = "/issuer";
inline constexpr std::string_view kFactoryPrefix = "/factory";
inline constexpr std::string_view kBillingPrefix = "/billing";
inline constexpr std::string_view kControlPrefix = "/_sim";

// Who is calling, as the bearer token and the project header resolve it.
struct Caller {
  std::string kind;  // "api-key", "mcp" or "user"
  std::string userID, email, clientID, credentialID;
  std::string tenantID;
  std::string projectID;  // the addressed project
  std::vector<std::string> projects;  // every project the caller may address
  int tier = 0;
  bool platformAdmin = false;
};

// One entry of a 422 answer's "detail" list.
struct FieldError {
  Array loc;
  std::string msg, type;
};

class Router;

struct Call {
  Request& req;
  Response& res;
  World& world;
  const Router& router;
  Caller caller;
  // Both clocks are read once, when the call is dispatched, so that every time a
  // handler writes or compares within one call is the same instant.
  Clock::time_point now;
  Wall wall;

  std::string param(std::string_view name) const { return req.param(name); }
  void json(int status, const Value& v) { res.json(status, v); }
  // The call's wall time as the bodies write it (RFC 3339, UTC).
  std::string stamp() const;
  // {"detail": msg}
  void detail(int status, std::string_view msg);
  // {"code": code, "message": msg}
  void codeMessage(int status, std::string_view code, std::string_view msg);
  // 422 {"detail": [{"loc", "msg", "type"}...]}
  void invalid(std::vector<FieldError> errors);
  // The body as a JSON object; answers 422 and gives nullopt when it is not one.
  std::optional<Object> bodyObject();
  // True when the caller may address that project.
  bool holds(const std::string& projectID) const;
};

using Handler = std::function<void(Call&)>;

enum class Guard { Open, Bearer };

struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;  // "{name}" binds one segment, "{name*}" the rest
  Guard guard = Guard::Open;
  int tier = 0;
  Handler handler;
};

// Default tier of a method: reads 0, writes 1, deletes 2.
int TierForMethod(std::string_view method);
std::string_view TierName(int tier);

// How a resource kind looks and behaves, for the generic collection routes and for
// seeding through the control interface. Declared with designated initializers;
// only the wrapping keys are required:
//   {.singular = "volume", .plural = "volumes",
//    .buildState = "creating", .readyState = "available", .deletingState = "deleting",
//    .brief = {"id", "name"}, .make = makeVolume}
struct ResourceKind {
  std::string singular, plural;   // wrapping keys, e.g. "server", "servers"
  std::string collection;         // store name; empty: the plural
  std::string idField = "id";     // the member that identifies one ("name" for clusters)
  std::string stateField = "status";   // empty: the kind has no life cycle
  std::string buildState, readyState;  // transient state at create, settled state
  std::string deletingState;           // state shown while a delete settles ("" keeps the state)
  // The members of an element of the short (non-detail) list; empty: the full body.
  std::vector<std::string> brief;
  // A full body for a new resource; `request` is the unwrapped create body (empty when
  // seeding), `seq` its number in the collection, `at` its creation time (the call's
  // wall time; the seeding call's when `c` is null). Null: the request as it is.
  std::function<Object(const Call* c, const std::string& id, const Object& request, std::size_t seq, Wall at)> make;
};

class Router {
 public:
  void add(std::string_view method, std::string_view pattern, Guard guard, int tier, Handler h);
  // Gateway route under the API base URL, e.g. api("GET", "/v1/whoami", ...). tier < 0: by method.
  void api(std::string_view method, std::string_view path, Handler h, int tier = -1);
  // Gateway route of the OpenStack proxy: path "compute/v2.1/servers/{id}".
  void openstack(std::string_view method, std::string_view servicePath, Handler h, int tier = -1);
  void factory(std::string_view method, std::string_view path, Handler h, int tier = -1);
  void billing(std::string_view method, std::string_view path, Handler h, int tier = -1);
  void issuer(std::string_view method, std::string_view path, Handler h);
  void control(std::string_view method, std::string_view path, Handler h);

  // Registers a resource kind under its collection (the plural when none is given) and
  // returns that name. A later kind of the same collection replaces the earlier.
  std::string addKind(ResourceKind kind);
  const ResourceKind* kind(std::string_view collection) const;

  // A check run on every guarded call once the caller is authorised and before the
  // handler; one that answers the call itself (a refusal) returns false, and the
  // handler does not run. Checks run in the order they were added.
  using Check = std::function<bool(Call&, const Route&)>;
  void addCheck(Check check);
  // Called after every guarded call has been answered, refused ones included, with the
  // caller as far as authorisation resolved it (an empty tenant when it resolved none).
  using Observer = std::function<void(Call&, const Route&)>;
  void addObserver(Observer observer);
  const std::vector<Check>& checks() const { return checks_; }
  const std::vector<Observer>& observers() const { return observers_; }

  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    bool pathKnown = false;  // some route has this path under another method
  };
  // The most specific route for the path: literal segments beat parameters, which beat rest-matches.
  Match match(std::string_view method, std::string_view rawPath) const;

 private:
  std::vector<Route> routes_;
  std::map<std::string, ResourceKind, std::less<>> kinds_;
  std::vector<Check> checks_;
  std::vector<Observer> observers_;
};

// The control interface's routes (sim/control.cpp); the families' are in sim/routes/families.hpp.
void RegisterControl(Router& r);

}  // namespace vesksim
