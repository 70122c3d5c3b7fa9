#include "collections.hpp"

#include <charconv>

#include "util.hpp"

namespace vesksim {

std::optional<std::vector<Resource*>> Page(Call& c, Collection& col, bool* more) {
  std::size_t limit = static_cast<std::size_t>(c.world.settings.maxLimit);
  if (auto text = c.req.queryValue("limit")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || end != text->data() + text->size()) {
      c.detail(400, "limit must be a non-negative integer, got \"" + *text + "\"");
      return std::nullopt;
    }
    limit = std::min(limit, n);
  }
  std::vector<Resource*> all = col.list(c.caller.projectID, c.now);
  std::size_t start = 0;
  if (auto marker = c.req.queryValue("marker"); marker && !col.ignoreMarker) {
    std::size_t i = 0;
    while (i < all.size() && all[i]->id != *marker) ++i;
    if (i == all.size()) {
      c.detail(400, "marker [" + *marker + "] not found");
      return std::nullopt;
    }
    start = i + 1;
  }
  const std::size_t end = std::min(all.size(), start + limit);
  if (more) *more = end < all.size();
  return std::vector<Resource*>(all.begin() + static_cast<std::ptrdiff_t>(start),
                                all.begin() + static_cast<std::ptrdiff_t>(end));
}

Value WrapPage(Call& c, const ResourceKind& k, const std::vector<Resource*>& page, bool more, bool brief) {
  Array items;
  items.reserve(page.size());
  for (const Resource* r : page) items.push_back(brief && k.brief ? k.brief(r->body) : Value(r->body));
  Object out;
  out.set(k.plural, std::move(items));
  if (more && !page.empty()) {
    std::string href = c.world.baseURL + c.req.path + "?";
    if (auto limit = c.req.queryValue("limit")) href += "limit=" + FormEscape(*limit) + "&";
    href += "marker=" + FormEscape(page.back()->id);
    out.set(k.plural + "_links", Array{Object{{"href", href}, {"rel", "next"}}});
  }
  return out;
}

Resource* FindOwned(Call& c, const ResourceKind& k, const std::string& id) {
  Resource* r = c.world.collection(k.collection).get(id, c.now);
  if (!r || r->project != c.caller.projectID) {
    c.detail(404, k.singular + " " + id + " not found");
    return nullptr;
  }
  return r;
}

Resource& CreateSettling(World& w, const ResourceKind& k, const std::string& project, Object body) {
  Resource r;
  const Value* given = body.find(k.idField);
  r.id = given && given->isString() && !given->asString().empty() ? given->asString() : NewUUID();
  r.project = project;
  body.set(k.idField, r.id);
  if (!k.buildState.empty()) body.set(k.stateField, k.buildState);
  r.body = std::move(body);
  if (!k.readyState.empty() && k.readyState != k.buildState) {
    r.pending.push_back({w.settleDue(), Object{{k.stateField, k.readyState}}, false});
  }
  return w.collection(k.collection).insert(std::move(r));
}

void DeleteSettling(World& w, const ResourceKind& k, Resource& r) {
  r.pending.clear();
  if (!k.deletingState.empty()) r.body.set(k.stateField, k.deletingState);
  r.pending.push_back({w.settleDue(), Object{}, true});
}

std::vector<std::string> SeedResources(World& w, const ResourceKind& k, const std::string& project, std::size_t n,
                                       const std::string& state) {
  Collection& col = w.collection(k.collection);
  std::vector<std::string> ids;
  ids.reserve(n);
  const std::size_t base = col.size();
  for (std::size_t i = 0; i < n; ++i) {
    Resource r;
    r.id = NewUUID();
    r.project = project;
    r.body = k.make ? k.make(nullptr, r.id, Object{}, base + i + 1) : Object{};
    if (k.idField != "id") r.id = r.body.find(k.idField) ? r.body.find(k.idField)->asString() : r.id;
    r.body.set(k.idField, r.id);
    r.body.set(k.stateField, state.empty() ? k.readyState : state);
    ids.push_back(r.id);
    col.insert(std::move(r));
  }
  return ids;
}

void RegisterOpenStackKind(Router& r, const std::string& servicePath, ResourceKind kind, OpenStackRoutes routes) {
  r.addKind(kind);
  const std::string name = kind.collection;
  // Handlers look the kind up again so they hold no copy of their own.
  auto kindOf = [&r, name]() -> const ResourceKind& { return *r.kind(name); };

  auto list = [kindOf](bool brief) {
    return [kindOf, brief](Call& c) {
      const ResourceKind& k = kindOf();
      bool more = false;
      auto page = Page(c, c.world.collection(k.collection), &more);
      if (page) c.json(200, WrapPage(c, k, *page, more, brief));
    };
  };
  if (routes.list) r.openstack("GET", servicePath, list(true));
  if (routes.detail) r.openstack("GET", servicePath + "/detail", list(false));
  if (routes.get) {
    r.openstack("GET", servicePath + "/{id}", [kindOf](Call& c) {
      const ResourceKind& k = kindOf();
      if (Resource* res = FindOwned(c, k, c.param("id"))) c.json(200, Object{{k.singular, res->body}});
    });
  }
  if (routes.create) {
    r.openstack("POST", servicePath, [kindOf, status = routes.createStatus](Call& c) {
      const ResourceKind& k = kindOf();
      auto body = c.bodyObject();
      if (!body) return;
      const Value* inner = body->find(k.singular);
      if (!inner || !inner->isObject()) {
        c.detail(400, "the body must hold a \"" + k.singular + "\" object");
        return;
      }
      const std::string id = NewUUID();
      Object made = k.make ? k.make(&c, id, inner->asObject(), c.world.collection(k.collection).size() + 1)
                           : inner->asObject();
      made.set("id", id);
      Resource& res = CreateSettling(c.world, k, c.caller.projectID, std::move(made));
      c.json(status, Object{{k.singular, res.body}});
    });
  }
  if (routes.remove) {
    r.openstack("DELETE", servicePath + "/{id}", [kindOf, status = routes.deleteStatus](Call& c) {
      const ResourceKind& k = kindOf();
      if (Resource* res = FindOwned(c, k, c.param("id"))) {
        DeleteSettling(c.world, k, *res);
        c.res.empty(status);
      }
    });
  }
}

}  // namespace vesksim
