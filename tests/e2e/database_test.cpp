// Managed databases through the real binary: references, request shapes, the instance
// life cycle on the settle timer, refusals, and a password that stays on standard output.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::ErrorOf;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

// Each test runs the vesk command and checks its exit code, its two output streams and the
// requests the simulator received. The fixture adds a shortcut that puts an instance straight into
// the simulator's store, and two that read state back through the command itself. The readers use
// EXPECT because a gtest ASSERT cannot sit in a function that returns a value; after a failed read
// the message carries standard error and parsing still goes on.
class Database : public e2e::SimTest {
 protected:
  // A settled instance in the simulator's store; the reference is engine/name.
  std::string seedDatabase(const std::string& engine, const std::string& name, Object extra = {}) {
    // Other tests lean on these defaults: the failed volume resize expects 40 GB to survive, and
    // PlatformRefusalsPassThrough quotes 40 GB in its messages.
    Object body{{"ref", engine + "/" + name}, {"engine", engine}, {"name", name}, {"size_gb", 40}, {"replicas", 1}};
    // Extras are set after the defaults so that a caller can change one of them, as with two
    // replicas in PlatformRefusalsPassThrough, or add a key such as backup.
    for (const auto& [k, v] : extra) body.set(k, v);
    return seed("databases", std::move(body));
  }
  Value show(const std::string& ref) {
    auto r = vesk({"database", "show", ref, "-o", "json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return Json(r.out);
  }
  // Meant for postgres references: the Kafka answer has no password key, as
  // CredentialsReachStandardOutputOnly checks.
  std::string password(const std::string& ref) {
    auto r = vesk({"database", "credentials", ref, "-o", "json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return Json(r.out).getString("password");
  }
};

// Six bad references times five commands give thirty usage errors, then two good references times
// the same five give ten runs that fail later, for want of a credential. Together they fix the
// order of checks: reference first, credential second.
TEST_F(Database, ReferencesAreCheckedBeforeAnything) {
  // Each command brings the flags it would otherwise be refused for. Without --replicas, resize
  // would stop at "nothing to change", and without --to, restore would stop at a missing flag, so
  // the reference would not be the one thing at fault.
  const std::vector<std::vector<std::string>> commands{
      {"show"}, {"credentials"}, {"delete", "--yes"}, {"resize", "--replicas", "2"}, {"restore", "--to", "copy"}};
  // Two rules apply in turn. The shape comes first: one slash with text on both sides. The engine
  // comes second and is matched by case, so "Postgres/orders" passes the shape rule and is refused
  // as an unknown engine.
  const struct {
    const char* ref;
    std::string message;
  } refused[] = {
      {"orders", R"(instance reference "orders" must be <engine>/<name>, e.g. postgres/orders)"},
      {"/orders", R"(instance reference "/orders" must be <engine>/<name>, e.g. postgres/orders)"},
      {"postgres/", R"(instance reference "postgres/" must be <engine>/<name>, e.g. postgres/orders)"},
      {"postgres/a/b", R"(instance reference "postgres/a/b" must be <engine>/<name>, e.g. postgres/orders)"},
      {"Postgres/orders", R"(unknown engine "Postgres": must be postgres or kafka)"},
      {"mysql/orders", R"(unknown engine "mysql": must be postgres or kafka)"},
  };
  std::vector<e2e::UsageError> rows;
  for (const auto& c : refused) {
    // The reference goes last, after any flags, as in "database resize --replicas 2 orders". The
    // accepted runs below put it before -o, so both places are covered.
    for (const auto& cmd : commands) rows.push_back({e2e::Args({{"database"}, cmd, {c.ref}}), e2e::UsageReport(c.message)});
  }
  // Run with the same -1 as the accepted references below, which end in "unauthorized". A usage
  // error here therefore shows that the reference was judged before the credential was missed.
  expectUsageErrors(rows, -1);
  // Accepted: the command goes on and asks for a credential it has not got.
  for (const char* ref : {"postgres/orders", "kafka/events"}) {
    for (const auto& cmd : commands) {
      auto args = e2e::Args({{"database"}, cmd, {ref, "-o", "json"}});
      // args[0] is "database", so args[1] is the verb that tells the ten runs apart in a failure.
      SCOPED_TRACE(std::string(ref) + " " + args[1]);
      EXPECT_EQ(ErrorOf(vesk(args, -1)).getString("code"), "unauthorized");
    }
  }
  // Asked once, after both loops, so it covers the refused and the accepted runs alike.
  EXPECT_TRUE(requests().empty());
}

// Each row holds a command line and the method, path and body it must show, with Value() where
// there is no body. Create fills in one replica, and --backup alone becomes seven days at "0 3 * *
// *"; version appears just when given. Resize names only the fields being changed. In the last
// path "?", "#" and the space become %3F, %23 and %20, so they cannot end the path or start a
// query.
TEST_F(Database, DryRunShowsEachRequest) {
  expectDryRuns({
      {{"database", "create", "orders", "--engine", "postgres", "--size-gb", "20"},
       "POST", "/v1/databases",
       Object{{"engine", "postgres"}, {"name", "orders"}, {"replicas", 1}, {"size_gb", 20}}},
      {{"database", "create", "orders", "--engine", "postgres", "--size-gb", "40", "--replicas", "2", "--backup",
        "--version", "16"},
       "POST", "/v1/databases",
       Object{{"backup", Object{{"enabled", true}, {"retention_days", 7}, {"schedule", "0 3 * * *"}}},
              {"engine", "postgres"}, {"name", "orders"}, {"replicas", 2}, {"size_gb", 40}, {"version", "16"}}},
      {{"database", "create", "orders", "--engine", "postgres", "--size-gb", "40", "--backup",
        "--backup-retention-days", "14", "--backup-schedule", "30 1 * * *"},
       "POST", "/v1/databases",
       Object{{"backup", Object{{"enabled", true}, {"retention_days", 14}, {"schedule", "30 1 * * *"}}},
              {"engine", "postgres"}, {"name", "orders"}, {"replicas", 1}, {"size_gb", 40}}},
      // Kafka sends one replica and, without --backup, no backup settings at all.
      {{"database", "create", "events", "--engine", "kafka", "--size-gb", "10"},
       "POST", "/v1/databases",
       Object{{"engine", "kafka"}, {"name", "events"}, {"replicas", 1}, {"size_gb", 10}}},
      {{"database", "create", "events", "--engine", "kafka", "--size-gb", "10", "--backup-retention-days", "14"},
       "POST", "/v1/databases",
       Object{{"engine", "kafka"}, {"name", "events"}, {"replicas", 1}, {"size_gb", 10}}},
      {{"database", "resize", "postgres/orders", "--replicas", "2"},
       "PATCH", "/v1/databases/postgres/orders", Object{{"replicas", 2}}},
      {{"database", "resize", "kafka/events", "--size-gb", "50"},
       "PATCH", "/v1/databases/kafka/events", Object{{"size_gb", 50}}},
      // Any non-zero value is the platform's to judge, negative ones included.
      {{"database", "resize", "postgres/orders", "--size-gb", "-5", "--replicas", "3"},
       "PATCH", "/v1/databases/postgres/orders", Object{{"replicas", 3}, {"size_gb", -5}}},
      {{"database", "restore", "postgres/orders", "--to", "orders-restored"},
       "POST", "/v1/databases/postgres/orders/restore", Object{{"name", "orders-restored"}}},
      {{"database", "restore", "postgres/orders", "--to", "orders-0315", "--point-in-time", "2026-08-31T03:15:00Z"},
       "POST", "/v1/databases/postgres/orders/restore",
       Object{{"name", "orders-0315"}, {"to_point_in_time", "2026-08-31T03:15:00Z"}}},
      // Delete shows its request before asking: no --yes needed, nothing asked.
      {{"database", "delete", "postgres/orders"}, "DELETE", "/v1/databases/postgres/orders", Value()},
      {{"database", "rotate-credentials", "orders", "--yes"},
       "POST", "/v1/databases/postgres/orders/rotate-credentials", Value()},
      // A name travels as one path segment, whatever it holds.
      {{"database", "delete", "postgres/a?b#c d"}, "DELETE", "/v1/databases/postgres/a%3Fb%23c%20d", Value()},
  });
}

// Rotation differs from delete, whose dry run asks nothing: here the question comes first even
// under --dry-run. The command takes a bare name, and both the prompt and the request path turn
// "orders" into postgres/orders.
TEST_F(Database, RotationAsksBeforeItsDryRun) {
  expectApprovals({{{"database", "rotate-credentials", "orders"},
                    "Rotate the application password of postgres/orders — applications holding the old password "
                    "will fail on their next reconnect"}});

  e2e::Run run;
  run.args = {"database", "rotate-credentials", "orders", "--dry-run", "-o", "json"};
  // There is no --yes, so the run needs a terminal and a typed "y" to get past the question.
  run.stdinTerminal = true;
  run.input = "y\n";
  auto r = vesk(run, -1);
  EXPECT_EQ(r.exit, 0) << r.err;
  // The question goes to standard error. Standard output then holds nothing but the JSON request,
  // which the next check parses.
  EXPECT_NE(r.err.find("Rotate the application password of postgres/orders"), std::string::npos) << r.err;
  EXPECT_EQ(Json(r.out).getString("method"), "POST");
  // Approval does not override --dry-run: after the "y" the request is printed but not sent.
  EXPECT_TRUE(requests().empty());
}

// The engine flag is matched by case, as it is in references. Create insists on at least 1 GB
// here, while resize hands even -5 to the platform, so the two commands must not share one size
// check. For Kafka, --replicas 2 or --backup is refused, although --backup-retention-days alone is
// accepted and dropped, as the dry runs show. Expected texts come in two forms, a usage report and
// a bare "error:" line.
TEST_F(Database, LocalRefusalsSendNothing) {
  expectUsageErrors({
      {{"database", "create", "orders", "--engine", "mysql", "--size-gb", "10"},
       e2e::UsageReport("--engine must be postgres or kafka")},
      {{"database", "create", "orders", "--engine", "Postgres", "--size-gb", "10"},
       e2e::UsageReport("--engine must be postgres or kafka")},
      {{"database", "create", "orders", "--engine", "postgres", "--size-gb", "0"},
       e2e::UsageReport("--size-gb must be at least 1")},
      {{"database", "create", "events", "--engine", "kafka", "--size-gb", "10", "--replicas", "2"},
       e2e::UsageReport("--replicas and --backup are postgres-only")},
      {{"database", "create", "events", "--engine", "kafka", "--size-gb", "10", "--backup"},
       e2e::UsageReport("--replicas and --backup are postgres-only")},
      {{"database", "create", "orders", "--size-gb", "10"}, "error: required flag(s) \"engine\" not set\n"},
      {{"database", "resize", "postgres/orders"}, "error: nothing to change: pass --size-gb and/or --replicas\n"},
      {{"database", "restore", "postgres/orders"}, "error: required flag(s) \"to\" not set\n"},
  });
}

// Create, grow, rotate and delete one instance, reading it back at each step; the
// operator finishing each step is played by the control interface.
TEST_F(Database, InstanceLifeCycle) {
  // The value is large so that the timer does not end a phase while the test is still looking at
  // it. If creation settled early, the conflict expected from the first resize would not come.
  settle(60000);
  // Plays the operator by setting the stored status to running. The store's key is the whole
  // reference, so its slash is written %2F to stay inside one path segment.
  auto finish = [&] { control("PATCH", "/resources/databases/postgres%2Forders", Object{{"status", "running"}}); };
  auto r = vesk({"database", "create", "orders", "--engine", "postgres", "--size-gb", "20", "--backup", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  Value made = Json(r.out);
  EXPECT_EQ(made.getString("status"), "creating");
  EXPECT_EQ(Member(made, "size_gb"), Value(20));

  r = vesk({"database", "list", "-o", "table"});
  EXPECT_EQ(r.exit, 0) << r.err;
  // Headers splits on spaces, so the single column title "SIZE (GB)" comes back as two entries.
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"ENGINE", "NAME", "VERSION", "SIZE", "(GB)", "STATUS"}));
  EXPECT_NE(r.out.find("creating"), std::string::npos) << r.out;
  // Refused while it builds: the platform's own words, verbatim.
  r = vesk({"database", "resize", "postgres/orders", "--size-gb", "40", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("conflict", "database postgres/orders is creating; resize it once it is running", 409));
  // The refused resize changed nothing. Once the status is running the same command is sent again
  // and accepted, with previous_size_gb still 20.
  finish();

  r = vesk({"database", "resize", "postgres/orders", "--size-gb", "40", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The whole answer is compared, so an added or missing field fails too. It carries the size from
  // creation, 20, beside the new 40, and a status of resizing rather than running.
  EXPECT_EQ(veskjson::Write(Json(r.out)),
            veskjson::Write(Object{{"engine", "postgres"}, {"name", "orders"}, {"previous_size_gb", 20},
                                   {"replicas", 1}, {"size_gb", 40}, {"status", "resizing"}}));
  EXPECT_EQ(show("postgres/orders").getString("status"), "resizing");
  finish();
  r = vesk({"database", "resize", "postgres/orders", "--replicas", "2", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // A single object is laid out as KEY and VALUE rows, unlike the list above with its column per
  // field. The first line is enough to tell the two layouts apart.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "KEY               VALUE");
  // Read before finish(), so the new replica count must show as soon as the resize is accepted and
  // not when it completes.
  EXPECT_EQ(Member(show("postgres/orders"), "replicas"), Value(2));
  finish();

  const std::string before = password("postgres/orders");
  // With an empty first password, the later check that the two differ would pass without a real
  // rotation between two passwords.
  ASSERT_FALSE(before.empty());
  r = vesk({"database", "rotate-credentials", "orders", "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  Value rotation = Json(r.out);
  EXPECT_EQ(Member(rotation, "rotated"), Value(true));
  EXPECT_EQ(rotation.getString("engine"), "postgres");
  // The rotation answers when, never the new value: only a credentials read shows it.
  const std::string after = password("postgres/orders");
  EXPECT_NE(after, before);
  // r still holds the rotation's output here. An empty second password would not slip through,
  // because searching for an empty string finds it at position 0 and not npos.
  EXPECT_EQ(r.out.find(after), std::string::npos);

  r = vesk({"database", "delete", "postgres/orders", "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // A delete prints this plain sentence even under -o json, so its output is not parsed.
  EXPECT_EQ(r.out, "database postgres/orders deleted\n");
  // Asked before the second delete below, while this test has sent just one DELETE.
  EXPECT_EQ(only("DELETE", "/v1/databases").getString("path"), "/v1/databases/postgres/orders");
  // Deleting is a phase, not an instant: until it settles the instance can still be read, and a
  // second delete gets a conflict rather than "not found".
  EXPECT_EQ(show("postgres/orders").getString("status"), "deleting");
  r = vesk({"database", "delete", "postgres/orders", "--yes", "-o", "json"});
  EXPECT_EQ(r.err, e2e::Envelope("conflict", "database postgres/orders is already being deleted", 409));
}

// Builds and deletes run on the simulator's settle timer, seen through a watched show.
TEST_F(Database, PhasesFollowTheSettleTimer) {
  // The value has to suit both ends: long enough for the answers to show creating and deleting,
  // short enough for each watch below to see the phase end.
  settlePlatform(10000);
  auto r = vesk({"database", "create", "events", "--engine", "kafka", "--size-gb", "10", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("status"), "creating");

  e2e::Run watch;
  watch.args = {"database", "show", "kafka/events", "--watch", "1", "-o", "json"};
  watch.stdinDevNull = true;
  // The search includes the quotation marks, so it matches the JSON value "running" and not the
  // word inside some longer text. Once it appears the run gets SIGINT, which a watch treats as a
  // normal end with exit 0.
  watch.signalWhen = [](const std::string& out) { return out.find("\"running\"") != std::string::npos; };
  watch.signal = SIGINT;
  r = vesk(watch);
  // Tells a watch stopped by the signal from one the harness gave up on because "running" never
  // came.
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exit, 0) << r.err;
  // A watch prints one JSON document after another, so the output is split first and the newest
  // state is the last. The emptiness check guards back(), which is undefined on an empty vector.
  const auto seen = e2e::Documents(r.out);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().getString("status"), "running");

  r = vesk({"database", "delete", "kafka/events", "--yes"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Read from the store at once, before the timer can remove the instance.
  EXPECT_EQ(Member(stored("databases", "kafka%2Fevents"), "status"), Value("deleting"));
  // Once the delete has settled the watched read fails, and the watch ends with its error.
  watch.signalWhen = nullptr;
  // With no condition and no signal, nothing outside stops this second watch. It has to end by
  // itself when the instance is gone.
  watch.signal = 0;
  r = vesk(watch);
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(e2e::EndsWith(r.err, e2e::Envelope("not_found", "database kafka/events not found", 404)));
}

// The prompt repeats kafka/events as typed. One Run serves both answers, so the typed text is the
// only difference between them: "n" ends with exit 1, the full word "yes" goes ahead.
TEST_F(Database, DeleteNeedsApprovalAndNamesTheReferenceAsTyped) {
  seedDatabase("kafka", "events");
  expectApprovals({{{"database", "delete", "kafka/events"}, "Delete kafka/events and every byte in it", false}});

  e2e::Run run;
  run.args = {"database", "delete", "kafka/events"};
  run.stdinTerminal = true;
  run.input = "n\n";
  auto r = vesk(run);
  EXPECT_EQ(r.exit, 1);
  // Has to come before the second run, which does send a DELETE.
  EXPECT_TRUE(requests("DELETE").empty());

  run.input = "yes\n";
  r = vesk(run);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "database kafka/events deleted\n");
}

// What the platform refuses reaches the user verbatim, exit 1.
TEST_F(Database, PlatformRefusalsPassThrough) {
  // The three instances serve different rows: one with two replicas for the resize limits, one
  // without backup for the refused restore, and one Kafka. The rows can share them because a
  // refused command leaves them as they were.
  seedDatabase("postgres", "orders", {{"size_gb", 40}, {"replicas", 2}});
  seedDatabase("postgres", "plain");
  seedDatabase("kafka", "events");
  // The advice in the ceiling message is arithmetic: 400 × 3 is 1200, over 1000; at 400 GB two
  // replicas fit, and three replicas fit at 333 GB each. The 600 GB create has one replica and
  // stays under 1000, so it is the 500 GB limit per replica that stops it. The create with four
  // replicas uses a name already taken, yet gets the range error, so input is checked before the
  // name conflict.
  expectRefusals({
      {{"database", "resize", "postgres/orders", "--size-gb", "20"}, "validation_error",
       "storage is grow-only: postgres/orders has 40 GB and cannot shrink to 20 GB; a smaller instance is a "
       "migration (restore into a new one, then cut over)"},
      {{"database", "resize", "postgres/orders", "--size-gb", "40"}, "validation_error",
       "postgres/orders already has 40 GB: nothing to resize"},
      {{"database", "resize", "postgres/orders", "--replicas", "3", "--size-gb", "400"}, "validation_error",
       "postgres/orders would hold 1200 GB (400 GB × 3 replicas), over the 1000 GB ceiling on size × replicas "
       "(derived from measured Ceph and Cinder capacity; no tier change lifts it): try 2 replica(s) at 400 GB, or 3 "
       "replicas at 333 GB or less"},
      {{"database", "resize", "kafka/events", "--replicas", "2"}, "validation_error",
       "kafka runs one broker per instance: its replicas cannot change"},
      {{"database", "create", "big", "--engine", "postgres", "--size-gb", "600"}, "validation_error",
       "postgres/big: size_gb 600 is over the 500 GB ceiling per replica (derived from measured Ceph and Cinder "
       "capacity; no tier change lifts it)"},
      {{"database", "create", "orders", "--engine", "postgres", "--size-gb", "10"}, "conflict",
       "database postgres/orders already exists"},
      {{"database", "create", "orders", "--engine", "postgres", "--size-gb", "10", "--replicas", "4"},
       "validation_error", "Input should be less than or equal to 3"},
      {{"database", "restore", "postgres/plain", "--to", "copy"}, "conflict",
       "postgres/plain has no backup archive (it was created without --backup): there is nothing to restore from"},
      {{"database", "restore", "kafka/events", "--to", "copy"}, "conflict",
       "kafka/events is a Kafka instance: Kafka keeps no backup archive, so there is nothing to restore from"},
      {{"database", "show", "postgres/nothing"}, "not_found", "database postgres/nothing not found"},
  });
}

TEST_F(Database, RestoreMakesANewInstanceAndLeavesTheSource) {
  // The backup settings make a restore possible, and created_at fixes where the archive begins.
  // The later attempt at 23:00 on 31 December is one hour before that and must fail.
  seedDatabase("postgres", "orders",
               {{"backup", Object{{"enabled", true}, {"retention_days", 7}, {"schedule", "0 3 * * *"}}},
                {"created_at", "2026-01-01T00:00:00Z"}});
  auto r = vesk({"database", "restore", "postgres/orders", "--to", "orders-0315", "--point-in-time",
                 "2026-08-31T03:15:00Z", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  Value copy = Json(r.out);
  EXPECT_EQ(copy.getString("name"), "orders-0315");
  // The copy remembers both its source and the moment asked for, while the source itself stays
  // running.
  EXPECT_EQ(Member(copy, "restored_from"),
            Value(Object{{"point_in_time", "2026-08-31T03:15:00Z"}, {"source", "postgres/orders"}}));
  EXPECT_EQ(show("postgres/orders").getString("status"), "running");
  EXPECT_EQ(show("postgres/orders-0315").getString("status"), "running");

  r = vesk({"database", "restore", "postgres/orders", "--to", "early", "--point-in-time", "2025-12-31T23:00:00Z",
            "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ErrorOf(r).getString("message"),
            "to_point_in_time 2025-12-31T23:00:00Z is before the archive of postgres/orders begins "
            "(2026-01-01T00:00:00Z)");
  // The command does not judge the timestamp itself: "yesterday" is sent as typed, and the 422 is
  // the platform's.
  r = vesk({"database", "restore", "postgres/orders", "--to", "x", "--point-in-time", "yesterday", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("validation_error", "Input should be a valid datetime", 422));
}

// A volume that cannot expand fails after the answer; the operator's message shows in the detail.
TEST_F(Database, ResizeThatFailsLaterShowsInTheEvents) {
  seedDatabase("postgres", "orders", {{"_expandable", false}});
  settle(50);
  // Exit 0 here means accepted, not done. The failure can be learned only by reading the instance
  // afterwards.
  auto r = vesk({"database", "resize", "postgres/orders", "--size-gb", "80", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  e2e::Run watch;
  watch.args = {"database", "show", "postgres/orders", "--watch", "1", "-o", "json"};
  watch.stdinDevNull = true;
  // Waits for the event and not for a status, because the instance ends up running again, just as
  // it would after a resize that worked.
  watch.signalWhen = [](const std::string& out) { return out.find("VolumeResizeFailed") != std::string::npos; };
  watch.signal = SIGINT;
  r = vesk(watch);
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto seen = e2e::Documents(r.out);
  ASSERT_FALSE(seen.empty());
  const Value detail = seen.back();
  // The size is still the seeded 40 and not the 80 asked for, so the detail reports what the
  // instance really has.
  EXPECT_EQ(Member(detail, "size_gb"), Value(40));
  EXPECT_EQ(detail.getString("status"), "running");
  const Value events = Member(detail, "events");
  ASSERT_TRUE(events.isArray() && !events.asArray().empty());
  EXPECT_NE(events.asArray().back().getString("message").find("does not allow volume expansion"), std::string::npos);
  // The underscore key steers the simulator and must not leak into the detail a user sees; get
  // answers nullptr for an absent key.
  EXPECT_EQ(detail.get("_expandable"), nullptr);
}

// The password is the command's result: on standard output, and nowhere else vesk writes.
TEST_F(Database, CredentialsReachStandardOutputOnly) {
  seedDatabase("postgres", "orders");
  seedDatabase("kafka", "events");
  for (const char* format : {"json", "yaml", "table"}) {
    SCOPED_TRACE(format);
    auto r = vesk({"database", "credentials", "postgres/orders", "-o", format});
    ASSERT_EQ(r.exit, 0) << r.err;
    // Taken from the simulator's store and not from the command, so the output is compared with an
    // independent source.
    const std::string pw = Member(stored("databases", "postgres%2Forders"), "_password").asString();
    EXPECT_NE(r.out.find(pw), std::string::npos);
    EXPECT_EQ(r.err, "");
    // Walks every file under the run's home directory, so a password left in any file there would
    // be caught, whichever format was asked for.
    for (const std::string& file : e2e::FilesUnder(home())) {
      EXPECT_EQ(e2e::ReadFile(file).find(pw), std::string::npos) << file;
    }
  }
  auto r = vesk({"database", "credentials", "kafka/events", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("security_protocol"), "PLAINTEXT");
  // Kafka answers with connection details under PLAINTEXT, and the password key is absent rather
  // than empty.
  EXPECT_EQ(Json(r.out).get("password"), nullptr);
}

// Each suggestion is the text to insert, a tab and the status. What is offered follows what the
// command accepts: engine/name for show and resize, the bare name for rotate-credentials.
TEST_F(Database, CompletesReferencesFromTheList) {
  seedDatabase("postgres", "orders");
  seedDatabase("kafka", "events");
  const struct {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"database", "show", ""}, "postgres/orders\trunning\nkafka/events\trunning\n"},
      {{"database", "resize", "kafka/"}, "kafka/events\trunning\n"},
      {{"database", "rotate-credentials", ""}, "orders\trunning\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = vesk(e2e::Args({{"__complete"}, c.words}));
    EXPECT_EQ(r.exit, 0) << r.err;
    // rfind from position 0 is a starts-with test, so output after the wanted lines is allowed.
    EXPECT_EQ(r.out.rfind(c.want, 0), 0u) << r.out;
  }
}
