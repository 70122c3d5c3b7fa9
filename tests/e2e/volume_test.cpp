// Volumes and their attachments through the real binary; what every kind of the family shares.
#include <string>
#include <vector>

#include "volume_fixture.hpp"

using e2e::Args;
using e2e::EndsWith;
using e2e::ErrorOf;
using e2e::Headers;
using e2e::Json;
using e2e::Member;
using veskjson::Object;
using veskjson::Value;

namespace {

// Covers volumes from the command line down to the simulator's store: the documents sent, the
// refusals made before sending, the platform's own refusals, waits and shell completion. A typical
// test seeds a volume and perhaps a server, runs vesk, then compares its output with the request
// log and the stored record. The exit code tells the outcomes apart: 1 for a platform refusal or
// an aborted command, 2 for usage, 3 for a missing confirmation, 4 for a timeout and 5 for an
// error state. Counts of logged requests include everything since the log was last cleared.
const std::string kOS = e2e::kOpenStack;

}  // namespace

class Volume : public e2e::VolumeTest {};

// Every mutation shown under --dry-run: the exact document, nothing sent, no credential needed.
TEST_F(Volume, DryRunShowsEachRequest) {
  // --wait leaves the document as it is, and flags that were not given leave no key behind. Attach
  // and detach go to the compute service under the server, the others to the volume service.
  expectDryRuns({
      {{"volume", "create", "--size-gb", "10"}, "POST", kOS + "volume/v3/volumes", Object{{"volume", Object{{"size", 10}}}}},
      {{"volume", "create", "--size-gb", "20", "--name", "data", "--image", "img-1", "--type", "ssd",
        "--availability-zone", "az1", "--wait"},
       "POST",
       kOS + "volume/v3/volumes",
       Object{{"volume", Object{{"availability_zone", "az1"}, {"imageRef", "img-1"}, {"name", "data"}, {"size", 20},
                                {"volume_type", "ssd"}}}}},
      {{"volume", "create", "--size-gb", "10", "--snapshot", "snap-1"},
       "POST",
       kOS + "volume/v3/volumes",
       Object{{"volume", Object{{"size", 10}, {"snapshot_id", "snap-1"}}}}},
      {{"volume", "attach", "vol-1", "--server", "srv-1"},
       "POST",
       kOS + "compute/v2.1/servers/srv-1/os-volume_attachments",
       Object{{"volumeAttachment", Object{{"volumeId", "vol-1"}}}}},
      {{"volume", "detach", "vol-1", "--server", "srv-1", "--yes"},
       "DELETE",
       kOS + "compute/v2.1/servers/srv-1/os-volume_attachments/vol-1",
       Value()},
      {{"volume", "delete", "vol-1", "--yes", "--wait"}, "DELETE", kOS + "volume/v3/volumes/vol-1", Value()},
  });
}

// Refusals the command line makes itself: exit 2, one plain line, nothing sent.
TEST_F(Volume, UsageErrorsSendNothing) {
  // --image and --snapshot each name a source for the new volume, so the two together are refused
  // before anything is sent.
  expectUsageErrors({
      {{"volume", "create", "--name", "x"}, "error: required flag(s) \"size-gb\" not set\n"},
      {{"volume", "create", "--size-gb", "1", "--image", "i", "--snapshot", "s"},
       "error: if any flags in the group [image snapshot] are set none of the others can be; [image snapshot] were all "
       "set\n"},
      {{"volume", "create", "extra", "--size-gb", "1"}, "error: accepts 0 arg(s), received 1\n"},
      {{"volume", "attach", "vol-1"}, "error: required flag(s) \"server\" not set\n"},
      {{"volume", "detach", "vol-1", "--yes"}, "error: required flag(s) \"server\" not set\n"},
      {{"volume", "extend", "vol-1"}, "error: required flag(s) \"size-gb\" not set\n"},
      {{"volume", "delete"}, "error: accepts 1 arg(s), received 0\n"},
  });
}

