// Volume snapshots through the real binary: making them, volumes made from them, deletes.
#include <string>
#include <vector>

#include "volume_fixture.hpp"

using e2e::ErrorOf;
using e2e::Headers;
using e2e::Json;
using e2e::Member;
using veskjson::Object;
using veskjson::Value;

namespace {

// Takes a snapshot from creation through a volume made from it to its deletion, and checks the
// requests and the refusals on the way. The main test depends on its order: the source volume
// cannot go while the snapshot exists, so the same delete is tried before and after the snapshot
// is removed. An attached volume is covered separately, with --force.
const std::string kOS = e2e::kOpenStack;

}  // namespace

class VolumeSnapshot : public e2e::VolumeTest {};

TEST_F(VolumeSnapshot, DryRunShowsEachRequest) {
  // "force" and "name" enter the document only with their flags, and the delete has a null body.
  expectDryRuns({
      {{"volume", "snapshot", "create", "--volume", "vol-1"},
       "POST",
       kOS + "volume/v3/snapshots",
       Object{{"snapshot", Object{{"volume_id", "vol-1"}}}}},
      {{"volume", "snapshot", "create", "--volume", "vol-1", "--name", "nightly", "--force"},
       "POST",
       kOS + "volume/v3/snapshots",
       Object{{"snapshot", Object{{"force", true}, {"name", "nightly"}, {"volume_id", "vol-1"}}}}},
      {{"volume", "snapshot", "delete", "snap-1", "--yes"}, "DELETE", kOS + "volume/v3/snapshots/snap-1", Value()},
  });
}

TEST_F(VolumeSnapshot, RefusalsOfTheCommandLine) {
  expectUsageErrors({{{"volume", "snapshot", "create"}, "error: required flag(s) \"volume\" not set\n"}});
  // The confirmation names the snapshot, so that the user sees what is about to go.
  expectApprovals({{{"volume", "snapshot", "delete", "snap-1"}, "Delete volume snapshot snap-1"}});
}

TEST_F(VolumeSnapshot, SnapshotsAndVolumesFromThem) {
  const std::string vol = seedVolume(10);
  auto r = vesk({"volume", "snapshot", "create", "--volume", vol, "--name", "nightly", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value snap = Json(r.out);
  const std::string id = snap.getString("id");
  EXPECT_EQ(snap.getString("volume_id"), vol);
  // The size was not sent with the request: the platform took it from the seeded volume of 10 GiB.
  EXPECT_EQ(Member(snap, "size"), Value(10));
  // No "force" key at all without --force.
  EXPECT_EQ(sent("POST", kOS + "volume/v3/snapshots"),
            Value(Object{{"snapshot", Object{{"name", "nightly"}, {"volume_id", vol}}}}));

  r = vesk({"volume", "snapshot", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Headers(r.out), (std::vector<std::string>{"ID", "NAME", "VOLUME", "SIZE", "STATUS"}));
  // Under the four-character header SIZE, 10 is followed by two spaces of padding and the gap of
  // two.
  EXPECT_NE(r.out.find(id + "  nightly  " + vol + "  10    available"), std::string::npos) << r.out;

  // Smaller than the snapshot: the platform's refusal; as large: a volume made from it.
  r = vesk({"volume", "create", "--size-gb", "5", "--snapshot", id, "-o", "json"});
  // Exit 1 and not 2: vesk sends the request without comparing sizes, and the platform finds that
  // 5 is below the snapshot's 10.
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ErrorOf(r).getString("code"), "bad_request");
  EXPECT_NE(r.err.find("cannot be smaller than the snapshot size 10GB"), std::string::npos) << r.err;
  // Exactly the snapshot's size is the smallest that is accepted.
  r = vesk({"volume", "create", "--size-gb", "10", "--snapshot", id, "--wait", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("snapshot_id"), id);

  // A volume with snapshots stays until they are gone.
  r = vesk({"volume", "delete", vol, "--yes", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ErrorOf(r).getString("code"), "conflict");
  // The volume made from the snapshot above still exists and does not hold the snapshot back.
  r = vesk({"volume", "snapshot", "delete", id, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  // The result is not needed; the call itself checks that the delete was sent.
  only("DELETE", kOS + "volume/v3/snapshots/" + id);
  // The same command that met the conflict now succeeds, which shows that the snapshot was the
  // only obstacle.
  EXPECT_EQ(vesk({"volume", "delete", vol, "--yes"}).exit, 0);
}

TEST_F(VolumeSnapshot, ForcedOfAnAttachedVolume) {
  const std::string vol = seedVolume(10);
  // Puts the volume in-use, where a snapshot without --force would be refused as a conflict.
  ASSERT_EQ(vesk({"volume", "attach", vol, "--server", seedServer()}).exit, 0);
  auto r = vesk({"volume", "snapshot", "create", "--volume", vol, "--force", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(sent("POST", kOS + "volume/v3/snapshots"),
            Value(Object{{"snapshot", Object{{"force", true}, {"volume_id", vol}}}}));
}
