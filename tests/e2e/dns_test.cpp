// Tenant DNS zones, records, the zone-file import and the delegation check through the real binary.
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::Args;
using e2e::ErrorDoc;
using e2e::ErrorOf;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

// Expected paths append a zone id to this, then /import or /recordsets where needed.
const std::string kZones = "/v1/dns/zones";

const char* const kZoneFile =
    "; example.com, as exported by the old provider\n"
    "$ORIGIN example.com.\n"
    "$TTL 1h\n"
    "@       IN SOA ns1.old.net. hostmaster.example.com. ( 2024010101 7200 3600 1209600 300 )\n"
    "@       IN NS  ns1.old.net.\n"
    "@          MX  10 mail          ; relative target\n"
    "www     300 IN A 192.0.2.10\n"
    "        IN A   192.0.2.11\n"
    "mail.example.com. A 192.0.2.20\n"
    "txt     TXT    \"v=spf1 include:_spf.example.net -all\" \"a second string\"\n"
    "$ORIGIN blog.example.com.\n"
    "@       CNAME  www.example.com.\n";

}  // namespace

// The helpers make zones and records through the command, not by seeding the store, so names, ids
// and conflicts come from the platform's own rules. Tests keep the returned ids because many
// expected messages quote them. Records are read back as plain text lines, which lets a test
// compare a whole zone at once.
class Dns : public e2e::SimTest {
 protected:
  // A zone made through the platform; returns its id.
  std::string zone(const std::string& name = "example.com") {
    auto r = vesk({"dns", "zone", "create", name, "-o", "json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return Json(r.out).getString("id");
  }
  // The caller gives the name, value and any other flags; they follow the fixed ones. The returned
  // id is what set, show and delete take.
  std::string record(const std::string& zoneID, std::vector<std::string> flags) {
    auto r = vesk(Args({{"dns", "record", "create", "--zone", zoneID, "-o", "json"}, flags}));
    EXPECT_EQ(r.exit, 0) << r.err;
    return Json(r.out).getString("id");
  }
  // The zone's recordsets as "name type values" lines, the platform's own left out.
  std::vector<std::string> records(const std::string& zoneID) {
    auto r = vesk({"dns", "record", "list", "--zone", zoneID, "-o", "json"});
    std::vector<std::string> out;
    const Value list = Json(r.out);
    for (const Value& rs : list.asArray()) {
      // The platform keeps recordsets of its own in a zone, such as the SOA. Skipping them means a
      // fresh zone reads as empty.
      if (Member(rs, "managed") == Value(true)) continue;
      std::string line = rs.getString("name") + " " + rs.getString("type");
      const Value values = Member(rs, "records");
      for (const Value& v : values.asArray()) line += " " + v.asString();
      // A recordset without a TTL of its own has a null here, which prints as "ttl=<nil>".
      out.push_back(line + " ttl=" + veskjson::FormatDefault(Member(rs, "ttl")));
    }
    return out;
  }
  // Files go into the test's home directory and the full path is returned, since --file is given
  // that path and prompts repeat it.
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = home() + "/" + name;
    e2e::WriteFile(path, content);
    return path;
  }
  // Without --commit in the flags this is a preview that writes nothing. Tests that commit pass
  // --yes as well, because a committing import asks first.
  e2e::Result importRun(const std::string& zoneID, std::vector<std::string> flags) {
    return vesk(Args({{"dns", "zone", "import", zoneID, "-o", "json"}, flags}));
  }
};

// Every write under --dry-run: the exact request, no credential, nothing sent.
TEST_F(Dns, DryRunShowsEachRequest) {
  // The blank first line, the indent and the blank last line are there on purpose: trimming or
  // tidying the file would show up in the zonefile field.
  const std::string zf = file("z.zone", "\n  www A 192.0.2.1\n\n");
  // The rows pin what is sent and what is left out. A negative TTL on create is dropped, unlike a
  // negative database size, and "example.com." keeps its dot. An import is a preview with "skip"
  // unless told otherwise. The value "a,b" stays one value, and only a repeated --value adds
  // another; the type is A when not given. Record set sends just the field that was passed.
  expectDryRuns({
      {{"dns", "zone", "create", "example.com"}, "POST", kZones, Object{{"name", "example.com"}}},
      {{"dns", "zone", "create", "example.com.", "--email", "h@example.com", "--description", "main", "--ttl", "300"},
       "POST",
       kZones,
       Object{{"description", "main"}, {"email", "h@example.com"}, {"name", "example.com."}, {"ttl", 300}}},
      {{"dns", "zone", "create", "example.com", "--ttl", "-5"}, "POST", kZones, Object{{"name", "example.com"}}},
      {{"dns", "zone", "delete", "z1"}, "DELETE", kZones + "/z1", Value()},
      {{"dns", "zone", "import", "z1", "--file", zf},
       "POST",
       kZones + "/z1/import",
       Object{{"dry_run", true}, {"on_conflict", "skip"}, {"zonefile", "\n  www A 192.0.2.1\n\n"}}},
      {{"dns", "zone", "import", "z1", "--file", zf, "--commit", "--on-conflict", "replace", "--yes"},
       "POST",
       kZones + "/z1/import",
       Object{{"dry_run", false}, {"on_conflict", "replace"}, {"zonefile", "\n  www A 192.0.2.1\n\n"}}},
      {{"dns", "record", "create", "--zone", "z1", "--name", "www", "--value", "192.0.2.1"},
       "POST",
       kZones + "/z1/recordsets",
       Object{{"name", "www"}, {"records", Array{"192.0.2.1"}}, {"type", "A"}}},
      {{"dns", "record", "create", "--zone", "z1", "--name", "@", "--type", "TXT", "--value", "a,b", "--value",
        "c", "--ttl", "60", "--description", "spf"},
       "POST",
       kZones + "/z1/recordsets",
       Object{{"description", "spf"}, {"name", "@"}, {"records", Array{"a,b", "c"}}, {"ttl", 60}, {"type", "TXT"}}},
      {{"dns", "record", "set", "rs1", "--zone", "z1", "--value", "192.0.2.9"},
       "PATCH",
       kZones + "/z1/recordsets/rs1",
       Object{{"records", Array{"192.0.2.9"}}}},
      {{"dns", "record", "set", "rs1", "--zone", "z1", "--ttl", "120"},
       "PATCH",
       kZones + "/z1/recordsets/rs1",
       Object{{"ttl", 120}}},
      {{"dns", "record", "delete", "rs1", "--zone", "z1"}, "DELETE", kZones + "/z1/recordsets/rs1", Value()},
  });
}

// The import's and record set's own refusals: exit 2, nothing sent.
TEST_F(Dns, LocalRefusalsSendNothing) {
  // Spaces, a tab and newlines only: a file like this counts as empty, though it has bytes.
  const std::string blank = file("blank.zone", "\n  \n\t\n");
  // Latin-1 where UTF-8 belongs: sent in JSON, the byte would arrive as U+FFFD.
  const std::string latin1 = file("latin1.zone", "www IN A 192.0.2.1\n; caf\xe9\n");
  // The offset counts from zero. The first line takes 19 bytes with its newline, and "; caf" takes
  // 5 more, so the bad byte is at 24.
  const std::string notUTF8 =
      "the zone file is not valid UTF-8 (the first bad byte is at offset 24) and cannot be sent exactly";
  // /dev/zero never ends, so its row passes only if reading stops at a limit instead of running
  // until the end of the file. The import without --file reads an empty standard input and gets
  // the same message as the blank file. The encoding is checked under --dry-run as well. For
  // record set, --ttl 0 counts as no change, just like leaving the flag out.
  expectUsageErrors({
      {{"dns", "zone", "import", "z1", "--on-conflict", "Skip"},
       e2e::UsageReport("--on-conflict must be skip or replace")},
      {{"dns", "zone", "import", "z1", "--file", home() + "/missing.zone"},
       e2e::UsageReport("read --file: open " + home() + "/missing.zone: no such file or directory")},
      {{"dns", "zone", "import", "z1", "--file", blank, "--commit"}, e2e::UsageReport("the zone file is empty")},
      {{"dns", "zone", "import", "z1", "--file", "/dev/zero"},
       e2e::UsageReport("read --file: /dev/zero is larger than 16 MiB, which no zone file is")},
      {{"dns", "zone", "import", "z1"}, e2e::UsageReport("the zone file is empty")},
      {{"dns", "zone", "import", "z1", "--file", latin1, "--commit", "--yes"}, e2e::UsageReport(notUTF8)},
      {{"dns", "zone", "import", "z1", "--file", latin1, "--dry-run"}, e2e::UsageReport(notUTF8)},
      {{"dns", "record", "set", "rs1", "--zone", "z1"}, "error: nothing to change — pass --value and/or --ttl\n"},
      {{"dns", "record", "set", "rs1", "--zone", "z1", "--ttl", "0", "--dry-run"},
       "error: nothing to change — pass --value and/or --ttl\n"},
      {{"dns", "record", "list"}, "error: required flag(s) \"zone\" not set\n"},
      {{"dns", "record", "create", "--zone", "z1", "--name", "www"}, "error: required flag(s) \"value\" not set\n"},
      {{"dns", "zone", "delegation"}, "error: accepts 1 arg(s), received 0\n"},
  });

  // With a terminal on standard input there is no file to read, and waiting for one would look
  // like a hang. The command says what to pass instead.
  e2e::Run tty;
  tty.args = {"dns", "zone", "import", "z1", "-o", "json"};
  tty.stdinTerminal = true;
  auto r = vesk(tty);
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, e2e::UsageReport("no zone file: pass --file, or pipe one on stdin"));

