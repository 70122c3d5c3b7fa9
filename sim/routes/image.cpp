// Glance images: the public catalogue and the project's own (snapshots of its
// servers), listed the image service's way with "first", "next" and "schema".
#include "sim/routes/catalogue.hpp"

namespace vesksim {

namespace {

const PageRules kGlancePaging{.defaultLimit = 25,
                              .badLimit = "limit param must be an integer",
                              .badMarker = "Invalid marker. Image {marker} could not be found."};

Object makeImage(const Call*, const std::string& id, const Object& req, std::size_t seq, Wall at) {
  Object body =
      ImageBody(id, TextOr(req, "name", Numbered("sim-image-", seq)), "private", 2147483648.0, 20, RFC3339(at));
  body.set("owner", Value());  // shown as the holding project
  return body;
}

Value imageView(const Resource& r) {
  Object body = r.body;
  if (!r.project.empty()) body.set("owner", r.project);
  body.set("self", "/v2/images/" + r.id);
  body.set("file", "/v2/images/" + r.id + "/file");
  return body;
}

// Glance's list: {"images": [...], "first", "schema", and "next" while more follow}.
void listImages(Call& c) {
  bool more = false;
  auto page = PageOf(c, Visible(c, "images"), c.world.collection(coll::kImages), kGlancePaging, &more);
  if (!page) return;
  Array items;
  for (const Resource* r : *page) items.push_back(imageView(*r));
  const auto limit = c.req.queryValue("limit");
  Object out{{"images", std::move(items)},
             {"first", "/v2/images" + (limit ? "?limit=" + FormEscape(*limit) : std::string())},
             {"schema", "/v2/schemas/images"}};
  if (more && !page->empty()) {
    out.set("next", "/v2/images?marker=" + FormEscape(page->back()->id) +
                        (limit ? "&limit=" + FormEscape(*limit) : std::string()));
  }
  c.json(200, out);
}

// Glance deletes only what the project owns and what is not protected; an instance
// booted from the image or a volume made from it keeps running on its own copy.
void deleteImage(Call& c) {
  Resource* res = FindVisible(c, "images", c.param("id"));
  if (!res) return c.detail(404, "Failed to find image " + c.param("id") + " to delete");
  if (res->project != c.caller.projectID) {
    return c.detail(403, "You are not authorized to complete delete_image action.");
  }
  if (const Value* p = res->body.find("protected"); p && p->isBool() && p->asBool()) {
    return c.detail(403, "Image " + res->id + " is protected and cannot be deleted.");
  }
  c.world.collection(coll::kImages).erase(res->id);
  c.res.empty(204);
}

void showImage(Call& c) {
  Resource* res = FindVisible(c, "images", c.param("id"));
  if (!res) return c.detail(404, "No image found with ID " + c.param("id"));
  // Glance answers one image bare, not wrapped.
  c.json(200, imageView(*res));
}

}  // namespace

void RegisterImage(Router& r) {
  // Images a project makes (snapshots, uploads) start queued and turn active on the timer.
  r.addKind({.singular = "image", .plural = "images", .buildState = "queued", .readyState = "active", .make = makeImage});
  r.openstack("GET", "image/v2/images", listImages);
  r.openstack("GET", "image/v2/images/{id}", showImage);
  r.openstack("DELETE", "image/v2/images/{id}", deleteImage);
}

}  // namespace vesksim