// Detach is tier 1 yet confirms; every delete confirms. Without a terminal and
// without --yes: exit 3 naming the subject, before any request or dry run.
TEST_F(Volume, ConfirmationWithoutTerminalExits3) {
  // Both commands lack --yes. The detach prompt names the server as well as the volume.
  expectApprovals({
      {{"volume", "detach", "vol-1", "--server", "srv-1"}, "Detach volume vol-1 from srv-1"},
      {{"volume", "delete", "vol-1"}, "Delete volume vol-1"},
  });
}

TEST_F(Volume, DetachAnsweredAtTheTerminal) {
  const std::string vol = seedVolume();
  const std::string srv = seedServer();
  ASSERT_EQ(vesk({"volume", "attach", vol, "--server", srv}).exit, 0);

  e2e::Run no;
  no.args = {"volume", "detach", vol, "--server", srv};
  // Makes vesk see a terminal on standard input, so it asks and reads the answer instead of ending
  // with exit 3 as in the test above.
  no.stdinTerminal = true;
  no.input = "n\n";
  auto r = vesk(no);
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("Detach volume " + vol + " from " + srv + " — continue? [y/N]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("aborted by user"), std::string::npos) << r.err;
  // The refusal must come before the write: the volume is still attached, which the second run
  // below relies on.
  EXPECT_TRUE(requests("DELETE").empty());

  // A copy with only the answer changed, so the different outcome can come from nothing else.
  e2e::Run yes = no;
  yes.input = "y\n";
  r = vesk(yes);
  EXPECT_EQ(r.exit, 0) << r.err;
  only("DELETE", kOS + "compute/v2.1/servers/" + srv + "/os-volume_attachments/" + vol);
  EXPECT_EQ(stored("volumes", vol).getString("status"), "available");
}

// The whole life of a volume: create and wait, list, attach, grow, detach, delete and wait.
TEST_F(Volume, LifecycleAgainstThePlatform) {
  auto r = vesk({"volume", "create", "--name", "data", "--size-gb", "10", "--wait", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value created = Json(r.out);
  const std::string vol = created.getString("id");
  // Fatal, because the id is built into the paths below, and an empty one would make them point at
  // the collection.
  ASSERT_FALSE(vol.empty());
  // The creation answer is shown, not the later state the wait saw.
  EXPECT_EQ(created.getString("status"), "creating");
  EXPECT_EQ(created.getString("name"), "data");
  EXPECT_EQ(sent("POST", kOS + "volume/v3/volumes"),
            Value(Object{{"volume", Object{{"name", "data"}, {"size", 10}}}}));
  // The simulator has the volume available at the wait's first look, so there is a single read.
  // CreateWaitPollsUntilAvailable covers a volume that takes longer.
  EXPECT_EQ(requests("GET", kOS + "volume/v3/volumes/" + vol).size(), 1u);

  r = vesk({"volume", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Headers(r.out), (std::vector<std::string>{"ID", "NAME", "SIZE", "STATUS"}));
  EXPECT_NE(r.out.find(vol + "  data  10    available"), std::string::npos) << r.out;
  // One request with a page size of 500 fetches the whole list.
  EXPECT_EQ(only("GET", kOS + "volume/v3/volumes/detail").getString("query"), "limit=500");

  const std::string srv = seedServer();
  r = vesk({"volume", "attach", vol, "--server", srv, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The attachment's own id is the volume's id, which is why detach can build its path from the
  // volume argument.
  EXPECT_EQ(Json(r.out),
            Value(Object{{"device", "/dev/vdb"}, {"id", vol}, {"serverId", srv}, {"volumeId", vol}}));
  EXPECT_EQ(stored("volumes", vol).getString("status"), "in-use");

  // Growing works while the volume is attached. The command prints an empty object, so the new
  // size has to be checked in the store.
  r = vesk({"volume", "extend", vol, "--size-gb", "20", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(sent("POST", kOS + "volume/v3/volumes/" + vol + "/action"),
            Value(Object{{"os-extend", Object{{"new_size", 20}}}}));
  EXPECT_EQ(Member(stored("volumes", vol), "size"), Value(20));

  r = vesk({"volume", "detach", vol, "--server", srv, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(stored("volumes", vol).getString("status"), "available");

  // Removes the reads made by the create wait and by extend, which use the same path. The count
  // after the delete then covers its wait alone.
  control("DELETE", "/requests");
  r = vesk({"volume", "delete", vol, "--yes", "--wait", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  only("DELETE", kOS + "volume/v3/volumes/" + vol);
  // The wait ended on the read that no longer found the volume.
  auto reads = requests("GET", kOS + "volume/v3/volumes/" + vol);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(Member(reads.back(), "status"), Value(404));
  EXPECT_EQ(vesk({"volume", "list", "-o", "json"}).out, "[]\n");
}

TEST_F(Volume, CreateWaitPollsUntilAvailable) {
  // A few of vesk's scaled 2-second intervals.
  settle(60);
  // The delay set above keeps the new volume in creating beyond the first read, so the wait has to
  // come back for it.
  auto r = vesk({"volume", "create", "--size-gb", "1", "--wait", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value created = Json(r.out);
  EXPECT_EQ(created.getString("status"), "creating");  // the create answer, not the last read
  const std::string vol = created.getString("id");
  auto reads = requests("GET", kOS + "volume/v3/volumes/" + vol);
  // A lower bound and not an exact count, because the number of polls depends on how the delay and
  // the intervals fall.
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(stored("volumes", vol).getString("status"), "available");
}

TEST_F(Volume, CreateFromAnImage) {
  // The image id is asked for and not written into the test, so it stays valid when the
  // simulator's images change.
  auto r = vesk({"image", "list", "-o", "json", "--query", "[0].id"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // A query that finds nothing does not give a string. The empty fallback lets the check below
  // fail with the output shown.
  const std::string image = Json(r.out).isString() ? Json(r.out).asString() : "";
  ASSERT_FALSE(image.empty()) << r.out;
  r = vesk({"volume", "create", "--size-gb", "10", "--image", image, "--wait", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The platform gives this member as the string "true", not as a boolean.
  EXPECT_EQ(Json(r.out).getString("bootable"), "true");
  EXPECT_EQ(sent("POST", kOS + "volume/v3/volumes"), Value(Object{{"volume", Object{{"imageRef", image}, {"size", 10}}}}));

  r = vesk({"volume", "create", "--size-gb", "10", "--image", "no-such-image", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  // The whole error object is compared, so the platform's code, words and status must all arrive
  // unchanged.
  EXPECT_EQ(ErrorOf(r), Value(Object{{"code", "bad_request"},
                                     {"message", "Invalid image identifier or unable to access requested image."},
                                     {"status", 400}}));
}

// Growing reads the size first: not larger is refused here with the real number,
// under --dry-run too, and nothing is written.
TEST_F(Volume, ExtendRefusesWhatDoesNotGrow) {
  const std::string vol = seedVolume(10);
  const std::string refusal = "volume " + vol + " is already 10 GiB — Cinder cannot shrink a volume; --size-gb must be greater than 10";
  // Equal, smaller, and smaller under --dry-run: a volume of 10 GiB grows neither to 10 nor to 5,
  // and the dry run has to say so as well.
  const struct {
    std::vector<std::string> extra;
  } refused[] = {{{"--size-gb", "10"}}, {{"--size-gb", "5"}}, {{"--size-gb", "5", "--dry-run"}}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.extra[1]);
    auto r = vesk(Args({{"volume", "extend", vol, "-o", "json"}, c.extra}));
    EXPECT_EQ(r.exit, 2);
    // Exit 2 as for a usage error, but reported as a JSON envelope, because the refusal depends on
    // a size read from the platform. Status 0 marks it as the client's own.
    EXPECT_EQ(Json(r.err), Value(Object{{"error", Object{{"code", "usage"}, {"message", refusal}, {"status", 0}}}}));
    EXPECT_EQ(r.out, "");
  }
  // One read for each refused run, the dry run included: the refusal quotes the real size and
  // cannot be made without it.
  EXPECT_EQ(requests("GET", kOS + "volume/v3/volumes/" + vol).size(), 3u);
  EXPECT_TRUE(requests("POST").empty());

  // 11 is the smallest size that passes for a volume of 10.
  auto r = vesk({"volume", "extend", vol, "--size-gb", "11", "--dry-run", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Member(Json(r.out), "body"), Value(Object{{"os-extend", Object{{"new_size", 11}}}}));
  // The three reads of the refused runs plus one for this dry run, which also has to learn the
  // current size first.
  EXPECT_EQ(requests("GET", kOS + "volume/v3/volumes/" + vol).size(), 4u);
  EXPECT_TRUE(requests("POST").empty());
  EXPECT_EQ(Member(stored("volumes", vol), "size"), Value(10));
}

TEST_F(Volume, ExtendOfAVolumeWithoutASizeTreatsItAsZero) {
  // "size" is a string here and not a number, so the volume counts as 0 GiB.
  fault(Object{{"method", "GET"}, {"path", kOS + "volume/v3/volumes/odd"}, {"status", 200},
               {"json", Object{{"volume", Object{{"id", "odd"}, {"size", "big"}}}}}});
  auto r = vesk({"volume", "extend", "odd", "--size-gb", "0", "-o", "json"});
  // Even 0 is refused: the new size must be greater than the current one, and 0 is not greater
  // than 0.
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(ErrorOf(r).getString("message"),
            "volume odd is already 0 GiB — Cinder cannot shrink a volume; --size-gb must be greater than 0");
}

// What the platform refuses reaches the user with its code and words (exit 1).
TEST_F(Volume, PlatformRefusals) {
  // The free volume and the attached one stay as they are through the whole table, since every
  // case is refused. That lets the cases share them, and the detach after the loop still finds its
  // attachment.
  const std::string vol = seedVolume(10);
  const std::string busy = seedVolume(10);
  const std::string srv = seedServer();
  ASSERT_EQ(vesk({"volume", "attach", busy, "--server", srv}).exit, 0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    // The tier of the key that the command runs with. The last two cases use one below what the
    // command needs; the others have enough, so their refusal comes from the state of the
    // resources.
    int tier;
    const char* code;
    double status;
    // A fragment of the platform's message, enough to tell the refusals with the same code apart.
    std::string message;
  } cases[] = {
      {"delete in-use", {"volume", "delete", busy, "--yes"}, 2, "conflict", 409, "must not be migrating, attached"},
      {"attach twice", {"volume", "attach", busy, "--server", srv}, 1, "conflict", 409, "is already attached"},
      {"attach to no server", {"volume", "attach", vol, "--server", "nope"}, 1, "not_found", 404, "server nope not found"},
      {"attach no volume", {"volume", "attach", "nope", "--server", srv}, 1, "not_found", 404, "volume nope not found"},
      {"detach unattached", {"volume", "detach", vol, "--server", srv, "--yes"}, 1, "not_found", 404,
       "volume " + vol + " is not attached to server " + srv},
      {"extend unknown", {"volume", "extend", "nope", "--size-gb", "20"}, 1, "not_found", 404, "volume nope not found"},
      {"snapshot attached", {"volume", "snapshot", "create", "--volume", busy}, 1, "conflict", 409,
       "current status is: in-use"},
      {"backup attached", {"volume", "backup", "create", "--volume", busy}, 1, "conflict", 409,
       "current status is: in-use"},
      {"backup unknown volume", {"volume", "backup", "create", "--volume", "nope", "--wait"}, 1, "not_found", 404,
       "volume nope not found"},
      {"restore unknown", {"volume", "backup", "restore", "nope", "--wait"}, 1, "not_found", 404, "backup nope not found"},
      {"delete at tier 1", {"volume", "delete", vol, "--yes"}, 1, "forbidden", 403, "tier"},
      {"create at tier 0", {"volume", "create", "--size-gb", "1"}, 0, "forbidden", 403, "tier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vesk(Args({c.args, {"-o", "json"}}), c.tier);
    EXPECT_EQ(r.exit, 1);
    const Value err = ErrorOf(r);
    EXPECT_EQ(err.getString("code"), c.code);
    EXPECT_EQ(Member(err, "status"), Value(c.status));
    // Searched for anywhere in the message, since the platform's full sentence may say more around
    // it.
    EXPECT_NE(err.getString("message").find(c.message), std::string::npos)
        << err.getString("message");
    EXPECT_EQ(r.out, "");
  }
  // Detaching is tier 1 at the platform as in the help.
  EXPECT_EQ(vesk({"volume", "detach", busy, "--server", srv, "--yes"}, 1).exit, 0);
}

TEST_F(Volume, DeletingTheServerFreesItsVolumes) {
  const std::string vol = seedVolume();
  const std::string srv = seedServer();
  ASSERT_EQ(vesk({"volume", "attach", vol, "--server", srv}).exit, 0);
  // Deletes the server in the simulator's store and not through vesk, so no detach was ever
  // requested.
  control("DELETE", "/resources/servers/" + srv);
  auto r = vesk({"volume", "list", "-o", "json", "--query", "[0].[status, length(attachments)]"});
  // Both halves matter: the status must be back to available and the attachment gone from the
  // volume's list.
  EXPECT_EQ(r.out, "[\n  \"available\",\n  0\n]\n");
}

// Waits after create and delete end with 5 on an error state, 1 when there is nothing to wait on.
TEST_F(Volume, VolumeWaitsEndingInFailure) {
  // Larger than the storage pool: accepted, then failed by the scheduler.
  auto r = vesk({"volume", "create", "--size-gb", "20000", "--wait", "-o", "json"});
  // The create request itself was accepted. The failure shows only when the wait reads the status.
  EXPECT_EQ(r.exit, 5);
  const Value err = ErrorOf(r);
  const std::string msg = err.getString("message");
  EXPECT_EQ(err.getString("code"), "error_state");
  // rfind with position 0 tests for a prefix. The id between this beginning and the ending checked
  // below is not known, because nothing was printed to standard output.
  EXPECT_EQ(msg.rfind("volume ", 0), 0u) << msg;
  EXPECT_TRUE(EndsWith(msg, " went to error; no amount of waiting will change that")) << msg;
  EXPECT_EQ(r.out, "");

  const std::string vol = seedVolume();
  // Only the reads are replaced; the DELETE still goes to the simulator. Without times 0 a later
  // read could find the volume gone and the wait would succeed.
  fault(Object{{"method", "GET"}, {"path", kOS + "volume/v3/volumes/" + vol}, {"status", 200}, {"times", 0},
               {"json", Object{{"volume", Object{{"id", vol}, {"status", "error_deleting"}}}}}});
  r = vesk({"volume", "delete", vol, "--yes", "--wait", "-o", "json"});
  EXPECT_EQ(r.exit, 5);
  EXPECT_EQ(ErrorOf(r).getString("message"),
            "volume " + vol + " went to error_deleting; no amount of waiting will change that");

  fault(Object{{"method", "POST"}, {"path", kOS + "volume/v3/volumes"}, {"status", 202},
               {"json", Object{{"volume", Object{{"name", "ghost"}}}}}});
  // The faulted answer has a name but no id. Without --wait that would not matter, but the wait
  // has nothing to read.
  r = vesk({"volume", "create", "--size-gb", "1", "--wait", "-o", "json"});
  // Exit 1 and not 5: no error state was seen, and the volume may well exist.
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(Json(r.err), Value(Object{{"error", Object{{"code", "error"},
                                                       {"message", "create answered without a volume id; cannot --wait"},
                                                       {"status", 0}}}}));
}

// A volume wait that runs out of time: the stand-alone wait, and the five-minute limit
// of create --wait (its 150 reads at a 2-second interval run at a time scale that
// makes them take a fraction of a second).
TEST_F(Volume, WaitOnAVolumeStillCreatingTimesOut) {
  settle(60000);
  auto r = vesk({"volume", "create", "--size-gb", "1", "-o", "json", "--query", "id"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string vol = Json(r.out).asString();
  // A limit of zero still allows one read, which is where the "creating" in the message comes
  // from.
  r = vesk({"wait", "volume", vol, "--for", "available", "--timeout", "0s", "-o", "json"});
  EXPECT_EQ(r.exit, 4);
  EXPECT_EQ(ErrorOf(r).getString("message"), "volume " + vol + " was still creating after 0s");

  // The create and the wait above would otherwise be counted among the POST and the reads checked
  // below.
  control("DELETE", "/requests");
  // 150 intervals of 2 seconds make 300 seconds, the 5m0s of the message. Scaled by 10000 they
  // come to about 0.03 seconds of sleeping.
  r = vesk({"volume", "create", "--size-gb", "1", "--wait", "-o", "json"}, 2, {{"VESK_TEST_TIME_SCALE", "10000"}});
  // Running out of time has its own exit code, 4. The created volume is not printed, so a caller
  // learns its id from the error message.
  EXPECT_EQ(r.exit, 4);
  EXPECT_EQ(r.out, "");
  const auto posts = requests("POST", kOS + "volume/v3/volumes");
  // A timeout must not lead to a second create.
  ASSERT_EQ(posts.size(), 1u);
  const auto reads = requests("GET", kOS + "volume/v3/volumes/");
  ASSERT_EQ(reads.size(), 151u);  // at once, then after each of the 150 intervals
  // Standard output is empty, so the new id is cut from the path of the first read: what follows
  // the collection's prefix.
  const std::string made = reads[0].getString("path").substr((kOS + "volume/v3/volumes/").size());
  EXPECT_EQ(ErrorOf(r).getString("message"), "volume " + made + " was still creating after 5m0s");
}

// Ids offered to the shell come from the matching list, with names as descriptions.
// Each kind shows one of its own, unwrapped, and the service's refusal of an unknown id
// reaches the user as it stands.
TEST_F(Volume, GetShowsOneOfEachKind) {
  const std::string vol = seedVolume();
  const std::string snap = seed("snapshots", Object{{"name", "nightly"}, {"volume_id", vol}});
  const std::string bk = seed("backups", Object{{"name", "pre-upgrade"}, {"volume_id", vol}});
  const struct {
    // The words before "get", so a single loop covers all three kinds.
    std::vector<std::string> group;
    std::string id, name;
  } cases[] = {{{"volume"}, vol, "data"}, {{"volume", "snapshot"}, snap, "nightly"}, {{"volume", "backup"}, bk, "pre-upgrade"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vesk(Args({c.group, {"get", c.id, "-o", "json"}}));
    ASSERT_EQ(r.exit, 0) << r.err;
    // Found at the top level of the output: the wrapper that the service puts around each kind has
    // been taken off.
    EXPECT_EQ(Json(r.out).getString("id"), c.id);
    EXPECT_EQ(Json(r.out).getString("name"), c.name);
  }
  // The words are the service's own. It says "snapshot" and "backup", where the confirmations of
  // vesk say "volume snapshot" and "volume backup".
  expectRefusals({
      {{"volume", "get", "no-such"}, "not_found", "volume no-such not found"},
      {{"volume", "snapshot", "get", "no-such"}, "not_found", "snapshot no-such not found"},
      {{"volume", "backup", "get", "no-such"}, "not_found", "backup no-such not found"},
  });
}

TEST_F(Volume, CompletesIDsFromTheirLists) {
  const std::string vol = seedVolume();
  const std::string snap = seed("snapshots", Object{{"name", "nightly"}, {"volume_id", vol}});
  const std::string bk = seed("backups", Object{{"name", "pre-upgrade"}, {"volume_id", vol}});
  const std::string srv = seedServer();
  // The last word of each case is the one being completed, left empty so that every id qualifies.
  // Detach offers the volume although nothing is attached here, and --server after attach offers
  // servers instead of volumes.
  const struct {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"volume", "extend", ""}, vol + "\tdata\n"},
      {{"volume", "get", ""}, vol + "\tdata\n"},
      {{"volume", "snapshot", "get", ""}, snap + "\tnightly\n"},
      {{"volume", "backup", "get", ""}, bk + "\tpre-upgrade\n"},
      {{"volume", "detach", ""}, vol + "\tdata\n"},
      {{"volume", "attach", vol, "--server", ""}, srv + "\tweb\n"},
      {{"volume", "snapshot", "delete", ""}, snap + "\tnightly\n"},
      {{"volume", "backup", "restore", ""}, bk + "\tpre-upgrade\n"},
      {{"volume", "backup", "create", "--volume", ""}, vol + "\tdata\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // __complete is the command a shell calls for its candidates, with the words typed so far
    // after it.
    auto r = vesk(Args({{"__complete"}, c.words}));
    EXPECT_EQ(r.exit, 0) << r.err;
    // Only the beginning is compared, because a directive line for the shell follows the
    // candidates. Since the wanted line must come first, no other candidate may be listed before
    // it.
    EXPECT_EQ(r.out.rfind(c.want, 0), 0u) << r.out;
  }
}
