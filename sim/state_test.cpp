// The world kept on disk: what a restart finds, what it refuses, and seed files.
#include "sim/state.hpp"

#include "sim/kit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace vesksim {
namespace {

using namespace std::chrono_literals;

// Gives a test its own directory and removes it with everything in it at the end. Locals are
// destroyed in reverse order, so declaring the Dir before the store closes the store before its
// files go.
class Dir {
 public:
  Dir() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer and not
    // a literal.
    std::string tmpl = "/tmp/vesk-state-test-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Dir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// there for whatever opens the file next.
void spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The document without the time it was written.
Value doc(const World& w) {
  // Two documents of one world differ in written_at, so it has to go before they can be compared
  // whole.
  Value d = WorldDocument(w);
  d.asObject().erase("written_at");
  return d;
}

// One request's worth of changes, as the dispatcher wraps a handler.
template <class F>
void change(StateStore& s, World& w, F f, bool read = false) {
  // f must fetch its resources itself: what a collection handed out before begin() is not noted
  // for this request. If f throws, commit() is not reached.
  s.begin(read);
  f();
  s.commit(w);
}

Resource res(const std::string& id, Object body, const std::string& project = "p1") {
  Resource r;
  r.id = id;
  r.project = project;
  r.body = std::move(body);
  return r;
}

// Makes one change of each kind in a first world, then opens the same directory into a second and
// compares the two documents whole.
TEST(StateStore, RestartFindsEveryChangeAnsweredBefore) {
  Dir d;
  Value before;
  {
    World w{Settings{}};
    auto s = StateStore::Open(d.path(), w);
    change(*s, w, [&] {
      w.collection("servers").insert(res("a", Object{{"name", "a"}, {"status", "BUILD"}}));
      w.collection("servers").insert(res("b", Object{{"name", "b"}}));
      w.collection("zones").insert(res("z", Object{{"name", "example.org."}}));
    });
    // A change made through a list, as a cascade would make it.
    change(*s, w, [&] {
      // The bodies are altered through the pointers that list() hands out, with no insert to
      // announce it. This relies on read being false, since a reading request is not noted for
      // whole lists.
      for (Resource* r : w.collection("servers").list("", Clock::now())) r->body.set("seen", true);
    });
    change(*s, w, [&] { w.collection("zones").erase("z"); });
    change(*s, w, [&] {
      Resource* a = w.collection("servers").get("a", Clock::now());
      // Two timers on one resource: the first falls due within the test, the second, at 100 hours,
      // stays pending and must come back from the disk as it was.
      Schedule(*a, Transition{Clock::now() + 150ms, Object{{"status", "ACTIVE"}}, false});
      Schedule(*a, Transition{Clock::now() + 100h, {}, true});
    });
    // A new token, a removed credential and an altered tenant touch three maps, yet make one
    // journal line because they belong to one request.
    change(*s, w, [&] {
      Token t;
      t.credentialID = "cred-sim-tier2";
      w.issue(t, 60);
      w.credentials.erase("cred-sim-tier0");
      w.tenants.begin()->second.status = "closed";
    });
    before = doc(w);
    // Five calls of change() give five lines, however many records each touched; the first alone
    // inserted three.
    EXPECT_EQ(s->figures().writes, 5u);
  }
  // The first store went out of scope with the block above and gave up its lock; otherwise this
  // Open would be refused.
  World again{Settings{}};
  auto s = StateStore::Open(d.path(), again);
  EXPECT_EQ(doc(again), before);
  // The settle timer carries on where it was: not due yet, then due.
  EXPECT_EQ(StateOf(*again.collection("servers").get("a", Clock::now())), "BUILD");
  // The timer was set 150 ms ahead, so sleeping 200 ms passes its due time however quickly the
  // restart went. The BUILD check above needs the opposite: it must run within those 150 ms.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(StateOf(*again.collection("servers").get("a", Clock::now())), "ACTIVE");
  EXPECT_TRUE(again.collection("servers").get("b", Clock::now())->body.find("seen"));
}

TEST(StateStore, WritesOnlyWhatChanged) {
  Dir d;
  World w{Settings{}};
  auto s = StateStore::Open(d.path(), w);
  change(*s, w, [&] {
    // All 50 volumes go into one journal line, the large one that the next change is measured
    // against.
    for (int i = 0; i < 50; ++i) w.collection("volumes").insert(res("v" + std::to_string(i), Object{{"size", i}}));
  });
  const auto bytes = s->figures().bytes;
  change(*s, w, [&] { w.collection("volumes").get("v7", Clock::now())->body.set("size", 70); });
  const std::string journal = slurp(d.file("journal.log"));
  // The journal ends in a newline, so the search starts one character before it. For "aa\nbb\n" (6
  // characters) it starts at 4, finds the newline at 2 and returns "bb\n". With no earlier
  // newline, npos + 1 wraps to 0 and the whole text is returned.
  const std::string last = journal.substr(journal.rfind('\n', journal.size() - 2) + 1);
  EXPECT_NE(last.find("\"v7\""), std::string::npos);
  EXPECT_EQ(last.find("\"v8\""), std::string::npos);
  // The bound leaves room for one small record but not for the other 49 volumes.
  EXPECT_LT(s->figures().bytes - bytes, 300u);
  // A read that changed nothing writes nothing.
  change(*s, w, [&] { w.collection("volumes").list("", Clock::now()); }, true);
  EXPECT_EQ(s->figures().writes, 2u);
}

// The maps beside the collections (credentials, tokens...) are written record by record
// too: a change, an addition and a removal each, and nothing when nothing changed.
TEST(StateStore, MapsWriteTheRecordsThatChanged) {
  Dir d;
  World w{Settings{}};
  auto s = StateStore::Open(d.path(), w);
  const std::string kept = w.issue(Token{.clientID = "kept"}, 600);
  const std::string gone = w.issue(Token{.clientID = "gone"}, 600);
  // The tokens were issued outside any request. This empty one takes them into the journal, so
  // that the lines checked below hold only their own case's change.
  s->begin(false);
  s->commit(w);
  const auto lastLine = [&] {
    const std::string journal = slurp(d.file("journal.log"));
    return journal.substr(journal.rfind('\n', journal.size() - 2) + 1);
  };
  // present lists what the case's journal line must contain, absent what it must not, such as the
  // neighbouring record that stayed the same.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> present, absent;
  };
  // The cases run in order on one world and their changes add up; the checks after reopening rely
  // on all three. "tokens" is searched with its quotes, so tokens_removed does not match it.
  const Case cases[] = {
      {"a changed credential", [&] { w.credentials.at("cred-sim-tier1").label = "renamed"; },
       {"\"credentials\"", "renamed"}, {"cred-sim-tier0", "\"tokens\""}},
      {"a removed token", [&] { w.tokens.erase(gone); }, {"tokens_removed", gone}, {kept, "\"credentials\""}},
      {"a changed token", [&] { w.tokens.at(kept).scope = "wider"; }, {kept, "wider"}, {"tokens_removed"}},
  };
  for (const Case& c : cases) {
    const auto writes = s->figures().writes;
    change(*s, w, c.change);
    EXPECT_EQ(s->figures().writes, writes + 1) << c.what;
    const std::string line = lastLine();
    for (const std::string& p : c.present) EXPECT_NE(line.find(p), std::string::npos) << c.what << ": " << p;
    for (const std::string& a : c.absent) EXPECT_EQ(line.find(a), std::string::npos) << c.what << ": " << a;
  }
  const auto writes = s->figures().writes;
  change(*s, w, [] {});
  EXPECT_EQ(s->figures().writes, writes) << "nothing changed, nothing written";
  // Releases the directory's lock, without which the second Open would throw.
  s.reset();
  World again{Settings{}};
  auto reopened = StateStore::Open(d.path(), again);
  EXPECT_EQ(again.credentials.at("cred-sim-tier1").label, "renamed");
  EXPECT_EQ(again.tokens.count(gone), 0u);
  EXPECT_EQ(again.tokens.at(kept).scope, "wider");
}

TEST(StateStore, CompactionKeepsTheWorld) {
  Dir d;
  Value before;
  {
    World w{Settings{}};
    // A limit of 2000 bytes in place of the default 8 MiB makes 40 small inserts enough to fold
    // the journal more than once.
    auto s = StateStore::Open(d.path(), w, 2000);
    for (int i = 0; i < 40; ++i) {
      change(*s, w, [&] { w.collection("buckets").insert(res("b" + std::to_string(i), Object{{"n", i}})); });
    }
    // A removal after the inserts must survive as well: 40 buckets less b3 leaves the 39 counted
    // at the end.
    change(*s, w, [&] { w.collection("buckets").erase("b3"); });
    EXPECT_GT(s->figures().compactions, 1u);
    before = doc(w);
  }
  World again{Settings{}};
  // The returned store is a temporary and closes at once; the world it loaded stays in again.
  StateStore::Open(d.path(), again);
  EXPECT_EQ(doc(again), before);
  EXPECT_EQ(again.collection("buckets").size(), 39u);
}

// Writes a state with one resource and returns the journal's text.
std::string keptState(const Dir& d) {
  // Both the world and the store end with this function, so the caller finds the directory
  // unlocked and can alter its files.
  World w{Settings{}};
  auto s = StateStore::Open(d.path(), w);
  change(*s, w, [&] { w.collection("servers").insert(res("a", Object{{"name", "a"}})); });
  change(*s, w, [&] { w.collection("servers").insert(res("b", Object{{"name", "b"}})); });
  return slurp(d.file("journal.log"));
}

TEST(StateStore, UnfinishedLastLineIsDroppedAndNothingElse) {
  Dir d;
  // Cutting 10 characters takes the final newline and the end of b's record, leaving a's line
  // whole.
  const std::string journal = keptState(d);
  // The second change, half written when the process died: it was never answered.
  spit(d.file("journal.log"), journal.substr(0, journal.size() - 10));
  World w{Settings{}};
  StateStore::Open(d.path(), w);
  EXPECT_TRUE(w.collection("servers").peek("a"));
  EXPECT_FALSE(w.collection("servers").peek("b"));
}

TEST(StateStore, DamagedOrNewerStateIsRefusedWithItsPath) {
  // damage alters a directory that keptState has just filled, and said holds the pieces the error
  // text must contain.
  struct Case {
    const char* name;
    std::function<void(const Dir&, const std::string& journal)> damage;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"a changed byte in a whole line",
       [](const Dir& d, const std::string& j) {
         std::string bad = j;
         // Turns the first "a" into "x". The line is still well-formed JSON and still ends in a
         // newline, so it must be refused for its content and not dropped like an unfinished one.
         bad[bad.find("\"a\"") + 1] = 'x';
         spit(d.file("journal.log"), bad);
       },
       {"journal.log:2: damaged record"}},
      {"a snapshot cut short",
       [](const Dir& d, const std::string&) {
         const std::string snap = slurp(d.file("state.json"));
         spit(d.file("state.json"), snap.substr(0, snap.size() / 2));
       },
       {"state.json: damaged"}},
      {"a snapshot of a newer format",
       [](const Dir& d, const std::string&) {
         std::string snap = slurp(d.file("state.json"));
         // The text replaced is exactly 10 characters long, so only the digit changes and the
         // snapshot stays well formed.
         snap.replace(snap.find("\"format\":1"), 10, "\"format\":7");
         spit(d.file("state.json"), snap);
       },
       {"state.json: written by a newer vesk-sim (state format 7; this one reads format 1)"}},
      {"a snapshot behind a symbolic link",
       [](const Dir& d, const std::string&) {
         ::rename(d.file("state.json").c_str(), d.file("elsewhere.json").c_str());
         // The link leads to the intact snapshot, so the refusal can only come from the link
         // itself. ASSERT_EQ returns from this lambda alone, not from the test.
         ASSERT_EQ(::symlink(d.file("elsewhere.json").c_str(), d.file("state.json").c_str()), 0);
       },
       {"state.json: cannot open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    c.damage(d, keptState(d));
    // Read after the damage, so the last check compares the journal with its damaged text and
    // shows that a refused Open left it alone.
    const std::string kept = slurp(d.file("journal.log"));
    World w{Settings{}};
    try {
      StateStore::Open(d.path(), w);
      ADD_FAILURE() << "opened";
    } catch (const StateError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(d.path()), std::string::npos) << what;
      for (const std::string& s : c.said) EXPECT_NE(what.find(s), std::string::npos) << what;
    }
    // Refused, not emptied.
    EXPECT_EQ(slurp(d.file("journal.log")), kept);
  }
}

// Both opens happen in one process, so the lock must conflict between two openings and not just
// between processes. POSIX fcntl record locks would let the second through.
TEST(StateStore, SecondOpenerIsRefusedNamingTheFirstsPid) {
  Dir d;
  World w{Settings{}};
  auto first = StateStore::Open(d.path(), w);
  World other{Settings{}};
  try {
    StateStore::Open(d.path(), other);
    ADD_FAILURE() << "opened twice";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("in use by another vesk-sim (pid " + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << e.what();
  }
  first.reset();
  // The lock goes with the first store, and the world of the refused attempt can still be used.
  EXPECT_NO_THROW(StateStore::Open(d.path(), other));
}

TEST(Seed, RoundTripGivesTheSameWorld) {
  Dir d;
  // The server gives its id only inside the body, while the volume gives it beside the body and
  // names no project. The pending change is due in 2100, so it is still pending when the world is
  // exported.
  spit(d.file("seed.json"), R"({
  "format": 1,
  "tenants": [{"id": "t9", "name": "acme", "tier": "enterprise"}],
  "projects": [{"id": "p9", "name": "prod", "tenant_id": "t9"}],
  "credentials": [{"id": "k9", "client_id": "ci", "secret": "s3", "tenant_id": "t9", "project_id": "p9", "tier": 1}],
  "collections": {
    "servers": [{"body": {"id": "srv1", "name": "web", "status": "ACTIVE"}, "project": "p9"}],
    "volumes": [{"id": "vol1", "body": {"size": 10},
                 "pending": [{"due_unix_ms": 4102444800000, "set": {"status": "available"}}]}]
  }
})");
  World first{Settings{}};
  SeedWorld(first, d.file("seed.json"));
  EXPECT_EQ(first.tenants.at("t9").tier, "enterprise");
  EXPECT_EQ(first.collection("servers").peek("srv1")->project, "p9");
  // A resource without a project falls to the seeded default project.
  EXPECT_EQ(first.collection("volumes").peek("vol1")->project, TheSeeds().project.id);
  spit(d.file("export.json"), veskjson::Write(WorldDocument(first), {.indent = 2}));
  World second{Settings{}};
  SeedWorld(second, d.file("export.json"));
  // The export also holds written_at and the parts the seed left out, so SeedWorld must accept
  // everything WorldDocument writes.
  EXPECT_EQ(doc(second), doc(first));
}

TEST(Seed, RefusalsNameTheFileTheLineAndTheMember) {
  struct Case {
    std::string text, said;
  };
  const std::vector<Case> cases = {
      {"{\n \"tenants\": [\n  {\"name\": \"x\"}\n ]\n}", ":3: tenants[0].id is required"},
      {"{\n \"collections\": {\n  \"servers\": [\n   {\"body\": {\"name\": \"no id\"}}\n  ]\n }\n}",
       ":4: collections.servers[0].id is required"},
      {"{\n \"users\": [{\"id\": \"u\", \"email\": \"e\", \"tenant_id\": \"t\", \"project_id\": \"p\",\n"
       "   \"tier\": 9}]\n}",
       ":3: users[0].tier must be a whole number from 0 to 2"},
      {"{\n \"projects\": [],\n \"servers\": []\n}", ":3: servers is not a member this format knows"},
      {"{\"format\": 2}", ":1: format is 2: this vesk-sim reads format 1"},
      {"{\n \"tenants\": [\n", "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Dir d;
    spit(d.file("seed.json"), c.text);
    World w{Settings{}};
    try {
      SeedWorld(w, d.file("seed.json"));
      ADD_FAILURE() << "accepted";
    } catch (const StateError& e) {
      EXPECT_NE(std::string(e.what()).find(d.file("seed.json")), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vesksim
