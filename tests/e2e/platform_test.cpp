// The machinery every command shares, through the real binary against the
// simulator: the page walk, the mapping of gateway failures, transport failures,
// the output contract, watching and confirmation. `compute instance list` (an
// OpenStack collection) and `compute instance delete` stand in for every command.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "sim_fixture.hpp"

using e2e::Args;
using e2e::Documents;
using e2e::Envelope;
using e2e::Json;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

// Used both to pick the list requests out of the simulator's record and as the path on which
// faults are planted, so it must match what the list command asks for.
const std::string kList = "/v1/openstack/compute/v2.1/servers/detail";
const std::vector<std::string> kListArgs{"compute", "instance", "list"};

}  // namespace

// Adds the server collection to the simulator fixture: seeding in bulk or singly, and reading back
// what the list command asked for. Tests that loop over cases call fresh() when the request count
// or the number of servers must start from zero.
class Platform : public e2e::SimTest {
 protected:
  // Back to the seeds between the cases of one test. The simulator forgets the
  // tokens it issued, so the token cached in the home must go too.
  void fresh() {
    // The reset also clears the recorded requests, which is why a case can compare listQueries()
    // with its own requests alone.
    control("POST", "/reset");
    std::filesystem::remove_all(home() + "/.vesk/token-cache");
  }

  // Returns the simulator's answer, whose first_id the page walk test compares with the first
  // element listed. A count of 0 is used for the empty collection.
  Value seedServers(int count) {
    return control("POST", "/seed", Object{{"collection", "servers"}, {"count", count}});
  }

  // One settled server; returns its id.
  std::string server(const std::string& name) {
    return seed("servers", Object{{"name", name}});
  }

  // The queries of the list requests, in order.
  std::vector<std::string> listQueries() {
    std::vector<std::string> q;
    for (const auto& r : requests("GET", kList)) q.push_back(r.getString("query"));
    return q;
  }
};

// ---- the page walk ----

// A typed id is one path segment whatever it holds: a slash, a query mark or a dot
// segment must not turn a request on one resource into a request on another.
TEST_F(Platform, ATypedIdStaysOnePathSegment) {
  // Slash, query mark and hash become %2F, %3F and %23, while "=" stays. Dots are escaped only
  // where the whole id is a dot segment: ".." turns into %2E%2E, but in "../../../v1" the escaped
  // slashes already make it one ordinary segment, so its dots stay.
  const std::string servers = e2e::kOpenStack + "compute/v2.1/servers/";
  expectDryRuns({
      {{"compute", "instance", "delete", "../../../v1/projects/p1", "--yes"}, "DELETE",
       servers + "..%2F..%2F..%2Fv1%2Fprojects%2Fp1", Value()},
      {{"compute", "instance", "delete", "..", "--yes"}, "DELETE", servers + "%2E%2E", Value()},
      {{"compute", "instance", "delete", "a?force=1#x", "--yes"}, "DELETE", servers + "a%3Fforce=1%23x", Value()},
      {{"dns", "zone", "delete", "z/recordsets/r", "--yes"}, "DELETE", "/v1/dns/zones/z%2Frecordsets%2Fr", Value()},
  });
  // An empty id would name the collection itself.
  expectUsageErrors({
      {{"compute", "instance", "delete", "", "--yes"}, e2e::UsageReport("an empty id or name names no resource")},
      {{"dns", "zone", "show", ""}, e2e::UsageReport("an empty id or name names no resource")},
  });
  // Sent for real, the platform sees the one segment and answers for the id as typed.
  const auto r = vesk({"compute", "instance", "get", "../detail", "-o", "json"});
  // Exit 1 is the expected result, since no server has this id. Had the slash gone out unescaped,
  // the path would have pointed away from the servers collection.
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(everyRequest().back().getString("path"), servers + "..%2Fdetail");
}

