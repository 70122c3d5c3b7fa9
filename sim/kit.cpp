/*
 * Gives route handlers their shared steps: page a list, check a body, find a resource, move it
 * through its life cycle and answer. PageOf, FindOwned and RequireState write the error answer
 * into the Call before they signal failure, so a handler then just returns. Later states are kept
 * as pending changes on the resource itself, due at the world's settle time. RegisterOpenStackKind
 * joins these steps into the list, get, create and delete routes of one kind.
 */
#include "sim/kit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace vesksim {

std::string Fill(std::string_view tmpl, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    bool filled = false;
    if (tmpl[i] == '{') {
      for (const auto& [name, value] : values) {
        // The closing brace is read only after the bounds check, so a template ending in "{id" is
        // left alone. A name that is merely a prefix fails on the brace: "i" does not fill "{id}".
        if (tmpl.compare(i + 1, name.size(), name) == 0 && i + 1 + name.size() < tmpl.size() &&
            tmpl[i + 1 + name.size()] == '}') {
          // The value goes straight to the output and the scan resumes behind the placeholder, so
          // braces inside a value are not filled again. For "{id}" the jump is 2 + 2 = 4
          // characters.
          out += value;
          i += name.size() + 2;
          filled = true;
          break;
        }
      }
    }
    // Moves on by a single character, so a brace that opens no known name is copied and the text
    // right behind it can still start a placeholder.
    if (!filled) out += tmpl[i++];
  }
  return out;
}

std::optional<std::vector<Resource*>> PageOf(Call& c, const std::vector<Resource*>& all, const Collection& col,
                                             const PageRules& rules, bool* more) {
  const auto largest = static_cast<std::size_t>(c.world.settings.maxLimit);
  // The default limit is the largest size_t unless the rules set one, so without "limit" the page
  // size comes from maxLimit.
  std::size_t limit = std::min(rules.defaultLimit, largest);
  if (auto text = c.req.queryValue("limit")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    // The number must use up the whole text: "", "-1", "+5" and "10x" are refused, and so is a
    // number too large for size_t. One that parses but exceeds the largest page is capped below
    // instead.
    if (ec != std::errc() || end != text->data() + text->size()) {
      c.detail(400, Fill(rules.badLimit, {{"limit", *text}}));
      return std::nullopt;
    }
    limit = std::min(largest, n);
  }
  std::size_t start = 0;
  if (auto marker = c.req.queryValue("marker"); marker && !col.ignoreMarker) {
    // Found by its place in creation order rather than by comparing every id before
    // it, which made paging through a long list quadratic.
    const Resource* m = col.peek(*marker);
    // all.size() stands for "not found" until the marker's place is known. A marker that exists in
    // the collection but not in `all`, such as another project's resource, ends here too and is
    // refused like an unknown id.
    start = all.size();
    if (m) {
      auto at = std::lower_bound(all.begin(), all.end(), m->seq, [](const Resource* r, std::uint64_t seq) { return r->seq < seq; });
      // The binary search relies on `all` being in seq order. When it does not land on the marker
      // itself, a linear scan decides.
      if (at == all.end() || *at != m) at = std::find(all.begin(), all.end(), m);
      start = static_cast<std::size_t>(at - all.begin());
    }
    if (start == all.size()) {
      c.detail(400, Fill(rules.badMarker, {{"marker", *marker}}));
      return std::nullopt;
    }
    // The page starts behind the marker. This comes after the not-found test, so the last element
    // is still a valid marker: with 3 elements and the third as marker, start goes from 2 to 3 and
    // the page is empty, with nothing more to follow.
    ++start;
  }
  const std::size_t end = std::min(all.size(), start + limit);
  if (more) *more = end < all.size();
  return std::vector<Resource*>(all.begin() + static_cast<std::ptrdiff_t>(start),
                                all.begin() + static_cast<std::ptrdiff_t>(end));
}

std::optional<std::vector<Resource*>> Page(Call& c, Collection& col, bool* more) {
  return PageOf(c, col.list(c.caller.projectID, c.now), col, PageRules{}, more);
}

