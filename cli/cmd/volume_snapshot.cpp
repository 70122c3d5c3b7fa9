// Volume snapshots: point-in-time copies that stay in the block layer beside their
// volume; list, create and delete.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/volume.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// ---- options and requests ----

struct CreateOpts {
  // createSnapshot hands both strings on unchecked. The volume is enforced by its flag, which is
  // marked cmdtree::Required; the name carries no such mark, so leaving --name out passes an empty
  // string to copyRequest.
  std::string volume, name;
  bool force = false;
};

struct DeleteOpts {
  std::string id;
};

struct GetOpts {
  std::string id;
};

// ---- handlers ----

void listSnapshots(App& app) { app.osList(kSnapshotListPath, "snapshots", kCopyColumns); }

// The word "snapshot" goes in twice with different jobs: once to copyRequest when the request is
// built, and once as the unwrap key for the answer. Force travels as a plain bool, false unless
// --force was given.
void createSnapshot(App& app, const CreateOpts& o) {
  const Request req = copyRequest(kSnapshotsPath, "snapshot", o.volume, o.name, o.force);
  app.send(req, {.unwrap = "snapshot"});
}

// The confirmation comes before the request is built or sent, so nothing has reached the server
// while the user is still being asked.
void deleteSnapshot(App& app, const DeleteOpts& o) {
  app.confirm("Delete volume snapshot " + o.id);
  const Request req = veskclient::OpenStack("DELETE", memberPath(kSnapshotsPath, o.id));
  app.send(req);
}

// Reads through kSnapshotsPath, the same base that create and delete use; listing and id
// completion go through kSnapshotListPath instead.
void getSnapshot(App& app, const GetOpts& o) { app.osGet(kSnapshotsPath, o.id, "snapshot"); }

// ---- builders ----

cmdtree::Command snapshotListCmd(App& app) {
  // The handler keeps a reference to app, so app must outlive the returned command. That holds for
  // the other builders here too.
  return cmdtree::Command("list", "List volume snapshots")
      .example("  vesk volume snapshot list\n"
               "  vesk volume snapshot list -o json --query \"[?status=='available'].id\"")
      .noArgs()
      .run([&app] { listSnapshots(app); });
}

// The options live behind a shared_ptr because the flags are bound to raw addresses inside them.
// The copy captured by the run lambda keeps those addresses valid after this builder returns;
// capturing only app would let the block die first.
cmdtree::Command snapshotCreateCmd(App& app) {
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create", "Snapshot a volume (tier 1)")
      .example("  vesk volume snapshot create --volume vol-1 --name nightly")
      .noArgs()
      .flag(&o->volume, {.name = "volume",
                         .help = "source volume id (required)",
                         .opts = cmdtree::Required,
                         .complete = app.flagIDs(kVolumeListPath, "volumes")})
      .flag(&o->name, "name", "snapshot name")
      .flag(&o->force, "force", "snapshot an attached volume — the result is CRASH-CONSISTENT")
      .run([&app, o] { createSnapshot(app, *o); });
}

// exactArgs both demands a single argument and writes it to o->id, so deleteSnapshot gets an id
// without checking the count itself.
cmdtree::Command snapshotDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <id>", "Delete a snapshot (tier 2; confirmation unless --yes)")
      .example("  vesk volume snapshot delete snap-1 --yes")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kSnapshotListPath, "snapshots"))
      .run([&app, o] { deleteSnapshot(app, *o); });
}

cmdtree::Command snapshotGetCmd(App& app) {
  auto o = std::make_shared<GetOpts>();
  return cmdtree::Command("get <id>", "Show one volume snapshot")
      .example("  vesk volume snapshot get 1e3a5c7d-snap")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kSnapshotListPath, "snapshots"))
      .run([&app, o] { getSnapshot(app, *o); });
}

}  // namespace

// The explicit std::string around the first literal makes the + a string concatenation, which two
// bare character pointers would not allow. This parent has no run handler; the work is in its four
// subcommands.
cmdtree::Command volumeSnapshotCmd(App& app) {
  return cmdtree::Command("snapshot", "Volume snapshots (Cinder)")
      .longHelp(std::string("Snapshots of volumes. A snapshot stays in the block layer beside its volume: it is\n"
                            "a quick way back, not a disaster-recovery copy (see vesk volume backup).\n\n") +
                kCopyConsistency)
      .noArgs()
      .add(snapshotListCmd(app))
      .add(snapshotGetCmd(app))
      .add(snapshotCreateCmd(app))
      .add(snapshotDeleteCmd(app));
}

}  // namespace veskcmd