  // The same bytes by the other route: piped input must meet the same encoding check, with the
  // same offset, as a file.
  e2e::Run piped;
  piped.args = {"dns", "zone", "import", "z1", "-o", "json"};
  piped.input = e2e::ReadFile(latin1);
  r = vesk(piped);
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, e2e::UsageReport(notUTF8));
  // Asked last, so it covers the table of refusals and both separate runs.
  EXPECT_TRUE(requests().empty());
}

// Only a committing import confirms; it names the source and the conflict mode.
TEST_F(Dns, CommittingImportConfirms) {
  const std::string z = zone();
  const std::string zf = file("z.zone", "www A 192.0.2.1\n");
  expectApprovals({{{"dns", "zone", "import", z, "--file", zf, "--commit", "--on-conflict", "replace"},
                    "Create records in zone " + z + " from " + zf + " (on-conflict=replace)"}});
  // Here standard input carries the zone file, so it cannot also carry an answer to a question.
  // The command stops with exit 3 and asks for --yes; the source is named as "stdin" and the mode
  // is the default, skip.
  e2e::Run piped;
  piped.args = {"dns", "zone", "import", z, "--commit", "-o", "json"};
  piped.input = "www A 192.0.2.1\n";
  auto r = vesk(piped);
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(ErrorOf(r).getString("message"), "Create records in zone " + z +
                                                  " from stdin (on-conflict=skip) requires approval — re-run with --yes "
                                                  "to confirm");
  // Must come before the preview below, which posts to the same path.
  EXPECT_TRUE(requests("POST", kZones + "/" + z + "/import").empty());

  // A preview asks nothing; stdin is sent exactly as read.
  piped.args = {"dns", "zone", "import", z, "-o", "json"};
  r = vesk(piped);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(sent("POST", kZones + "/" + z + "/import"),
            Value(Object{{"dry_run", true}, {"on_conflict", "skip"}, {"zonefile", "www A 192.0.2.1\n"}}));
}