std::string NextHref(const Call& c, std::string_view marker) {
  std::string href = c.world.baseURL + c.req.path + "?";
  // queryValue gave the decoded limit, so it has to be escaped again for the link. With limit 2
  // and marker "id-1" the link ends in "?limit=2&marker=id-1".
  if (auto limit = c.req.queryValue("limit")) href += "limit=" + FormEscape(*limit) + "&";
  return href + "marker=" + FormEscape(marker);
}

void AnswerPage(Call& c, const ResourceKind& k, const std::vector<Resource*>& page, bool more, bool brief) {
  // Written member by member straight from the stored bodies: a page is the largest
  // answer the simulator gives, and copying its resources into a tree first made the
  // simulator, not the wire, the bottleneck of a long listing. The bytes are those of
  // the document {plural: [...], plural_links: [...]} written as one value.
  std::string& out = c.res.body;
  out.clear();
  out += '{';
  veskjson::WriteString(out, k.plural, false);
  out += ":[";
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (i) out += ',';
    // A kind without brief members shows its full bodies even in the brief form.
    if (brief && !k.brief.empty()) {
      veskjson::WriteTo(out, Value(Pick(page[i]->body, k.brief)));
    } else {
      veskjson::WriteTo(out, page[i]->body);
    }
  }
  out += ']';
  // With "limit=0" the page is empty although more elements follow. There is then no last id to
  // serve as marker, and page.back() would be undefined.
  if (more && !page.empty()) {
    out += ',';
    veskjson::WriteString(out, k.plural + "_links", false);
    out += ':';
    veskjson::WriteTo(out, Value(Array{Object{{"href", NextHref(c, page.back()->id)}, {"rel", "next"}}}));
  }
  out += '}';
  c.res.status = 200;
  c.res.contentType = "application/json";
}

namespace {

template <typename Members>
Object pick(const Object& body, const Members& members) {
  Object o;
  for (const auto& k : members) {
    // A member the body lacks is left out rather than written as null, and the result follows the
    // order of `members`, not that of the body.
    if (const Value* v = body.find(k)) o.set(std::string(k), *v);
  }
  return o;
}

}  // namespace

Object Pick(const Object& body, std::initializer_list<std::string_view> members) { return pick(body, members); }
Object Pick(const Object& body, const std::vector<std::string>& members) { return pick(body, members); }

FieldChecks::FieldChecks(const Object& body)
    : FieldChecks(body, Array{"body"}, std::make_shared<std::vector<FieldError>>()) {}

// Only a pointer to the body is kept, so the body must outlive the checks, nested ones included.
// The error list is shared: what a nested check adds shows up when the outer one refuses.
FieldChecks::FieldChecks(const Object& body, Array loc, std::shared_ptr<std::vector<FieldError>> errors)
    : body_(&body), loc_(std::move(loc)), errors_(std::move(errors)) {}

Array FieldChecks::at(std::string_view key) const {
  Array loc = loc_;
  loc.push_back(std::string(key));
  return loc;
}

void FieldChecks::add(std::string_view key, std::string msg, std::string type) {
  errors_->push_back({at(key), std::move(msg), std::move(type)});
}

// Reports absence only. A getter that receives nullptr must add nothing itself, or a missing
// required member would be listed twice.
const Value* FieldChecks::member(std::string_view key, bool required) {
  const Value* v = body_->find(key);
  if (!v && required) add(key, "Field required", "missing");
  return v;
}

std::optional<std::string> FieldChecks::text(std::string_view key, bool required) {
  const Value* v = member(key, required);
  if (!v) return std::nullopt;
  if (!v->isString()) {
    add(key, "Input should be a valid string", "string_type");
    return std::nullopt;
  }
  return v->asString();
}

