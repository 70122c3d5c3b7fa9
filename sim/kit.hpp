// The family kit: what a routes file in sim/routes/ builds on. Paging and wrapping
// the OpenStack way, ownership lookups, life cycles that settle on the timer,
// refusals in the services' own forms, and the generic routes of a resource kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/collections.hpp"
#include "sim/router.hpp"
#include "sim/util.hpp"

namespace vesksim {

// ---- messages ----

// The template with each "{name}" of the pairs replaced by its value; other braces stay.
std::string Fill(std::string_view tmpl, std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// ---- paging ----

// How a service pages and words its paging errors. "{limit}" and "{marker}" in the
// texts stand for what the request gave.
struct PageRules {
  std::size_t defaultLimit = std::numeric_limits<std::size_t>::max();  // without "limit"; capped at max_limit
  std::string badLimit = "limit must be a non-negative integer, got \"{limit}\"";
  std::string badMarker = "marker [{marker}] not found";
};

// One page of `all` (resources of `col`, in its order): "limit" elements at most (capped
// at the largest page) after the element whose id is "marker" (from the first when the
// collection ignores markers). Answers 400 in the rules' words and gives nullopt for a
// malformed limit or an unknown marker; *more tells whether elements follow the page.
std::optional<std::vector<Resource*>> PageOf(Call& c, const std::vector<Resource*>& all, const Collection& col,
                                             const PageRules& rules, bool* more);
// One page of the caller's resources of the collection in creation order, by the
// default rules; a collection set to ignore markers always starts at its first element.
std::optional<std::vector<Resource*>> Page(Call& c, Collection& col, bool* more);

// The link to the page after `marker`: this path with the request's limit.
std::string NextHref(const Call& c, std::string_view marker);

// Answers 200 with {plural: [...]} plus {plural + "_links": [{"rel": "next", "href": ...}]}
// when more follow; the brief form shows only the kind's brief members.
void AnswerPage(Call& c, const ResourceKind& k, const std::vector<Resource*>& page, bool more, bool brief);

// The members of the body that are there, in the order given.
Object Pick(const Object& body, std::initializer_list<std::string_view> members);
Object Pick(const Object& body, const std::vector<std::string>& members);

// ---- request validation ----

// Checks of a request body's members in the gateway's validation words, gathered so that
// one 422 names every problem: {"detail": [{"loc": ["body", ...], "msg", "type"}, ...]}.
// An absent member is a problem only when required; each getter gives nullopt for a
// member that is absent or refused.
class FieldChecks {
 public:
  explicit FieldChecks(const Object& body);
  std::optional<std::string> text(std::string_view key, bool required);
  // A whole number within [min, max].
  std::optional<std::int64_t> integer(std::string_view key, bool required, std::int64_t min, std::int64_t max);
  std::optional<bool> boolean(std::string_view key, bool required);
  // An array of texts.
  std::optional<std::vector<std::string>> texts(std::string_view key, bool required);
  // The checks of an object member, located under its key and reported with these.
  std::optional<FieldChecks> object(std::string_view key, bool required);
  // A problem the caller found in the member.
  void add(std::string_view key, std::string msg, std::string type);
  // Answers 422 listing every problem and gives true; false when there was none.
  bool refuse(Call& c);

 private:
  FieldChecks(const Object& body, Array loc, std::shared_ptr<std::vector<FieldError>> errors);
  const Value* member(std::string_view key, bool required);
  Array at(std::string_view key) const;

  const Object* body_;
  Array loc_;
  std::shared_ptr<std::vector<FieldError>> errors_;
};

// ---- lookups ----

// The resource of the caller's project, settled; otherwise answers 404
// {"detail": "<singular> <id> not found"} (another project's resource included) and gives nullptr.
Resource* FindOwned(Call& c, const ResourceKind& k, const std::string& id);
// The same for the kind of that collection, whichever family registered it. Throws
// std::logic_error when none did (the dispatcher answers 500).
Resource* FindOwned(Call& c, std::string_view collection, const std::string& id);

// A number member, else the fallback.
double NumberOr(const Object& o, std::string_view key, double fallback);
// The project's name; empty for an unknown project.
std::string ProjectName(const World& w, const std::string& projectID);

// ---- life cycles ----

// Sets `now` on the resource at once, and `later` once the settle time has passed
// (nothing when it is empty).
void SettleLater(World& w, Resource& r, const Object& now, Object later);

// Stores a new resource of the kind in its build state and schedules its settled state.
Resource& CreateSettling(World& w, const ResourceKind& k, const std::string& project, Object body);
// Shows the deleting state (if the kind has one) and removes the resource once the settle time passed.
void DeleteSettling(World& w, const ResourceKind& k, Resource& r);
// n resources of the kind, already settled (or in `state`), straight into the store; returns their ids.
// Each is made from `request` as a create would send it at `at`, then gains the members of `extra`.
std::vector<std::string> SeedResources(World& w, const ResourceKind& k, const std::string& project, std::size_t n,
                                       const std::string& state, Wall at, const Object& request = {},
                                       const Object& extra = {});

// The text in the resource's state member ("" when absent).
std::string StateOf(const Resource& r, std::string_view field = "status");
// True when the resource's state member holds one of `allowed`.
bool StateIn(const Resource& r, std::initializer_list<std::string_view> allowed, std::string_view field = "status");
bool StateIn(const Resource& r, const std::vector<std::string>& allowed, std::string_view field = "status");
// Answers 409 {"detail": refusal}, "{id}" and "{state}" filled in from the resource.
void RefuseState(Call& c, const Resource& r, std::string_view refusal, std::string_view field = "status");
// StateIn, else RefuseState: an action the resource's state does not allow is refused.
bool RequireState(Call& c, const Resource& r, std::initializer_list<std::string_view> allowed,
                  std::string_view refusal, std::string_view field = "status");

// ---- the control interface ----

// The control interface's refusal: {"error": message}.
void ControlError(Call& c, int status, std::string_view message);
// A family's setting made through the control interface, kept as the resource `id` of
// its collection; a new one replaces the old.
void PutControlSetting(World& w, std::string_view collection, Object setting, const std::string& id = "setting");
// The setting last put; empty when none was.
Object ControlSetting(World& w, std::string_view collection, const std::string& id = "setting");

// ---- service error bodies ----

// The compute service's fault, {"<name>": {"code", "message"}} with the "detail" text the
// gateway adds for its clients; the name by status: badRequest, forbidden, itemNotFound,
// conflictingRequest, else computeFault.
void ComputeFault(Call& c, int status, const std::string& message);

// ---- generic routes ----

struct OpenStackRoutes {
  bool list = true;     // GET path (the short form when the kind has one)
  bool detail = false;  // GET path/detail
  bool get = true;      // GET path/{id}
  bool create = false;  // POST path with {singular: {...}}
  bool remove = false;  // DELETE path/{id}
  int createStatus = 202;
  int deleteStatus = 204;
  // The states a delete is accepted in (empty: any); in another, 409 with the refusal.
  std::vector<std::string> deletableIn;
  std::string deleteRefusal;  // "{id}" and "{state}" filled in
};
// Registers the kind and its routes under the OpenStack proxy, e.g. "compute/v2.1/servers".
void RegisterOpenStackKind(Router& r, const std::string& servicePath, ResourceKind kind, OpenStackRoutes routes);

}  // namespace vesksim