// Zones from create to delete; lists unwrap under every format.
TEST_F(Dns, ZoneLifecycle) {
  auto r = vesk({"dns", "zone", "create", "Example.COM", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string z = Json(r.out).getString("id");
  EXPECT_EQ(Json(r.out).getString("name"), "example.com.");
  // The name is sent as typed. The lower case and the final dot in the answer are therefore the
  // platform's doing, not the command's.
  EXPECT_EQ(sent("POST", kZones), Value(Object{{"name", "Example.COM"}}));

  r = vesk({"dns", "zone", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The output is a bare array, so scripts can index it without a wrapper object. The new zone is
  // its first entry.
  ASSERT_TRUE(Json(r.out).isArray());
  EXPECT_EQ(Json(r.out).asArray()[0].getString("id"), z);
  r = vesk({"dns", "zone", "list", "-o", "table"});
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"ID", "NAME", "STATUS", "TTL", "SERIAL"}));

  // The query picks three fields in a fixed order. The zone was created without --ttl, so 3600 is
  // the value the platform gave it.
  r = vesk({"dns", "zone", "show", z, "-o", "json", "--query", "[name, status, ttl]"});
  EXPECT_EQ(Json(r.out), Value(Array{"example.com.", "ACTIVE", 3600}));

  // Two more zones, one for each format, show that the delete line reads the same in both. Putting
  // the format in the name keeps the zones apart. No --yes is passed, so deleting a zone, unlike a
  // database, asks nothing.
  for (const std::string fmt : {"json", "table"}) {
    const std::string id = zone("z-" + fmt + ".example");
    r = vesk({"dns", "zone", "delete", id, "-o", fmt});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "zone " + id + " deleted\n");
  }
  r = vesk({"dns", "zone", "delete", z});
  EXPECT_EQ(r.out, "zone " + z + " deleted\n");
  r = vesk({"dns", "zone", "show", z, "-o", "json"});
  EXPECT_EQ(Json(r.err), ErrorDoc("not_found", "zone " + z + " not found", 404));
}