std::optional<std::int64_t> FieldChecks::integer(std::string_view key, bool required, std::int64_t min,
                                                 std::int64_t max) {
  const Value* v = member(key, required);
  if (!v) return std::nullopt;
  if (!v->isNumber()) {
    add(key, "Input should be a valid integer", "int_type");
    return std::nullopt;
  }
  const double n = v->asNumber();
  // Fractions are refused before the range is looked at, so 0.5 with a minimum of 1 is reported as
  // fractional and not as too small. A number such as 3.0 counts as whole.
  if (n != std::floor(n)) {
    add(key, "Input should be a valid integer, got a number with a fractional part", "int_from_float");
    return std::nullopt;
  }
  // Compared as doubles first, so that no huge value is converted.
  if (n < static_cast<double>(min)) {
    add(key, "Input should be greater than or equal to " + std::to_string(min), "greater_than_equal");
    return std::nullopt;
  }
  if (n > static_cast<double>(max)) {
    add(key, "Input should be less than or equal to " + std::to_string(max), "less_than_equal");
    return std::nullopt;
  }
  return static_cast<std::int64_t>(n);
}

std::optional<bool> FieldChecks::boolean(std::string_view key, bool required) {
  const Value* v = member(key, required);
  if (!v) return std::nullopt;
  if (!v->isBool()) {
    add(key, "Input should be a valid boolean", "bool_type");
    return std::nullopt;
  }
  return v->asBool();
}

std::optional<std::vector<std::string>> FieldChecks::texts(std::string_view key, bool required) {
  const Value* v = member(key, required);
  if (!v) return std::nullopt;
  if (!v->isArray()) {
    add(key, "Input should be a valid list", "list_type");
    return std::nullopt;
  }
  std::vector<std::string> out;
  bool ok = true;
  for (std::size_t i = 0; i < v->asArray().size(); ++i) {
    const Value& e = v->asArray()[i];
    if (e.isString()) {
      out.push_back(e.asString());
      continue;
    }
    // A bad element is located by its index, e.g. ["body", "tags", 1], and the loop goes on so
    // that the others are reported too. One bad element is enough to withhold the whole list.
    Array loc = at(key);
    loc.push_back(static_cast<double>(i));
    errors_->push_back({std::move(loc), "Input should be a valid string", "string_type"});
    ok = false;
  }
  if (!ok) return std::nullopt;
  return out;
}

std::optional<FieldChecks> FieldChecks::object(std::string_view key, bool required) {
  const Value* v = member(key, required);
  if (!v) return std::nullopt;
  if (!v->isObject()) {
    add(key, "Input should be a valid dictionary", "dict_type");
    return std::nullopt;
  }
  // The nested checks read the member inside the same body and extend the location by its key, so
  // a problem with "days" in "sub" is placed at ["body", "sub", "days"].
  return FieldChecks(v->asObject(), at(key), errors_);
}

// Call this after all getters have run, since only problems gathered by then are listed. On true
// the answer is already written and the handler should return.
bool FieldChecks::refuse(Call& c) {
  if (errors_->empty()) return false;
  c.invalid(*errors_);
  return true;
}

Resource* FindOwned(Call& c, const ResourceKind& k, const std::string& id) {
  Resource* r = c.world.collection(k.collection).get(id, c.now);
  // Both cases share one wording, so the answer does not reveal that the id exists in another
  // project.
  if (!r || r->project != c.caller.projectID) {
    c.detail(404, k.singular + " " + id + " not found");
    return nullptr;
  }
  return r;
}

Resource* FindOwned(Call& c, std::string_view collection, const std::string& id) {
  const ResourceKind* k = c.router.kind(collection);
  if (!k) throw std::logic_error("no resource kind \"" + std::string(collection) + "\" is registered");
  return FindOwned(c, *k, id);
}

double NumberOr(const Object& o, std::string_view key, double fallback) {
  const Value* v = o.find(key);
  return v && v->isNumber() ? v->asNumber() : fallback;
}

std::string ProjectName(const World& w, const std::string& projectID) {
  auto it = w.projects.find(projectID);
  return it == w.projects.end() ? "" : it->second.name;
}

