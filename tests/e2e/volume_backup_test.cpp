// Volume backups through the real binary: create, restore and delete, and waits that fail.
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

// Takes backups through create, list, restore and delete against the simulator, then makes the
// waits fail. The lifecycle test is one chain: the backup it creates is restored after its source
// volume is gone and deleted at the end, and the counts of logged reads show how often each wait
// looked. The failure test uses faults to hold a resource in an error status, or to leave out the
// id that a wait needs.
const std::string kOS = e2e::kOpenStack;

}  // namespace

class VolumeBackup : public e2e::VolumeTest {};

TEST_F(VolumeBackup, DryRunShowsEachRequest) {
  // --wait changes nothing in the document shown, and "force" and "name" appear only when their
  // flags are given. A restore without a name still sends its "restore" object, empty.
  expectDryRuns({
      {{"volume", "backup", "create", "--volume", "vol-1", "--wait"},
       "POST",
       kOS + "volume/v3/backups",
       Object{{"backup", Object{{"volume_id", "vol-1"}}}}},
      {{"volume", "backup", "create", "--volume", "vol-1", "--name", "pre-upgrade", "--force"},
       "POST",
       kOS + "volume/v3/backups",
       Object{{"backup", Object{{"force", true}, {"name", "pre-upgrade"}, {"volume_id", "vol-1"}}}}},
      {{"volume", "backup", "delete", "bk-1", "--yes", "--wait"}, "DELETE", kOS + "volume/v3/backups/bk-1", Value()},
      {{"volume", "backup", "restore", "bk-1", "--wait"},
       "POST",
       kOS + "volume/v3/backups/bk-1/restore",
       Object{{"restore", Object{}}}},
      {{"volume", "backup", "restore", "bk-1", "--name", "restored-data"},
       "POST",
       kOS + "volume/v3/backups/bk-1/restore",
       Object{{"restore", Object{{"name", "restored-data"}}}}},
  });
}

TEST_F(VolumeBackup, RefusalsOfTheCommandLine) {
  expectUsageErrors({
      {{"volume", "backup", "create", "--name", "x"}, "error: required flag(s) \"volume\" not set\n"},
      {{"volume", "backup", "restore"}, "error: accepts 1 arg(s), received 0\n"},
      {{"volume", "backup", "restore", "a", "b"}, "error: accepts 1 arg(s), received 2\n"},
  });
  // --wait does not stand in for --yes: the delete still has to be confirmed.
  expectApprovals({{{"volume", "backup", "delete", "bk-1", "--wait"}, "Delete volume backup bk-1"}});
}