// 1234 servers make pages of 500, 500 and 234. The short third page ends the walk, so exactly
// three requests are expected, the later two carrying the ids of elements 499 and 999, the last
// ones of the pages before.
TEST_F(Platform, WalksEveryPageWithTheLastIdAsMarker) {
  seedServers(1234);
  auto r = vesk(Args({kListArgs, {"-o", "json"}}));
  ASSERT_EQ(r.exit, 0) << r.err;
  Value list = Json(r.out);
  ASSERT_TRUE(list.isArray());
  const Array& items = list.asArray();
  ASSERT_EQ(items.size(), 1234u);
  // The element count alone would miss a server listed twice in place of a lost one; distinct ids
  // show both.
  std::set<std::string> ids;
  for (const auto& s : items) ids.insert(s.getString("id"));
  EXPECT_EQ(ids.size(), 1234u) << "a page was fetched twice or an element lost";
  EXPECT_EQ(listQueries(), (std::vector<std::string>{"limit=500", "limit=500&marker=" + items[499].getString("id"),
                                                      "limit=500&marker=" + items[999].getString("id")}));
}

TEST_F(Platform, PageWalkStopsAndCaps) {
  // In queries, a trailing * stands for any non-empty rest, because the marker is an id made up at
  // seeding; other entries must match exactly, and "" means a request without a query. The
  // elements field is the length of the printed list.
  const struct {
    const char* name;
    int count;
    bool ignoreMarker;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> queries;
    std::size_t elements;
  } cases[] = {
      {"a cap below the page size still asks for a whole page", 1234, false, {"--max-items", "10"}, {}, {"limit=500"}, 10},
      {"a cap on a one-page collection", 300, false, {"--max-items", "10"}, {}, {"limit=500"}, 10},
      {"the cap from the environment", 1234, false, {}, {{"VESK_MAX_ITEMS", "10"}}, {"limit=500"}, 10},
      {"a cap above the collection", 300, false, {"--max-items", "1000"}, {}, {"limit=500"}, 300},
      {"a cap reached within the second page", 1234, false, {"--max-items", "600"}, {}, {"limit=500", "limit=500&marker=*"}, 600},
      // The simulator's own page cap (1000) is the whole first response; the cap does not apply.
      {"no paging: one plain request, no cap", 1234, false, {"--no-paginate", "--max-items", "5"}, {}, {""}, 1000},
      {"no paging from the environment", 1234, false, {}, {{"VESK_NO_PAGINATE", "1"}}, {""}, 1000},
      // Every page starts over: the second page ends on the marker it was asked with.
      {"a server that ignores the marker", 600, true, {}, {}, {"limit=500", "limit=500&marker=*"}, 1000},
      {"an empty collection", 0, false, {}, {}, {"limit=500"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string first = seedServers(c.count).getString("first_id");
    // Done after fresh(), so that the reset cannot come between the switch and the run that
    // depends on it.
    if (c.ignoreMarker) control("PUT", "/collections/servers", Object{{"ignore_marker", true}});
    auto r = vesk(Args({kListArgs, {"-o", "json"}, c.args}), 2, c.env);
    ASSERT_EQ(r.exit, 0) << r.err;
    Value list = Json(r.out);
    ASSERT_TRUE(list.isArray());
    // With the marker ignored, 600 servers give 1000 elements: the same first 500 arrive twice and
    // the repeats are kept. With a cap of 600, the second page is fetched whole and cut after its
    // first 100.
    EXPECT_EQ(list.asArray().size(), c.elements);
    if (c.elements > 0) {
      EXPECT_EQ(list.asArray()[0].getString("id"), first);
    } else {
      // An empty collection is still printed as an array, so a script reading the output gets
      // valid JSON.
      EXPECT_EQ(r.out, "[]\n");
    }
    auto got = listQueries();
    // Must stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(got.size(), c.queries.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string& want = c.queries[i];
      // The empty check comes first because back() on an empty string is undefined. For
      // "limit=500&marker=*" the first 17 characters must agree and the query must be longer than
      // that, which rules out a marker without a value.
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(got[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << got[i];
        EXPECT_GT(got[i].size(), want.size() - 1) << "empty marker";
      } else {
        EXPECT_EQ(got[i], want);
      }
    }
  }
}

TEST_F(Platform, AFailingPageEndsTheWalkWithItsError) {
  seedServers(1234);
  // The answers are served in turn: the first list request passes through to the simulator, the
  // second gets the 503. The walk thus fails with 500 servers already in hand.
  const Value secondPageFails = Object{{"method", "GET"},
                                       {"path", kList},
                                       {"answers", Array{Object{{"pass", true}},
                                                         Object{{"status", 503}, {"json", Object{{"detail", "nova is restarting"}}}}}}};
  fault(secondPageFails);
  auto r = vesk(Args({kListArgs, {"-o", "json"}}));
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "") << "the first page is never written alone";
  EXPECT_EQ(r.err, Envelope("upstream_error", "nova is restarting", 503));
  // Two requests show that the 503 is not retried and that the third page is not asked for after
  // it.
  EXPECT_EQ(listQueries().size(), 2u);
  // Planted again so that the YAML run also starts with a page that passes; it must hold back the
  // first page just as the JSON run does.
  fault(secondPageFails);
  r = vesk(Args({kListArgs, {"-o", "yaml"}}));
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
}

// ---- gateway failures ----

TEST_F(Platform, EveryStatusMapsToItsCode) {
  // An object with neither detail nor message, so its raw text becomes the message, trimmed and
  // cut to 300 characters: the 10 of {"error":" and then 290 of the 400 x's.
  const std::string longObject = R"({"error":")" + std::string(400, 'x') + R"(","hint":"none"})";
  // The message comes from detail or message in the body. For a 422 list the msg texts are joined
  // with "; ", and entries without one are skipped. An HTML or empty body falls back to the status
  // text. The status picks the code, with 418 ending up as api_error, unless the body brings its
  // own: the second 409 reports quota_exceeded, not conflict.
  const struct {
    int status;
    std::string body;
    std::string contentType;
    std::string code;
    std::string message;
    std::string whoamiMessage;  // where the generated client words it differently
  } cases[] = {
      {400, R"({"detail":"limit must be a non-negative integer"})", "", "bad_request", "limit must be a non-negative integer", ""},
      {401, R"({"detail":"Not authenticated"})", "", "unauthorized", "Not authenticated", ""},
      {403, R"({"detail":"tier 2 required, credential holds tier 0"})", "", "forbidden",
       "tier 2 required, credential holds tier 0", ""},
      {404, R"({"detail":"server abc not found"})", "", "not_found", "server abc not found", ""},
      {409, R"({"message":"instance is locked"})", "", "conflict", "instance is locked", ""},
      {422,
       R"({"detail":[{"loc":["body","name"],"msg":"field required","type":"missing"},{"loc":["body"]},"loose",{"msg":"name too long"}]})",
       "", "validation_error", "field required; name too long", ""},
      {429, R"({"detail":"slow down"})", "", "rate_limited", "slow down", ""},
      {500, "<html><body><h1>Internal error</h1></body></html>", "text/html", "server_error", "Internal Server Error",
       "500 Internal Server Error"},
      {501, R"({"detail":"not here"})", "", "server_error", "not here", ""},
      {502, R"({"detail":"bad gateway"})", "", "upstream_error", "bad gateway", ""},
      {503, "", "", "upstream_error", "Service Unavailable", ""},
      {504, R"({"detail":"nova timed out"})", "", "upstream_error", "nova timed out", ""},
      {418, R"({"detail":"short and stout"})", "", "api_error", "short and stout", ""},
      {409, R"({"code":"quota_exceeded","message":"cores: 40 of 40 in use"})", "", "quota_exceeded",
       "cores: 40 of 40 in use", ""},
      {400, " \n" + longObject + "\n", "", "bad_request", longObject.substr(0, 300), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 60));
    // Clears the faults of the row before, which stay in place because of their times value and
    // would otherwise still answer on the same paths.
    control("DELETE", "/faults");
    // A times value of 0 keeps the fault in force beyond one request; the list path is asked twice
    // below, once for each output format.
    Object answer{{"status", c.status}, {"body", c.body}, {"times", 0}};
    if (!c.contentType.empty()) answer.set("content_type", c.contentType);
    answer.set("method", "GET");
    answer.set("path", kList);
    fault(answer);
    // The same answer goes on a second path, so one row checks both the list command and whoami,
    // which reads its failures through a different client.
    answer.set("path", "/v1/whoami");
    fault(answer);

    auto r = vesk(Args({kListArgs, {"-o", "json"}}));
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Envelope(c.code, c.message, c.status));
    r = vesk(Args({kListArgs, {"-o", "table"}}));
    EXPECT_EQ(r.exit, 1);
    // With table output the failure is one plain line, and the HTTP status is left out of it.
    EXPECT_EQ(r.err, "error: " + c.code + ": " + c.message + "\n");

    // Only the 500 row fills whoamiMessage: there whoami puts the number before the status text,
    // as in "500 Internal Server Error".
    const std::string& whoami = c.whoamiMessage.empty() ? c.message : c.whoamiMessage;
    r = vesk({"whoami", "-o", "json"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, Envelope(c.code, whoami, c.status)) << "through whoami";
  }
}