void SettleLater(World& w, Resource& r, const Object& now, Object later) {
  for (const auto& [k, v] : now) r.body.set(k, v);
  // The last field tells a change from a removal; false merges `later` into the body when it falls
  // due.
  if (!later.empty()) Schedule(r, {w.settleDue(), std::move(later), false});
}

Resource& CreateSettling(World& w, const ResourceKind& k, const std::string& project, Object body) {
  Resource r;
  const Value* given = body.find(k.idField);
  // An id already in the body wins when it is non-empty text. It is copied before the body is
  // written to below, because `given` points into that body.
  r.id = given && given->isString() && !given->asString().empty() ? given->asString() : NewUUID();
  r.project = project;
  // The resource's id and the id member of its body must agree, as lookups use the first and
  // clients see the second.
  body.set(k.idField, r.id);
  const bool lifeCycle = !k.stateField.empty();
  if (lifeCycle && !k.buildState.empty()) body.set(k.stateField, k.buildState);
  r.body = std::move(body);
  Resource& stored = w.collection(k.collection).insert(std::move(r));
  // When build and ready state are the same there is nothing left to change. A kind with a ready
  // state but no build state keeps the state its body came with until the settle time.
  if (lifeCycle && !k.readyState.empty() && k.readyState != k.buildState) {
    // Scheduled on the stored resource, since `r` has been moved from by now.
    SettleLater(w, stored, {}, Object{{k.stateField, k.readyState}});
  }
  return stored;
}

void DeleteSettling(World& w, const ResourceKind& k, Resource& r) {
  // Drops changes still waiting. Otherwise a resource deleted while it is being built could turn
  // to its ready state after it had shown the deleting one.
  r.pending.clear();
  if (!k.stateField.empty() && !k.deletingState.empty()) r.body.set(k.stateField, k.deletingState);
  // Until this falls due the resource stays in its collection and can still be found and listed.
  // With no deleting state it keeps showing its old state.
  Schedule(r, {w.settleDue(), Object{}, true});
}

std::vector<std::string> SeedResources(World& w, const ResourceKind& k, const std::string& project, std::size_t n,
                                       const std::string& state, Wall at, const Object& request, const Object& extra) {
  Collection& col = w.collection(k.collection);
  std::vector<std::string> ids;
  ids.reserve(n);
  // Taken once before the loop, as every insert may change the size. With 3 resources stored, two
  // seeded ones get the numbers 4 and 5.
  const std::size_t base = col.size();
  for (std::size_t i = 0; i < n; ++i) {
    Resource r;
    r.id = NewUUID();
    r.project = project;
    // There is no request behind a seeded resource, so a kind's make function must cope with a
    // null Call.
    r.body = k.make ? k.make(nullptr, r.id, request, base + i + 1, at) : Object{};
    for (const auto& [key, v] : extra) r.body.set(key, v);
    // Where the id member is not called "id", the value from make or `extra` becomes the
    // resource's id. For "id" itself the fresh UUID overwrites whatever the body holds.
    if (k.idField != "id") r.id = r.body.find(k.idField) ? r.body.find(k.idField)->asString() : r.id;
    r.body.set(k.idField, r.id);
    // Written directly with nothing scheduled, so a seeded resource stays in this state until
    // something else changes it.
    if (!k.stateField.empty()) r.body.set(k.stateField, state.empty() ? k.readyState : state);
    ids.push_back(r.id);
    col.insert(std::move(r));
  }
  return ids;
}

std::string StateOf(const Resource& r, std::string_view field) { return TextOr(r.body, field, ""); }

bool StateIn(const Resource& r, std::initializer_list<std::string_view> allowed, std::string_view field) {
  // A resource without the state member has the state "", so it is allowed only if the list names
  // "".
  return std::find(allowed.begin(), allowed.end(), StateOf(r, field)) != allowed.end();
}

bool StateIn(const Resource& r, const std::vector<std::string>& allowed, std::string_view field) {
  return std::find(allowed.begin(), allowed.end(), StateOf(r, field)) != allowed.end();
}