TEST_F(VolumeBackup, ForcedOfAnAttachedVolume) {
  const std::string vol = seedVolume(10);
  // Attaching makes the volume in-use, a state in which the platform refuses a backup without
  // --force.
  ASSERT_EQ(vesk({"volume", "attach", vol, "--server", seedServer()}).exit, 0);
  auto r = vesk({"volume", "backup", "create", "--volume", vol, "--force", "--wait", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("volume_id"), vol);
}

TEST_F(VolumeBackup, BackupCreateRestoreDelete) {
  const std::string vol = seedVolume(8);
  auto r = vesk({"volume", "backup", "create", "--volume", vol, "--name", "pre-upgrade", "--wait", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value created = Json(r.out);
  const std::string bk = created.getString("id");
  // The creation answer, not what the wait saw.
  EXPECT_EQ(created.getString("status"), "creating");
  // One read is enough because the simulator has the backup available by the time the wait first
  // looks. The status "creating" above therefore comes from the create answer.
  EXPECT_EQ(requests("GET", kOS + "volume/v3/backups/" + bk).size(), 1u);
  EXPECT_EQ(stored("backups", bk).getString("status"), "available");

  r = vesk({"volume", "backup", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Headers(r.out), (std::vector<std::string>{"ID", "NAME", "VOLUME", "SIZE", "STATUS"}));
  // SIZE is four characters wide, so the single digit 8 is followed by three spaces of padding and
  // the gap of two.
  EXPECT_NE(r.out.find(bk + "  pre-upgrade  " + vol + "  8     available"), std::string::npos) << r.out;

  // The source goes; the backup restores into a new volume, waited for.
  ASSERT_EQ(vesk({"volume", "delete", vol, "--yes"}).exit, 0);
  r = vesk({"volume", "backup", "restore", bk, "--name", "restored-data", "--wait", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value restore = Json(r.out);
  // The restore answer names the new volume, and that id is what the wait follows, not the
  // backup's.
  const std::string fresh = restore.getString("volume_id");
  EXPECT_EQ(restore.getString("backup_id"), bk);
  EXPECT_EQ(restore.getString("volume_name"), "restored-data");
  EXPECT_NE(fresh, vol);
  EXPECT_EQ(sent("POST", kOS + "volume/v3/backups/" + bk + "/restore"),
            Value(Object{{"restore", Object{{"name", "restored-data"}}}}));
  // The wait after a restore reads the volume. It adds no read of the backup, which matters for
  // the count after the delete below.
  EXPECT_EQ(requests("GET", kOS + "volume/v3/volumes/" + fresh).size(), 1u);
  EXPECT_EQ(stored("volumes", fresh).getString("status"), "available");
  // No size was given on the command line, so the 8 comes from the backup.
  EXPECT_EQ(Member(stored("volumes", fresh), "size"), Value(8));

  // Without --name the body is empty inside and the platform names the volume.
  r = vesk({"volume", "backup", "restore", bk, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("volume_name"), "restore_backup_" + bk);
  // The log now holds two restores of this backup. The last entry is the one without a name.
  EXPECT_EQ(Member(requests("POST", kOS + "volume/v3/backups/" + bk + "/restore").back(), "json"),
            Value(Object{{"restore", Object{}}}));

  r = vesk({"volume", "backup", "delete", bk, "--yes", "--wait", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  auto reads = requests("GET", kOS + "volume/v3/backups/" + bk);
  // The log was never cleared: the first read belongs to the wait after the create, the second to
  // the wait after the delete. That second read answers 404, which is how a delete wait succeeds.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(Member(reads.back(), "status"), Value(404));
}

TEST_F(VolumeBackup, BackupWaitsEndingInFailure) {
  const std::string vol = seedVolume();
  const std::string backupRead = kOS + "volume/v3/backups/*";
  const std::string volumeRead = kOS + "volume/v3/volumes/*";
  // Each case pairs a command with the answer that its wait will keep reading. An empty word in
  // args marks the place where the loop puts the id of a backup it has just seeded.
  const struct {
    const char* name;
    std::vector<std::string> args;
    // Ends in a wildcard because a create or a restore makes an id that is not known when the
    // table is written.
    std::string faultPath;
    Value answer;
    // The message begins with an id that differs from run to run, so only its end is compared.
    std::string ending;  // of the message
  } cases[] = {
      {"create reaches error", {"volume", "backup", "create", "--volume", vol, "--wait"}, backupRead,
       Object{{"backup", Object{{"status", "error"}}}}, " went to error; no amount of waiting will change that"},
      {"create reaches error_restoring", {"volume", "backup", "create", "--volume", vol, "--wait"}, backupRead,
       Object{{"backup", Object{{"status", "error_restoring"}}}},
       " went to error_restoring; no amount of waiting will change that"},
      {"delete reaches error_deleting", {"volume", "backup", "delete", "", "--yes", "--wait"}, backupRead,
       Object{{"backup", Object{{"status", "error_deleting"}}}},
       " went to error_deleting; no amount of waiting will change that"},
      {"restored volume errs", {"volume", "backup", "restore", "", "--wait"}, volumeRead,
       Object{{"volume", Object{{"status", "error"}}}}, " went to error; no amount of waiting will change that"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded anew for every case, since the delete and the restore act on it. The create cases
    // carry no empty word and leave it unused.
    const std::string bk = seed("backups", Object{{"volume_id", vol}, {"size", 10}});
    std::vector<std::string> args = Args({c.args, {"-o", "json"}});
    for (auto& a : args) {
      if (a.empty()) a = bk;
    }
    // times 0 lets the fault answer every read until it is deleted, so the wait cannot slip past
    // the error status to the real one.
    const std::string id = fault(Object{{"method", "GET"}, {"path", c.faultPath}, {"status", 200}, {"times", 0},
                                        {"json", c.answer}});
    auto r = vesk(args);
    // Several cases use the same path, and a fault left in place could answer the next case's
    // reads.
    control("DELETE", "/faults/" + id);
    // Exit 5 is kept for a resource that reached an error state; the write itself was accepted.
    EXPECT_EQ(r.exit, 5);
    const Value err = ErrorOf(r);
    EXPECT_EQ(err.getString("code"), "error_state");
    EXPECT_TRUE(EndsWith(err.getString("message"), c.ending)) << r.err;
    EXPECT_EQ(r.out, "");
  }

  // No id to wait on: exit 1 after the create (the backup may exist); no volume id
  // in a restore answer: nothing to wait for, success.
  fault(Object{{"method", "POST"}, {"path", kOS + "volume/v3/backups"}, {"status", 202},
               {"json", Object{{"backup", Object{{"name", "x"}}}}}});
  auto r = vesk({"volume", "backup", "create", "--volume", vol, "--wait", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  // The status is 0 because no HTTP answer was an error: the create was accepted and the client
  // itself gives up for want of an id.
  EXPECT_EQ(Json(r.err), Value(Object{{"error", Object{{"code", "error"},
                                                       {"message", "backup create answered without an id; cannot --wait"},
                                                       {"status", 0}}}}));
  fault(Object{{"method", "POST"}, {"path", kOS + "volume/v3/backups/*/restore"}, {"status", 202},
               {"json", Object{{"restore", Object{{"backup_id", "bk"}}}}}});
  // Drops the reads made by the cases above, so that the empty GET list at the end speaks for this
  // restore alone.
  control("DELETE", "/requests");
  r = vesk({"volume", "backup", "restore", "bk", "--wait", "-o", "json"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out), Value(Object{{"backup_id", "bk"}}));
  EXPECT_TRUE(requests("GET").empty());
}
