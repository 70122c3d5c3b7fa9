// The kit's message templates.
#include <gtest/gtest.h>

#include "sim/kit.hpp"

namespace {

// Every case is offered both names. In "{id {} }{" the name fits but a blank follows in place of
// the closing brace, so nothing is filled; in "at {id" the text ends where that brace would be.
TEST(Fill, ReplacesNamedPlaceholdersOnly) {
  const struct {
    const char* name;
    const char* tmpl;
    std::string want;
  } cases[] = {
      {"both names", "Volume {id} is '{state}'.", "Volume v1 is 'in-use'."},
      {"a name twice", "{id}/{id}", "v1/v1"},
      {"unknown name and stray braces stay", "{other} {id {} }{", "{other} {id {} }{"},
      {"open brace at the end", "at {", "at {"},
      {"name cut off at the end", "at {id", "at {id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vesksim::Fill(c.tmpl, {{"id", "v1"}, {"state", "in-use"}}), c.want);
  }
  // A value that looks like its own placeholder must come out once. Scanning the output again
  // would never end.
  EXPECT_EQ(vesksim::Fill("{a}", {{"a", "{a}"}}), "{a}");
}

// The 422 a body's checks answer: every problem at once, located under "body".
TEST(FieldChecks, GathersEveryProblemIntoOne422) {
  using veskjson::Value;
  const struct {
    const char* name;
    const char* body;
    const char* detail;  // the answer's detail list; empty: no refusal
  } cases[] = {
      {"all well", R"({"name":"a","size":3,"on":true,"tags":["x"],"sub":{"days":7}})", ""},
      {"optional members absent", R"({"name":"a","size":1})", ""},
      {"required members absent", R"({})",
       R"([{"loc":["body","name"],"msg":"Field required","type":"missing"},)"
       R"({"loc":["body","size"],"msg":"Field required","type":"missing"}])"},
      {"wrong types", R"({"name":1,"size":"3","on":"yes","tags":"x","sub":[]})",
       R"([{"loc":["body","name"],"msg":"Input should be a valid string","type":"string_type"},)"
       R"({"loc":["body","size"],"msg":"Input should be a valid integer","type":"int_type"},)"
       R"({"loc":["body","on"],"msg":"Input should be a valid boolean","type":"bool_type"},)"
       R"({"loc":["body","tags"],"msg":"Input should be a valid list","type":"list_type"},)"
       R"({"loc":["body","sub"],"msg":"Input should be a valid dictionary","type":"dict_type"}])"},
      {"ranges, fractions, list elements and nested members",
       R"({"name":"a","size":1e300,"tags":["x",2],"sub":{"days":0.5}})",
       R"([{"loc":["body","size"],"msg":"Input should be less than or equal to 5","type":"less_than_equal"},)"
       R"({"loc":["body","tags",1],"msg":"Input should be a valid string","type":"string_type"},)"
       R"({"loc":["body","sub","days"],"msg":"Input should be a valid integer, got a number with a fractional part","type":"int_from_float"}])"},
      {"below the minimum", R"({"name":"a","size":-1,"sub":{"days":0}})",
       R"([{"loc":["body","size"],"msg":"Input should be greater than or equal to 1","type":"greater_than_equal"},)"
       R"({"loc":["body","sub","days"],"msg":"Input should be greater than or equal to 1","type":"greater_than_equal"}])"},
  };
  vesksim::Router router;
  vesksim::World world(vesksim::Settings{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a local because FieldChecks only points to the body; a temporary would be gone
    // before the first getter runs.
    const veskjson::Object body = veskjson::Parse(c.body).asObject();
    vesksim::FieldChecks checks(body);
    // The order of these calls is the order in which the expected lists name the problems, so
    // moving one breaks the cases with several problems.
    checks.text("name", true);
    checks.integer("size", true, 1, 5);
    checks.boolean("on", false);
    checks.texts("tags", false);
    // "days" is required only inside a "sub" that is there and is an object. That is why the
    // wrong-types case lists five problems and none for "days". The nested problems still reach
    // refuse() on the outer checks through the shared list.
    if (auto sub = checks.object("sub", false)) sub->integer("days", true, 1, 30);
    vesksim::Request req;
    vesksim::Response res;
    vesksim::Call call{req, res, world, router, {}, vesksim::Clock::now()};
    const bool refused = checks.refuse(call);
    EXPECT_EQ(refused, *c.detail != '\0');
    if (refused) {
      EXPECT_EQ(res.status, 422);
      // Compared as parsed values, so spacing in the written answer does not matter, while the
      // order of the list does.
      EXPECT_EQ(veskjson::Parse(res.body), Value(veskjson::Object{{"detail", veskjson::Parse(c.detail)}}));
    }
  }
}

// A page written straight from the stored bodies reads exactly as the document
// {plural: [...], plural_links: [...]} written whole: same bytes, escapes included.
TEST(AnswerPage, SameBytesAsTheWholeDocument) {
  using veskjson::Array;
  using veskjson::Object;
  using veskjson::Value;
  vesksim::Router router;
  vesksim::World world(vesksim::Settings{});
  world.baseURL = "https://127.0.0.1:1";
  // Sized once and never grown, because the pages below hold pointers into it.
  std::vector<vesksim::Resource> stored(3);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    stored[i].id = "id-" + std::to_string(i);
    // Chosen to strain the writer: quotes, a line break and U+2028 need care with escaping, the
    // size has a fraction, and the nested members are empty containers.
    stored[i].body = Object{{"id", stored[i].id},
                            {"name", "a \"quoted\" <name>\n\u2028"},
                            {"size", static_cast<double>(i) + 0.5},
                            {"tags", Array{"x", Value(), false}},
                            {"nested", Object{{"z", Object{}}, {"a", Array{}}}}};
  }
  // The brief members come in another order than in the bodies, and "absent" is in none of them,
  // so the brief case also covers Pick's ordering and skipping.
  vesksim::ResourceKind kind{.singular = "server", .plural = "servers", .brief = {"name", "id", "absent"}};
  const struct {
    const char* name;
    std::size_t count;
    bool more, brief;
  } cases[] = {
      {"empty page", 0, false, false}, {"empty page, more claimed", 0, true, false},
      {"full bodies", 3, false, false}, {"more follow", 2, true, false},
      {"brief members", 3, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<vesksim::Resource*> page;
    Array items;
    for (std::size_t i = 0; i < c.count; ++i) {
      page.push_back(&stored[i]);
      items.push_back(c.brief ? Value(vesksim::Pick(stored[i].body, kind.brief)) : Value(stored[i].body));
    }
    vesksim::Request req;
    req.path = "/v1/openstack/compute/v2.1/servers/detail";
    // The next link has to carry this limit on: with two elements on the page it ends in
    // "?limit=2&marker=id-1".
    req.query = "limit=2";
    vesksim::Response res;
    vesksim::Call call{req, res, world, router, {}, vesksim::Clock::now()};
    vesksim::AnswerPage(call, kind, page, c.more, c.brief);
    Object whole{{"servers", std::move(items)}};
    // An empty page gets no link even when more is claimed, as there is no last element to name as
    // marker.
    if (c.more && c.count) {
      // The expected link is built by NextHref too, so this checks where the link stands and how
      // it is written, not the address itself.
      whole.set("servers_links", Array{Object{{"href", vesksim::NextHref(call, page.back()->id)}, {"rel", "next"}}});
    }
    EXPECT_EQ(res.status, 200);
    // Compared as raw text, unlike the 422 above, since equal bytes are the point here.
    EXPECT_EQ(res.body, veskjson::Write(whole));
  }
}

}  // namespace

// Removing a resource by its own id: the id lives in the resource the erase destroys.
TEST(Collection, EraseByTheResourcesOwnID) {
  using namespace vesksim;
  Collection col;
  for (const char* id : {"a", "b", "c"}) {
    Resource r;
    r.id = id;
    col.insert(std::move(r));
  }
  Resource* b = col.get("b", Clock::now());
  ASSERT_NE(b, nullptr);
  // The argument refers to the id inside the resource being removed, so erase must not read it
  // after the resource is destroyed. `b` dangles from here on.
  EXPECT_TRUE(col.erase(b->id));
  std::vector<std::string> left;
  for (Resource* r : col.list("", Clock::now())) left.push_back(r->id);
  EXPECT_EQ(left, (std::vector<std::string>{"a", "c"}));
}

// A list is kept between calls; it must still show every store, removal, scheduled
// change and change falling due, whichever project it was last made for.
TEST(Collection, ListSeesEveryChange) {
  using namespace vesksim;
  // All times are reckoned from this one instant and passed in, so changes fall due without any
  // waiting.
  const Clock::time_point t0 = Clock::now();
  const auto hour = std::chrono::hours(1);
  Collection col;
  auto store = [&](const char* id, const char* project) {
    Resource r;
    r.id = id;
    r.project = project;
    col.insert(std::move(r));
  };
  auto ids = [&](const char* project, Clock::time_point now) {
    std::string out;
    for (Resource* r : col.list(project, now)) out += r->id;
    return out;
  };
  store("a", "p");
  store("b", "p");
  store("x", "q");
  EXPECT_EQ(ids("p", t0), "ab");
  // Empty text lists all projects. Asked right after "p", it shows that a list kept for one
  // project is not handed out for another.
  EXPECT_EQ(ids("", t0), "abx");
  store("c", "p");
  EXPECT_EQ(ids("p", t0), "abc");
  Resource* b = col.get("b", t0);
  ASSERT_NE(b, nullptr);
  Schedule(*b, {t0 + hour, {}, true});
  EXPECT_EQ(ids("p", t0), "abc") << "not due yet";
  // Nothing was stored or removed since the last list; only the time passed in has moved. A kept
  // list must therefore know when its next change falls due.
  EXPECT_EQ(ids("p", t0 + 2 * hour), "ac") << "fell due since the last list";
  // Here the due time already lies before the last list's time, so the act of scheduling alone has
  // to make the kept list stale.
  Schedule(*col.get("c", t0), {t0, {}, true});
  EXPECT_EQ(ids("p", t0 + 2 * hour), "a") << "scheduled after the last list, already due";
  col.erase("a");
  EXPECT_EQ(ids("p", t0 + 2 * hour), "");
  // The changes to "p" must leave the other project's resource in place.
  EXPECT_EQ(ids("q", t0 + 2 * hour), "x");
}

// An index finds a resource under what its body holds now: stored, replaced, changed
// in place by whoever it was handed out to, changed by a transition, removed.
TEST(Collection, IndexFollowsEveryChange) {
  using namespace vesksim;
  const Clock::time_point t0 = Clock::now();
  Collection col;
  auto store = [&](const char* id, const char* name, Array tags = {}) {
    Resource r;
    r.id = id;
    // "tags" is set even when empty, because tagKeys follows the found member without a null
    // check.
    r.body = Object{{"name", name}, {"tags", std::move(tags)}};
    return &col.insert(std::move(r));
  };
  // One resource may give several keys: "a" with red and blue is found under either.
  const Collection::IndexKeys tagKeys = [](const Object& body, std::vector<std::string>& keys) {
    for (const Value& t : body.find("tags")->asArray()) keys.push_back(t.asString());
  };
  // The zero time point means "not given" and is replaced by t0, as a default argument cannot name
  // that local.
  auto named = [&](const char* name, Clock::time_point now = Clock::time_point{}) {
    std::string out;
    for (Resource* r : col.with("name", name, now == Clock::time_point{} ? t0 : now)) out += r->id;
    return out;
  };
  auto tagged = [&](const char* tag) {
    std::string out;
    for (Resource* r : col.with("tags", tagKeys, tag, t0)) out += r->id;
    return out;
  };
  store("a", "x", Array{"red", "blue"});
  store("b", "y", Array{"red"});
  store("c", "x");
  EXPECT_EQ(named("x"), "ac") << "in creation order";
  EXPECT_EQ(tagged("red"), "ab");
  store("d", "x");
  store("a", "z", Array{"blue"});  // replaced: keeps its place, loses its old keys
  // "a" now has the name "z", so only "c" and the new "d" are left under "x".
  EXPECT_EQ(named("x"), "cd");
  EXPECT_EQ(named("z"), "a");
  EXPECT_EQ(tagged("red"), "b");
  // The body is changed through the pointer and the collection is not told, so the index has to
  // look again at resources it has handed out.
  col.get("c", t0)->body.set("name", "y");
  EXPECT_EQ(named("x"), "d") << "changed in place after a get";
  EXPECT_EQ(named("y"), "bc");
  // Element 0 is "a", because replacing it kept its place in creation order.
  col.list("", t0)[0]->body.set("tags", Array{"green"});
  EXPECT_EQ(tagged("green"), "a") << "changed in place after a list";
  EXPECT_EQ(tagged("blue"), "");
  Schedule(*col.get("b", t0), {t0 + std::chrono::hours(1), Object{{"name", "w"}}, false});
  EXPECT_EQ(named("y"), "bc") << "not due yet";
  // Asking with the later time is what brings the rename into effect; no get or list comes in
  // between.
  EXPECT_EQ(named("w", t0 + std::chrono::hours(2)), "b") << "a transition renamed it";
  Schedule(*col.get("d", t0), {t0, {}, true});
  EXPECT_EQ(named("x"), "") << "a transition removed it";
  // "b" is called "w" by now, so "c" was the last one under "y".
  col.erase("c");
  EXPECT_EQ(named("y"), "");
  col.clear();
  EXPECT_EQ(tagged("green"), "");
  // After a clear the same index must still pick up newly stored resources.
  store("e", "x");
  EXPECT_EQ(named("x"), "e");
}

namespace {

// A collection is named only by the list's constants: any other name is a fault of the
// code, refused by name rather than read as an empty collection.
TEST(Collection, UnknownNamesAreRefusedByName) {
  vesksim::World world(vesksim::Settings{});
  // The addresses are compared: the constant and the plain text must lead to the same collection,
  // not to two equal ones.
  EXPECT_EQ(&world.collection(vesksim::coll::kPorts), &world.collection("ports"));
  EXPECT_EQ(world.findCollection("prots"), nullptr);
  try {
    world.collection("prots");
    ADD_FAILURE() << "an unknown collection was handed out";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("\"prots\""), std::string::npos) << e.what();
  }
  // Asked again after the throw, to show that the failed lookup did not create the collection on
  // the way.
  EXPECT_EQ(world.findCollection("prots"), nullptr);

  vesksim::Router router;
  vesksim::ResourceKind kind;
  kind.singular = "prot";
  kind.plural = "prots";
  // The plural names the kind's collection, so an unknown one is refused at registration and not
  // at the first request.
  EXPECT_THROW(router.addKind(kind), std::logic_error);
  kind.plural = "ports";
  // Only the plural was corrected; the singular is still "prot" and is accepted. The returned name
  // is the one handlers later look the kind up by.
  EXPECT_EQ(router.addKind(kind), "ports");
}

}  // namespace