// ---- transport failures ----

TEST_F(Platform, TransportFailures) {
  // The URL of the first page, query included, as the decode failure quotes it.
  const std::string listURL = sim().apiURL() + kList + "?limit=500";
  // The request that never answers waits out a limit short on the test time scale (a
  // 4-second one); the others have the time they take.
  const std::map<std::string, std::string> shortLimit{
      {"VESK_TEST_REQUEST_TIMEOUT_MS", std::to_string(4000 / e2e::kTimeScale)}};
  // The rows fail at different depths: no answer at all, a connection dropped, a body that ends
  // after 5 bytes, and a complete body that cannot be parsed. The last two are reported with the
  // general code error, not as connection failures.
  const struct {
    const char* name;
    Object fault;
    std::string code;
    std::string messagePrefix;
  } cases[] = {
      {"a server that never answers", Object{{"hang", true}, {"hang_ms", 3000}}, "timeout", ""},
      {"a dropped connection", Object{{"reset", true}}, "connection_error", ""},
      {"a body cut short", Object{{"status", 200}, {"body", R"({"servers": []})"}, {"truncate_at", 5}}, "error", ""},
      {"a body that is not JSON", Object{{"status", 200}, {"body", "not json"}, {"content_type", "text/plain"}}, "error",
       "decode GET " + listURL + " response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("DELETE", "/faults");
    // A copy, since the table is const; the method, path and times shared by the rows are filled
    // in here.
    Object f = c.fault;
    f.set("method", "GET");
    f.set("path", kList);
    f.set("times", 0);
    fault(f);
    const auto env = c.code == "timeout" ? shortLimit : std::map<std::string, std::string>{};
    auto r = vesk(Args({kListArgs, {"-o", "json"}}), 2, env);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    Value e = Json(r.err);
    const Value* payload = e.get("error");
    ASSERT_TRUE(payload) << r.err;
    EXPECT_EQ(payload->getString("code"), c.code);
    const std::string message = payload->getString("message");
    EXPECT_FALSE(message.empty());
    // rfind with position 0 tests whether the message starts with the prefix. An empty prefix
    // matches at 0 too, so rows without one pass here and rely on the checks around this line.
    EXPECT_EQ(message.rfind(c.messagePrefix, 0), 0u) << message;
    EXPECT_NE(message.find(kList), std::string::npos) << "the message names the request: " << message;
    const Value* status = payload->get("status");
    ASSERT_TRUE(status && status->isNumber());
    // The status stays 0 even for the rows whose answer began with a 200: it carries a number only
    // when the gateway itself reported the failure.
    EXPECT_EQ(status->asNumber(), 0);
  }
}

TEST_F(Platform, UnusableTrustStores) {
  const std::string empty = home() + "/empty.pem";
  // The file exists and can be read but holds no PEM block, which separates this failure from the
  // missing file below.
  e2e::WriteFile(empty, "no certificates here\n");
  const std::string missing = home() + "/missing.pem";
  // A raw token: nothing but the gateway client can fail here.
  const std::map<std::string, std::string> token{{"VESK_API_TOKEN", "t"}};
  // For the missing file only the start of the message is fixed; what follows the last colon is
  // the reason for the failed read and is left open.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    bool prefixOnly;
  } cases[] = {
      {"a bundle without certificates", {"--cacert", empty}, "CA bundle " + empty + " carries no usable PEM certificates",
       false},
      {"a bundle that does not exist", {"--cacert", missing}, "read CA bundle " + missing + ": ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vesk(Args({kListArgs, {"-o", "json"}, c.args}), -1, token);
    EXPECT_EQ(r.exit, 1);
    Value e = Json(r.err);
    ASSERT_TRUE(e.get("error")) << r.err;
    EXPECT_EQ(e.get("error")->getString("code"), "error");
    const std::string message = e.get("error")->getString("message");
    if (c.prefixOnly) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // The bundle is read before the first request, so a bad one must leave the simulator's record
    // empty.
    EXPECT_TRUE(requests().empty()) << "sent a request";
  }

  // Without a bundle only the system roots are trusted, and they do not know the simulator's CA.
  Object ctx{{"api_url", sim().apiURL()}, {"issuer_url", sim().issuerURL()}};
  // Replaces the config with a context that names the two URLs and no CA bundle. It comes after
  // the loop because the runs that follow in this home would use it as well.
  e2e::WriteFile(configPath(),
                 veskjson::Write(Value(Object{{"current_context", "sim"}, {"contexts", Object{{"sim", ctx}}}}), {2, false}));
  auto r = vesk(Args({kListArgs, {"-o", "json"}}), -1, token);
  EXPECT_EQ(r.exit, 1);
  Value e = Json(r.err);
  ASSERT_TRUE(e.get("error")) << r.err;
  // A failed handshake counts as a connection failure, unlike the unusable bundles above, which
  // end with the code error.
  EXPECT_EQ(e.get("error")->getString("code"), "connection_error");
  EXPECT_EQ(e.get("error")->get("status")->asNumber(), 0);
  EXPECT_TRUE(requests().empty()) << "a request got through an untrusted handshake";
}

// ---- the output contract ----

TEST_F(Platform, TableOnATerminalJsonOnAPipe) {
  const std::string a = server("web"), b = server("db");
  // No -o here or in the terminal run below, so the kind of stdout alone decides the format.
  auto piped = vesk(kListArgs);
  ASSERT_EQ(piped.exit, 0) << piped.err;
  Value list = Json(piped.out);
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.asArray().size(), 2u);

  e2e::Run tty;
  tty.args = kListArgs;
  tty.stdoutTerminal = true;
  tty.stdinDevNull = true;
  auto t = vesk(tty);
  ASSERT_EQ(t.exit, 0) << t.err;
  // Column widths: a 36-character id plus two blanks, then the names and states.
  ASSERT_EQ(a.size(), 36u);
  // "ID" and 36 blanks fill 38 places, the 36 of the id and the gap of two. NAME is wider than
  // both names, so "web" is padded to 4 and followed by the gap, three blanks in all.
  EXPECT_EQ(t.out.substr(0, t.out.find('\n')), "ID" + std::string(36, ' ') + "NAME  STATUS  KEY NAME");
  EXPECT_NE(t.out.find("\n" + a + "  web   ACTIVE"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\n" + b + "  db    ACTIVE"), std::string::npos) << t.out;
  // The header and two rows, with no border or summary line.
  EXPECT_EQ(std::count(t.out.begin(), t.out.end(), '\n'), 3);
}

// A table wider than the terminal gives way column by column, widest first, counted in
// characters; output that goes to no terminal keeps every byte.
TEST_F(Platform, TablesFitTheTerminal) {
  // The ü takes two bytes in UTF-8, so the name is 45 bytes long but 44 characters; a width
  // counted in bytes would come out one too large.
  const std::string name = "web-frontend-production-europe-west-übergang";  // 44 characters
  const std::string a = server(name), b = server("db");
  const auto chars = [](const std::string& line) {
    // Counts the bytes that start a UTF-8 character by skipping the continuation bytes, whose top
    // two bits are 10.
    return std::count_if(line.begin(), line.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
  };
  // Runs the list with the given stdout and returns what it printed; 0 columns stands for a
  // terminal that does not tell its size. The exit is checked with EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  const auto tableAt = [&](bool terminal, unsigned short columns, std::map<std::string, std::string> env,
                           std::vector<std::string> extra = {}) {
    e2e::Run run;
    run.args = Args({kListArgs, extra});
    run.stdoutTerminal = terminal;
    run.terminalColumns = columns;
    run.stdinDevNull = true;
    run.env = std::move(env);
    auto r = vesk(run);
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.out;
  };
  // The uncut table, written to a pipe, is the reference that the rows without fitting must equal
  // byte for byte.
  const std::string whole = tableAt(false, 0, {}, {"-o", "table"});
  ASSERT_NE(whole.find("\n" + a + "  " + name + "  ACTIVE"), std::string::npos) << whole;

  // 36 + 44 + 6 + 8 characters and three gaps do not fit in 60: ID and NAME, the two
  // widest, meet at 20 each; STATUS and KEY NAME keep theirs.
  const std::string fitted = "ID                    NAME                  STATUS  KEY NAME\n";
  // The whole table needs 36 + 44 + 6 + 8 and three gaps of 2, which is 100 characters: it fits in
  // 120 and not in 60. COLUMNS wins over the terminal's own width, but has no effect when stdout
  // is a pipe.
  const struct {
    const char* name;
    bool terminal;
    unsigned short columns;
    std::map<std::string, std::string> env;
    std::vector<std::string> extra;
    bool fits;
  } cases[] = {
      {"a terminal 60 columns wide", true, 60, {}, {}, true},
      {"COLUMNS on a terminal of unknown size", true, 0, {{"COLUMNS", "60"}}, {}, true},
      {"COLUMNS over the terminal's own width", true, 200, {{"COLUMNS", "60"}}, {}, true},
      {"a terminal wide enough", true, 120, {}, {}, false},
      {"a terminal of unknown size counts as wide enough", true, 0, {}, {}, false},
      {"-o table to a pipe, COLUMNS or not", false, 0, {{"COLUMNS", "60"}}, {"-o", "table"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = tableAt(c.terminal, c.columns, c.env, c.extra);
    if (!c.fits) {
      EXPECT_EQ(out, whole);
      continue;
    }
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), fitted) << out;
    // A cut cell keeps 19 characters and ends in "…", 20 in all. Taking 19 bytes is the same here,
    // since the id and the start of the name are ASCII. The two blanks at the end are the gap
    // before the empty KEY NAME cell.
    EXPECT_NE(out.find("\n" + a.substr(0, 19) + "…  " + name.substr(0, 19) + "…  ACTIVE  \n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n" + b.substr(0, 19) + "…  db                    ACTIVE  \n"), std::string::npos) << out;
    std::size_t start = 0;
    for (std::size_t eol = out.find('\n'); eol != std::string::npos; start = eol + 1, eol = out.find('\n', start)) {
      // Measured in characters because "…" fills one place on screen but takes three bytes.
      EXPECT_LE(chars(out.substr(start, eol - start)), 60) << out;
    }
  }
}

TEST_F(Platform, QueryAndYamlOverTheWholeCollection) {
  seedServers(1234);
  auto r = vesk(Args({kListArgs, {"--query", "length(@)"}}));
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "1234\n") << "the query runs on the whole walk, not a page";

  // Back to a single server, so the results below can be compared as literal text.
  fresh();
  const std::string id = server("web");
  r = vesk(Args({kListArgs, {"--query", "[?name=='web'].id"}}));
  // A filter yields a list even for one match, so the id is printed inside an array.
  EXPECT_EQ(r.out, "[\n  \"" + id + "\"\n]\n");
  r = vesk(Args({kListArgs, {"-o", "yaml", "--query", "[].{id: id, name: name}"}}));
  ASSERT_EQ(r.exit, 0) << r.err;
  // One block-sequence item holding the two members (how far the members are
  // indented under the dash is the YAML writer's).
  EXPECT_EQ(r.out.rfind("- ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("id: " + id + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("name: web\n"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

TEST_F(Platform, DryRunShowsTheRequestAndSendsNothing) {
  auto r = vesk({"compute", "instance", "create", "--name", "a", "--dry-run", "-o", "json"}, -1);
  ASSERT_EQ(r.exit, 0) << r.err;
  // Checked on the raw text, as are the positions further down, because the order of the keys
  // (body, dry_run, method, url) is part of the output.
  EXPECT_EQ(r.out.rfind("{\n  \"body\": {", 0), 0u) << r.out;
  Value doc = Json(r.out);
  ASSERT_TRUE(doc.get("dry_run") && doc.get("dry_run")->isBool());
  EXPECT_TRUE(doc.get("dry_run")->asBool());
  EXPECT_EQ(doc.getString("method"), "POST");
  EXPECT_EQ(doc.getString("url"), sim().apiURL() + "/v1/openstack/compute/v2.1/servers");
  ASSERT_TRUE(doc.get("body") && doc.get("body")->get("server"));
  EXPECT_EQ(doc.get("body")->get("server")->getString("name"), "a");
  EXPECT_LT(r.out.find("\"dry_run\""), r.out.find("\"method\""));
  EXPECT_LT(r.out.find("\"method\""), r.out.find("\"url\""));

  // The query is checked even when nothing would be sent: a broken one is a usage error with exit
  // 2, not a printed request.
  r = vesk({"compute", "instance", "create", "--name", "a", "--dry-run", "--query", "["});
  EXPECT_EQ(r.exit, 2);
  Value e = Json(r.err);
  ASSERT_TRUE(e.get("error")) << r.err;
  EXPECT_EQ(e.get("error")->getString("code"), "usage");
  EXPECT_EQ(e.get("error")->getString("message").rfind("invalid --query \"[\": ", 0), 0u);
  EXPECT_TRUE(requests().empty());
}

// ---- watching ----

TEST_F(Platform, WatchRerunsUntilInterrupted) {
  server("web");
  server("db");
  e2e::Run w;
  w.args = Args({kListArgs, {"--watch", "1", "-o", "json"}});
  w.stdinDevNull = true;
  // Called with the output so far; the interrupt waits for three finished documents, so the
  // command has rerun at least twice by then.
  w.signalWhen = [](const std::string& out) { return e2e::DocumentsEnded(out) >= 3; };
  w.signal = SIGINT;
  w.timeout = std::chrono::seconds(15);
  auto r = vesk(w);
  EXPECT_FALSE(r.timedOut);
  // An interrupt is the normal way to end a watch, so it gives exit 0 and nothing on stderr.
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto docs = Documents(r.out);
  // At least three, since another run may finish before the signal takes effect.
  EXPECT_GE(docs.size(), 3u) << r.out;
  for (const auto& d : docs) {
    ASSERT_TRUE(d.isArray());
    EXPECT_EQ(d.asArray().size(), 2u);
  }
  EXPECT_EQ(listQueries().size(), docs.size()) << "one request per document";
}

TEST_F(Platform, AFailingRunEndsTheWatch) {
  server("web");
  // The first run passes through and the second gets the 500. Without an end to the watch, more
  // runs would follow and the request count below would exceed 2.
  fault(Object{{"method", "GET"},
               {"path", kList},
               {"times", 0},
               {"answers", Array{Object{{"pass", true}},
                                 Object{{"status", 500}, {"json", Object{{"detail", "database went away"}}}}}}});
  e2e::Run w;
  w.args = Args({kListArgs, {"--watch", "1", "-o", "json"}});
  w.stdinDevNull = true;
  w.timeout = std::chrono::seconds(15);
  auto r = vesk(w);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exit, 1);
  // Unlike a page walk that fails midway, the finished first run has already been written and
  // stays on stdout.
  EXPECT_EQ(Documents(r.out).size(), 1u) << "the first run's document";
  EXPECT_EQ(r.err, Envelope("server_error", "database went away", 500));
  EXPECT_EQ(listQueries().size(), 2u);
}

// An interval of 0 means no watching: one request, one document and a normal exit, without a
// signal to stop it.
TEST_F(Platform, WatchZeroRunsOnce) {
  server("web");
  auto r = vesk(Args({kListArgs, {"--watch", "0", "-o", "json"}}));
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Documents(r.out).size(), 1u);
  EXPECT_EQ(listQueries().size(), 1u);
}

// ---- confirmation ----

TEST_F(Platform, DeleteWithoutATerminalNeedsYes) {
  const std::string id = server("web");
  // The text is the action as the user is shown it; the prompt on a terminal, tested below, begins
  // with the same words.
  expectApprovals({{{"compute", "instance", "delete", id}, "Delete instance " + id}});
}

TEST_F(Platform, AnswersOnATerminal) {
  // The accepted answers have y or yes as their first word, whatever the case and the blanks
  // around it. "yep" shows that a leading y is not enough, and a bare Enter counts as no. VESK_YES
  // goes ahead without asking, so its row has no input.
  const struct {
    std::string input;
    std::map<std::string, std::string> env;
    bool proceeds;
    bool prompted;
  } cases[] = {
      {"y\n", {}, true, true},       {"Y\n", {}, true, true},    {"YES\n", {}, true, true},
      {"  yes  \n", {}, true, true}, {"yes please\n", {}, true, true},
      {"n\n", {}, false, true},      {"\n", {}, false, true},    {"yep\n", {}, false, true},
      {"", {{"VESK_YES", "1"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("answer \"" + c.input + "\"");
    // A new server for each case, because an accepted answer deletes it. The record is not cleared
    // in between, so the new id is also what keeps the delete count below to this case.
    const std::string id = server("web");
    e2e::Run run;
    run.args = {"compute", "instance", "delete", id, "-o", "json"};
    run.env = c.env;
    run.stdinTerminal = true;
    run.input = c.input;
    run.timeout = std::chrono::seconds(15);
    auto r = vesk(run);
    EXPECT_FALSE(r.timedOut);
    const std::string prompt = c.prompted ? "Delete instance " + id + " — continue? [y/N] " : "";
    const auto deletes = requests("DELETE", "/v1/openstack/compute/v2.1/servers/" + id);
    if (c.proceeds) {
      EXPECT_EQ(r.exit, 0) << r.err;
      // The prompt goes to stderr, which leaves stdout to the JSON result.
      EXPECT_EQ(r.err, prompt);
      EXPECT_EQ(deletes.size(), 1u);
    } else {
      EXPECT_EQ(r.exit, 1);
      // The report follows the prompt directly, as the program adds no line break after the
      // answer. Declining is a failure with exit 1 and status 0, and no delete is sent.
      EXPECT_EQ(r.err, prompt + Envelope("aborted", "aborted by user", 0));
      EXPECT_TRUE(deletes.empty());
    }
  }
}
