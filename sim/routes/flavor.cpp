// Compute flavors: the public catalogue and the project's own, paged the compute
// service's way.
#include "sim/routes/catalogue.hpp"

namespace vesksim {

namespace {

const PageRules kFlavorPaging{.badLimit = "Invalid input for query parameters limit."};

Object makeFlavor(const Call* c, const std::string& id, const Object& req, std::size_t seq, Wall at) {
  const std::string base = c ? c->world.baseURL : std::string();
  return FlavorBody(base, id, TextOr(req, "name", Numbered("sim-flavor-", seq)), 2, 4096, 40, false);
}

// {"flavors": [...]} plus "flavors_links" with the next page.
void answerFlavors(Call& c, bool detail) {
  bool more = false;
  auto page = PageOf(c, Visible(c, "flavors"), c.world.collection(coll::kFlavors), kFlavorPaging, &more);
  if (page) AnswerPage(c, *c.router.kind(coll::kFlavors), *page, more, !detail);
}

// ---- routes ----

void listFlavors(Call& c) { answerFlavors(c, false); }

void listFlavorDetail(Call& c) { answerFlavors(c, true); }

void showFlavor(Call& c) {
  Resource* res = FindVisible(c, "flavors", c.param("id"));
  if (!res) return c.detail(404, "Flavor " + c.param("id") + " could not be found.");
  c.json(200, Object{{"flavor", res->body}});
}

}  // namespace

void RegisterFlavor(Router& r) {
  // Flavors have no life cycle.
  r.addKind({.singular = "flavor",
             .plural = "flavors",
             .stateField = "",
             .brief = {"id", "name", "links"},
             .make = makeFlavor});
  r.openstack("GET", "compute/v2.1/flavors", listFlavors);
  r.openstack("GET", "compute/v2.1/flavors/detail", listFlavorDetail);
  r.openstack("GET", "compute/v2.1/flavors/{id}", showFlavor);
}

}  // namespace vesksim