TEST_F(Dns, ZoneRefusals) {
  // Creates example.com, which the conflict row below then collides with.
  zone();
  // Names are completed before they are compared: "example.com." clashes with the zone made as
  // "example.com", and the first message quotes the typed name with its dot added. "localhost" is
  // a single label and is refused as no zone name.
  const struct {
    std::string name;
    std::string code;
    std::string message;
  } cases[] = {
      {"api.vesk.cloud", "forbidden",
       "zone api.vesk.cloud. is inside the platform's own namespace (vesk.cloud.): the platform's API, console and "
       "identity issuer resolve there"},
      {"example.com.", "conflict", "zone example.com. already exists"},
      {"localhost", "validation_error", "localhost is not a zone name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vesk({"dns", "zone", "create", c.name, "-o", "json"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(ErrorOf(r).getString("code"), c.code);
    EXPECT_EQ(ErrorOf(r).getString("message"), c.message);
  }
}

// Short and fully qualified names reach one record; set and delete work on it.
TEST_F(Dns, RecordLifecycle) {
  const std::string z = zone();
  const std::string www = record(z, {"--name", "www", "--value", "192.0.2.1", "--value", "192.0.2.2"});
  // Upper case and the full name with its final dot lead to the same recordset as "www", so this
  // is a conflict and not a second record. The message gives the id of the one that exists.
  auto r = vesk({"dns", "record", "create", "--zone", z, "--name", "WWW.example.com.", "--value", "192.0.2.3",
                 "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Json(r.err), ErrorDoc("conflict", "recordset www.example.com. A already exists (" + www + ")", 409));
  // "@" stands for the zone's own name, and the relative mail target is completed with the zone,
  // as the list below shows: "10 mail" becomes "10 mail.example.com.".
  record(z, {"--name", "@", "--type", "MX", "--value", "10 mail"});
  EXPECT_EQ(records(z), (std::vector<std::string>{"www.example.com. A 192.0.2.1 192.0.2.2 ttl=<nil>",
                                                  "example.com. MX 10 mail.example.com. ttl=<nil>"}));

  r = vesk({"dns", "record", "list", "--zone", z, "-o", "table"});
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"ID", "NAME", "TYPE", "RECORDS", "TTL", "STATUS"}));
  // The values are printed as a JSON array in one cell, so a recordset with two addresses keeps to
  // one row. The spaces are the column padding and are part of the match.
  EXPECT_NE(r.out.find("www.example.com.  A     [\"192.0.2.1\",\"192.0.2.2\"]"), std::string::npos) << r.out;

  // Only the TTL is passed. The show below proves that both addresses survive, and the sent body
  // holds ttl alone.
  r = vesk({"dns", "record", "set", www, "--zone", z, "--ttl", "120", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Member(Json(r.out), "ttl"), Value(120));

  r = vesk({"dns", "record", "show", www, "--zone", z, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("id"), www);
  EXPECT_EQ(Json(r.out).getString("name"), "www.example.com.");
  EXPECT_EQ(Member(Json(r.out), "records"), Value(Array{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(Member(Json(r.out), "ttl"), Value(120));
  EXPECT_EQ(sent("PATCH", kZones + "/" + z + "/recordsets/" + www), Value(Object{{"ttl", 120}}));

  r = vesk({"dns", "record", "delete", www, "--zone", z, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "record " + www + " deleted\n");
  // Deleting www leaves the MX at the apex, so the delete reached one recordset and no other.
  EXPECT_EQ(records(z), (std::vector<std::string>{"example.com. MX 10 mail.example.com. ttl=<nil>"}));
}

TEST_F(Dns, RecordRefusals) {
  const std::string z = zone();
  // This record is what the CNAME row collides with. It also serves the last row, where a real
  // record id under an unknown zone is answered with an error about the zone.
  const std::string www = record(z, {"--name", "www", "--value", "192.0.2.1"});
  expectRefusals({
      {{"dns", "record", "create", "--zone", "nope", "--name", "a", "--value", "192.0.2.1"}, "not_found",
       "zone nope not found"},
      {{"dns", "record", "create", "--zone", z, "--name", "www.other.org.", "--value", "192.0.2.1"},
       "validation_error", "name www.other.org. is not in zone example.com."},
      {{"dns", "record", "create", "--zone", z, "--name", "a", "--value", "300.1.2.3"}, "validation_error",
       "300.1.2.3 is not an IPv4 address"},
      {{"dns", "record", "create", "--zone", z, "--name", "a", "--type", "SSHFP", "--value", "1 1 abc"},
       "validation_error", "type SSHFP is not supported (A, AAAA, CNAME, MX, TXT, SRV, NS, CAA)"},
      {{"dns", "record", "create", "--zone", z, "--name", "www", "--type", "CNAME", "--value", "web.example.net."},
       "conflict", "a CNAME cannot coexist with other records at www.example.com. (A " + www + ")"},
      {{"dns", "record", "set", "nope", "--zone", z, "--ttl", "5"}, "not_found",
       "recordset nope not found in zone " + z},
      {{"dns", "record", "show", "nope", "--zone", z}, "not_found", "recordset nope not found in zone " + z},
      {{"dns", "record", "show", www, "--zone", "nope"}, "not_found", "zone nope not found"},
  });
}

// A realistic zone file: the preview's plan and its unread lines; a commit refused while
// lines fail, then written; a second commit finds everything identical.
TEST_F(Dns, ImportPreviewCommitAndRerun) {
  const std::string z = zone();
  // The zone file has twelve lines, so the two appended ones are 13 and 14, the numbers the errors
  // below must give.
  const std::string bad = file("bad.zone", std::string(kZoneFile) + "broken IN A 999.1.1.1\n$INCLUDE other.zone\n");
  auto r = importRun(z, {"--file", bad});
  // A preview succeeds even when lines cannot be read: the errors are part of its answer.
  ASSERT_EQ(r.exit, 0) << r.err;
  Value plan = Json(r.out);
  // The counts are of recordsets, not lines: the two www addresses make one, so five are to be
  // created. The two ignored are the SOA and the NS of the zone itself. The two errors are the
  // appended lines, which are left out of the other counts.
  EXPECT_EQ(Member(plan, "summary"), Value(Object{{"create", 5},
                                                  {"errors", 2},
                                                  {"identical", 0},
                                                  {"ignored", 2},
                                                  {"replace", 0},
                                                  {"skip", 0}}));
  EXPECT_EQ(Member(plan, "errors"),
            Value(Array{Object{{"error", "999.1.1.1 is not an IPv4 address"}, {"line", 13}, {"text", "broken IN A 999.1.1.1"}},
                        Object{{"error", "$INCLUDE is not supported: paste the included file's records instead"},
                               {"line", 14},
                               {"text", "$INCLUDE other.zone"}}}));
  EXPECT_TRUE(records(z).empty()) << "a preview writes nothing";

  // The same file with --commit is refused as a whole. Five recordsets could have been written,
  // but one unread line is enough to stop them all.
  r = importRun(z, {"--file", bad, "--commit", "--yes"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ErrorOf(r).getString("message"),
            "the zone file has 2 line(s) that could not be read; nothing was written — preview it without "
            "committing to see them");

  const std::string good = file("good.zone", kZoneFile);
  r = importRun(z, {"--file", good, "--commit", "--yes"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Member(Json(r.out), "committed"), Value(true));
  // One recordset has one TTL: www ends at 300 from its first line, although its second line gives
  // none. The others take the file's "$TTL 1h" as 3600. "blog" gets its name from the second
  // $ORIGIN.
  EXPECT_EQ(records(z), (std::vector<std::string>{
                            "example.com. MX 10 mail.example.com. ttl=3600",
                            "www.example.com. A 192.0.2.10 192.0.2.11 ttl=300",
                            "mail.example.com. A 192.0.2.20 ttl=3600",
                            "txt.example.com. TXT \"v=spf1 include:_spf.example.net -all\" \"a second string\" ttl=3600",
                            "blog.example.com. CNAME www.example.com. ttl=3600",
                        }));

  // Committing the same file again is harmless: the five recordsets move from create to identical,
  // and nothing is replaced or skipped.
  r = importRun(z, {"--file", good, "--commit", "--yes", "--query", "summary"});
  EXPECT_EQ(Json(r.out), Value(Object{{"create", 0}, {"errors", 0}, {"identical", 5}, {"ignored", 2}, {"replace", 0}, {"skip", 0}}));
}

// --on-conflict decides what happens to a recordset the file disagrees with.
TEST_F(Dns, ImportConflictPolicy) {
  const std::string z = zone();
  // The TTL equals the one in the file, so the address is the only difference between the two.
  record(z, {"--name", "www", "--value", "192.0.2.99", "--ttl", "300"});
  const std::string zf = file("z.zone", "www 300 A 192.0.2.10\nnew A 192.0.2.30\n");
  auto r = importRun(z, {"--file", zf, "--commit", "--yes", "--query", "plan[].[name, action]"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Skipping one recordset does not hold back the others: www keeps its old address, and the new
  // name is created in the same commit.
  EXPECT_EQ(Json(r.out), Value(Array{Array{"www.example.com.", "skip"}, Array{"new.example.com.", "create"}}));
  EXPECT_EQ(records(z)[0], "www.example.com. A 192.0.2.99 ttl=300");

  r = importRun(z, {"--file", zf, "--commit", "--yes", "--on-conflict", "replace", "--query", "plan[].[name, action]"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The second action is "identical" because the first commit already created that name. The order
  // of the two commits matters here.
  EXPECT_EQ(Json(r.out), Value(Array{Array{"www.example.com.", "replace"}, Array{"new.example.com.", "identical"}}));
  EXPECT_EQ(records(z)[0], "www.example.com. A 192.0.2.10 ttl=300");
}

// The import holds a file to the rules record create holds one record to: a CNAME alone
// at its name (within the file and beside what the zone holds), one CNAME value, and an
// SOA that reads as one. Each offending line is an error, and a commit writes nothing.
TEST_F(Dns, ImportAppliesTheRulesOfRecordCreate) {
  // Two records the cases below run into: an address at api and a CNAME at docs. Their ids are
  // kept because the messages quote them.
  const std::string z = zone();
  const std::string api = record(z, {"--name", "api", "--value", "192.0.2.40"});
  const std::string docs = record(z, {"--name", "docs", "--type", "CNAME", "--value", "docs.example.net."});
  // records() leaves out the platform's own recordsets, so the SOA's id is fetched with a query.
  // The case of a CNAME at the apex needs it.
  auto r = vesk({"dns", "record", "list", "--zone", z, "-o", "json", "--query", "[?type=='SOA'].id | [0]"});
  const std::string soa = Json(r.out).asString();
  const struct {
    const char* name;
    std::string file;
    std::string error;  // the only error, on line 2
  } cases[] = {
      {"an address beside a CNAME of the file", "www CNAME web.example.net.\nwww A 192.0.2.10\n",
       "a CNAME cannot coexist with other records at www.example.com. (CNAME on line 1)"},
      {"a CNAME beside an address of the file", "www A 192.0.2.10\nwww CNAME web.example.net.\n",
       "a CNAME cannot coexist with other records at www.example.com. (A on line 1)"},
      {"a CNAME beside an address of the zone", "ok A 192.0.2.1\napi CNAME web.example.net.\n",
       "a CNAME cannot coexist with other records at api.example.com. (A " + api + ")"},
      {"an address beside a CNAME of the zone", "ok A 192.0.2.1\ndocs TXT \"x\"\n",
       "a CNAME cannot coexist with other records at docs.example.com. (CNAME " + docs + ")"},
      {"a CNAME at the apex", "ok A 192.0.2.1\n@ CNAME web.example.net.\n",
       "a CNAME cannot coexist with other records at example.com. (SOA " + soa + ")"},
      {"two CNAME values", "www CNAME a.example.net.\nwww CNAME b.example.net.\n",
       "www.example.com. holds one CNAME record, given on line 1"},
      {"an SOA of five fields", "ok A 192.0.2.1\n@ SOA ns1.old.net. hostmaster.example.com. 2024010101 7200 3600\n",
       "an SOA value is \"<primary> <contact> <serial> <refresh> <retry> <expire> <minimum>\", not ns1.old.net. "
       "hostmaster.example.com. 2024010101 7200 3600"},
      {"an SOA below the apex", "ok A 192.0.2.1\nsub SOA ns1.old.net. h.example.com. 1 7200 3600 1209600 300\n",
       "an SOA record belongs at the zone's apex example.com., not at sub.example.com."},
  };
  const std::vector<std::string> before = records(z);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zf = file("case.zone", c.file);
    r = importRun(z, {"--file", zf, "--query", "errors"});
    ASSERT_EQ(r.exit, 0) << r.err;
    // Cuts out the second line without its newline, which the error must quote. For the file with
    // an address first, the first newline is at 16 of 44 characters, so the length is 44 - 16 - 2
    // = 26, the whole of "www CNAME web.example.net.".
    const std::string second = c.file.substr(c.file.find('\n') + 1, c.file.size() - c.file.find('\n') - 2);
    EXPECT_EQ(Json(r.out), Value(Array{Object{{"error", c.error}, {"line", 2}, {"text", second}}}));
    r = importRun(z, {"--file", zf, "--commit", "--yes"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(ErrorOf(r).getString("code"), "validation_error");
    // The good first line must not be written either, so the zone has to match the copy taken
    // before the loop, in every case.
    EXPECT_EQ(records(z), before);
  }

  // A readable SOA and the apex NS are the platform's and stay out of the way.
  const std::string zf = file("apex.zone",
                              "@ SOA ns1.old.net. hostmaster.example.com. ( 1 2h 1h 2w 5m )\n@ NS ns1.old.net.\n"
                              "docs CNAME docs.example.net.\n");
  // The plan keeps the order of the file. The SOA is written in brackets with times in units and
  // still reads as seven fields, and the docs line matches the record made above, so it changes
  // nothing.
  r = importRun(z, {"--file", zf, "--query", "[summary.errors, plan[].action]"});
  EXPECT_EQ(Json(r.out), Value(Array{0, Array{"ignored", "ignored", "identical"}}));
}

// The zone files kept beside the tests are planned as BIND's own checker judges them
// (where it is installed): the same files accepted, the same refused.
TEST_F(Dns, ImportVerdictsAgreeWithBind) {
  // The checker comes with BIND and may not be installed. The test is then skipped rather than
  // passed, so the report shows that nothing was compared.
  const std::string checker = e2e::OnPath("named-checkzone");
  if (checker.empty()) GTEST_SKIP() << "named-checkzone is not installed";
  const std::string z = zone();
  for (const char* name : {"valid", "cname-beside-a", "a-then-cname", "cname-at-apex", "two-cnames",
                           "soa-five-fields", "soa-below-apex"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(VESK_ZONE_FIXTURES) + "/" + name + ".zone";
    e2e::Run check;
    // The harness that runs vesk is pointed at another program here, so the checker's exit code
    // and output are captured in the same way.
    check.program = checker;
    // Local checks only: the full ones resolve names outside the zone over the network.
    check.args = {"-q", "-i", "local", "example.com", path};
    check.stdinDevNull = true;
    const e2e::Result bind = e2e::RunVesk(check);
    // named-checkzone exits 0 for a good zone and 1 for a bad one. A higher code would mean it
    // gave no verdict, and must not be read as a refusal.
    ASSERT_LE(bind.exit, 1) << bind.err;
    auto r = importRun(z, {"--file", path, "--query", "summary.errors"});
    ASSERT_EQ(r.exit, 0) << r.err;
    // Only accepted or refused is compared; the number and wording of errors may differ. The
    // import is a preview, so one file leaves nothing in the zone for the next.
    EXPECT_EQ(Json(r.out) == Value(0), bind.exit == 0) << "the platform's errors: " << r.out;
  }
}

// Each verdict of the delegation check, and an edge domain verified through a delegated zone.
TEST_F(Dns, DelegationVerdicts) {
  const std::string z = zone();
  // The fields are the nameservers to publish, the resolver settings, and the expected status and
  // extra servers. In the mixed row "NS1.vesk-sim.test" has capitals and no final dot, yet counts
  // as the platform's own, so only ns1.old.net. is extra. The row with nothing published has to
  // stay first, because an empty list publishes nothing and would leave an earlier row's servers
  // in place.
  const struct {
    const char* name;
    Array ns;
    Object resolver;
    std::string status;
    Array extra;
  } cases[] = {
      {"nothing published", Array{}, Object{}, "absent", Array{}},
      {"another provider", Array{"ns1.old.net."}, Object{}, "elsewhere", Array{"ns1.old.net."}},
      {"one of two, mid-migration", Array{"ns1.old.net.", "NS1.vesk-sim.test"}, Object{}, "partial",
       Array{"ns1.old.net."}},
      {"both", Array{"ns1.vesk-sim.test.", "ns2.vesk-sim.test."}, Object{}, "delegated", Array{}},
      {"nameservers down", Array{"ns1.vesk-sim.test.", "ns2.vesk-sim.test."}, Object{{"nameservers_down", true}},
       "unreachable", Array{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resolver settings outlive a case, so both are switched off before the case applies its own.
    control("PUT", "/resolver", Object{{"down", false}, {"nameservers_down", false}});
    if (!c.resolver.empty()) control("PUT", "/resolver", c.resolver);
    if (!c.ns.empty()) control("PUT", "/public-dns/example.com", Object{{"NS", c.ns}});
    auto r = vesk({"dns", "zone", "delegation", z, "-o", "json"});
    // Each verdict is a successful answer, "absent" and "unreachable" included. Scripts have to
    // read the status, not the exit code.
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Member(Json(r.out), "status"), Value(c.status));
    EXPECT_EQ(Member(Json(r.out), "extra"), Value(c.extra));
  }

  // Once delegated, the platform's own zone answers the edge's challenge.
  control("PUT", "/resolver", Object{{"nameservers_down", false}});
  // Gives a server the address that the expose command below uses as its target.
  seed("servers", Object{{"addresses", Object{{"n", Array{Object{{"addr", "10.0.0.5"}}}}}}});
  auto r = vesk({"edge", "expose", "shop", "--target-ip", "10.0.0.5", "--target-port", "443", "--domain",
            "shop.example.com", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value exp = Json(r.out);
  const std::string token = Member(Member(Member(exp, "domain_records"), "verification"), "value").asString();
  // The name is relative to the zone, so it becomes _vesk-challenge.shop.example.com. The value is
  // the token from the expose answer, and verification looks for it there.
  record(z, {"--name", "_vesk-challenge.shop", "--type", "TXT", "--value", token});
  // Depends on the last row of the table, which published both platform nameservers, and on those
  // answering again.
  r = vesk({"edge", "domain", "verify", exp.getString("id"), "-o", "json", "--query", "domain_status"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out), Value("verified"));
}

// A resolver that does not answer is not the same as nameservers that are down. There the check
// gives the verdict "unreachable" with exit 0; here it cannot reach a verdict at all, so the
// command fails with exit 1 and a 503 that suggests a retry.
TEST_F(Dns, ResolverDownFailsTheDelegationCheck) {
  const std::string z = zone();
  control("PUT", "/resolver", Object{{"down", true}});
  auto r = vesk({"dns", "zone", "delegation", z, "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Json(r.err), ErrorDoc("upstream_error",
                                 "no resolver answered for the NS records of example.com.; retry shortly", 503));
}

// Ids are hard to recognise, so each suggestion puts the name after a tab. Zones are completed
// both as an argument and as the value of --zone, and records are looked up in the zone already
// given on the line.
TEST_F(Dns, CompletesZoneAndRecordIDs) {
  const std::string z = zone();
  const std::string www = record(z, {"--name", "www", "--value", "192.0.2.1"});
  auto r = vesk({"__complete", "dns", "zone", "show", ""});
  EXPECT_EQ(r.out.rfind(z + "\texample.com.\n", 0), 0u) << r.out;
  r = vesk({"__complete", "dns", "record", "list", "--zone", ""});
  EXPECT_EQ(r.out.rfind(z + "\texample.com.\n", 0), 0u) << r.out;
  for (const char* verb : {"delete", "show"}) {
    SCOPED_TRACE(verb);
    r = vesk({"__complete", "dns", "record", verb, "--zone", z, ""});
    // Searched for anywhere in the output, unlike the zones above, so other recordsets may be
    // listed before this one.
    EXPECT_NE(r.out.find(www + "\twww.example.com.\n"), std::string::npos) << r.out;
  }
}