void RefuseState(Call& c, const Resource& r, std::string_view refusal, std::string_view field) {
  c.detail(409, Fill(refusal, {{"id", r.id}, {"state", StateOf(r, field)}}));
}

bool RequireState(Call& c, const Resource& r, std::initializer_list<std::string_view> allowed,
                  std::string_view refusal, std::string_view field) {
  if (StateIn(r, allowed, field)) return true;
  RefuseState(c, r, refusal, field);
  return false;
}

void ControlError(Call& c, int status, std::string_view message) {
  c.json(status, Object{{"error", std::string(message)}});
}

void PutControlSetting(World& w, std::string_view collection, Object setting, const std::string& id) {
  Collection& col = w.collection(collection);
  // The old setting goes as a whole: members the new one does not mention are not carried over.
  col.erase(id);
  Resource s;
  s.id = id;
  s.body = std::move(setting);
  col.insert(std::move(s));
}

Object ControlSetting(World& w, std::string_view collection, const std::string& id) {
  // A setting never settles: it is read as stored.
  const Resource* s = w.collection(collection).peek(id);
  // Returns a copy, so changing it does not change the stored setting. A setting stored as an
  // empty object looks the same as none.
  return s ? s->body : Object{};
}

void ComputeFault(Call& c, int status, const std::string& message) {
  const char* name = status == 400   ? "badRequest"
                     : status == 403 ? "forbidden"
                     : status == 404 ? "itemNotFound"
                     : status == 409 ? "conflictingRequest"
                                     : "computeFault";
  // The message appears twice, inside the named fault and as "detail". Status 404 gives
  // {"itemNotFound": {"code": 404, ...}, "detail": ...}, while an unlisted status such as 500 is
  // named "computeFault".
  c.json(status, Object{{name, Object{{"code", status}, {"message", message}}}, {"detail", message}});
}

void RegisterOpenStackKind(Router& r, const std::string& servicePath, ResourceKind kind, OpenStackRoutes routes) {
  const std::string name = r.addKind(std::move(kind));
  // Handlers look the kind up again so they hold no copy of their own.
  auto kindOf = [&r, name]() -> const ResourceKind& { return *r.kind(name); };

  auto list = [kindOf](bool brief) {
    return [kindOf, brief](Call& c) {
      const ResourceKind& k = kindOf();
      bool more = false;
      auto page = Page(c, c.world.collection(k.collection), &more);
      // Without a page, the 400 has already been written and must not be overwritten.
      if (page) AnswerPage(c, k, *page, more, brief);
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
      // Without a make function the request's own object becomes the body. The number passed to
      // make is the current size plus one, so it can repeat after a removal.
      Object made = k.make ? k.make(&c, id, inner->asObject(), c.world.collection(k.collection).size() + 1, c.wall)
                           : inner->asObject();
      // Set after make, so it replaces an "id" the client sent. For a kind whose id member is
      // "id", CreateSettling then finds this UUID and keeps it.
      made.set("id", id);
      Resource& res = CreateSettling(c.world, k, c.caller.projectID, std::move(made));
      // Answers from the stored resource, so the client sees the build state that CreateSettling
      // put in rather than the settled one.
      c.json(status, Object{{k.singular, res.body}});
    });
  }
  if (routes.remove) {
    // The routes are captured by value because the parameter is gone when a request arrives.
    r.openstack("DELETE", servicePath + "/{id}", [kindOf, routes](Call& c) {
      const ResourceKind& k = kindOf();
      Resource* res = FindOwned(c, k, c.param("id"));
      if (!res) return;
      // Checked before anything changes: a refused delete leaves the resource's state and its
      // pending changes as they were.
      if (!routes.deletableIn.empty() && !StateIn(*res, routes.deletableIn, k.stateField)) {
        return RefuseState(c, *res, routes.deleteRefusal, k.stateField);
      }
      DeleteSettling(c.world, k, *res);
      c.res.empty(routes.deleteStatus);
    });
  }
}

}  // namespace vesksim
