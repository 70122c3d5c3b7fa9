// Shared helpers for resource collections: OpenStack-style paging and wrapping,
// ownership lookups, long operations that settle on a timer, and the generic
// list/get/create/delete routes a family can start from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "router.hpp"

namespace vesksim {

// One page of the caller's resources in creation order: "limit" (capped at the
// largest page) and "marker" (the id after which the page starts). A collection
// set to ignore markers always starts at its first element. Answers 400 and gives
// nullopt for a malformed limit or an unknown marker; *more tells whether
// elements follow the page.
std::optional<std::vector<Resource*>> Page(Call& c, Collection& col, bool* more);

// {plural: [...]} plus {plural + "_links": [{"rel": "next", "href": ...}]} when more follow.
Value WrapPage(Call& c, const ResourceKind& k, const std::vector<Resource*>& page, bool more, bool brief);

// The resource of the caller's project, settled; otherwise answers 404
// {"detail": "<singular> <id> not found"} (another project's resource included) and gives nullptr.
Resource* FindOwned(Call& c, const ResourceKind& k, const std::string& id);

// Stores a new resource of the kind in its build state and schedules its settled state.
Resource& CreateSettling(World& w, const ResourceKind& k, const std::string& project, Object body);
// Shows the deleting state (if the kind has one) and removes the resource once the settle time passed.
void DeleteSettling(World& w, const ResourceKind& k, Resource& r);
// n resources of the kind, already settled (or in `state`), straight into the store; returns their ids.
std::vector<std::string> SeedResources(World& w, const ResourceKind& k, const std::string& project, std::size_t n,
                                       const std::string& state);

struct OpenStackRoutes {
  bool list = true;     // GET path (the short form when the kind has one)
  bool detail = false;  // GET path/detail
  bool get = true;      // GET path/{id}
  bool create = false;  // POST path with {singular: {...}}
  bool remove = false;  // DELETE path/{id}
  int createStatus = 202;
  int deleteStatus = 204;
};
// Registers the kind and its routes under the OpenStack proxy, e.g. "compute/v2.1/servers".
void RegisterOpenStackKind(Router& r, const std::string& servicePath, ResourceKind kind, OpenStackRoutes routes);

}  // namespace vesksim
