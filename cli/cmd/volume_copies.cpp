// Point-in-time copies of volumes: snapshots, which stay in the block layer, and
// backups, which leave it for the object store and restore into new volumes.
#include <chrono>

#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

using namespace std::chrono_literals;

// Builds two command groups, snapshots and backups, and carries out their requests to the block
// storage service. Creation in both groups uses one options struct and one body function, told
// apart by the wrapping key. The handlers that change something share a path: make the request,
// stop if it is a dry run, then create a client, send, and render the answer. Deletions call for
// confirmation before that. For backups, --wait comes between sending and rendering, so a failed
// wait leaves the answer unshown.
const std::string kSnapshots = "volume/v3/snapshots";
// Both collections are relative paths with no leading slash; the suffixes added below, such as
// /detail and an id, bring their own.
const std::string kBackups = "volume/v3/backups";

// The id is appended as given: snap-1 gives volume/v3/snapshots/snap-1.
std::string snapshotPath(const std::string& id) { return kSnapshots + "/" + id; }
std::string backupPath(const std::string& id) { return kBackups + "/" + id; }

// Used in the long help of both groups, because --force means the same for a snapshot and a
// backup.
const char* const kConsistency =
    "Consistency: the service refuses to copy an attached volume unless --force is given,\n"
    "and a forced copy is CRASH-CONSISTENT: the guest is not quiesced and in-flight writes\n"
    "are not flushed, so the copy is what the volume would look like after a power cut.\n"
    "For anything that must be restorable, detach the volume first, or freeze and sync\n"
    "the guest file system (fsfreeze) while the copy is taken.";

// Serves both kinds of copy. Only the backup command offers --wait, so for a snapshot that field
// stays false and is not read.
struct CopyOpts {
  std::string volume, name;
  bool force = false;
  bool wait = false;
};

// {key: {"volume_id", "name"?, "force"?}}: the snapshot and the backup body alike.
// "force" is never sent false, so the service's own default stands without --force.
Value copyBody(const std::string& key, const CopyOpts& o) {
  Object inner{{"volume_id", o.volume}};
  // An empty name is left out. For vol-1 named nightly without --force, under the key snapshot,
  // the body is {"snapshot": {"volume_id": "vol-1", "name": "nightly"}}.
  if (!o.name.empty()) inner.set("name", o.name);
  if (o.force) inner.set("force", true);
  return Object{{key, std::move(inner)}};
}

struct DeleteOpts {
  std::string id;
  bool wait = false;
};

// The id belongs to the backup and the name to the volume about to be made.
struct RestoreOpts {
  std::string id, name;
  bool wait = false;
};

// No target volume is ever named: the restore always makes a new one.
Value restoreBody(const RestoreOpts& o) {
  Object inner;
  if (!o.name.empty()) inner.set("name", o.name);
  // The outer key is sent even when no name was given, so the smallest body is {"restore": {}} and
  // not an empty object.
  return Object{{"restore", std::move(inner)}};
}

// ---- handlers ----

void createSnapshot(App& app, const CopyOpts& o) {
  const Request req = veskclient::OpenStack("POST", kSnapshots, copyBody("snapshot", o));
  // Comes before the client is made, so a dry run ends without one and nothing is sent. The other
  // handlers below keep the same order.
  if (app.dryRunRequest(req)) return;
  veskclient::Client c = app.client();
  app.render(veskout::UnwrapList(c.Send(req), "snapshot"));
}

void deleteSnapshot(App& app, const std::string& id) {
  // Precedes the dry-run test, so confirm is called on a dry run as well.
  app.confirm("Delete volume snapshot " + id);
  const Request req = veskclient::OpenStack("DELETE", snapshotPath(id));
  if (app.dryRunRequest(req)) return;
  veskclient::Client c = app.client();
  app.render(c.Send(req));
}

// With --wait the command lasts until the backup is available; otherwise it ends once the service
// has accepted the request.
void createBackup(App& app, const CopyOpts& o) {
  const Request req = veskclient::OpenStack("POST", kBackups, copyBody("backup", o));
  if (app.dryRunRequest(req)) return;
  veskclient::Client c = app.client();
  Value answer = c.Send(req);
  if (o.wait) {
    const auto id = createdID(answer, "backup");
    // The id is needed only for waiting, so an answer without one is an error only under --wait.
    // The backup has been requested by then, and the failure does not take it back.
    if (!id) throw failure("backup create answered without an id; cannot --wait");
    app.waitBackupAvailable(c, *id);
  }
  // The creation answer, not the state the wait saw last.
  app.render(veskout::UnwrapList(std::move(answer), "backup"));
}

void deleteBackup(App& app, const DeleteOpts& o) {
  app.confirm("Delete volume backup " + o.id);
  const Request req = veskclient::OpenStack("DELETE", backupPath(o.id));
  if (app.dryRunRequest(req)) return;
  veskclient::Client c = app.client();
  Value answer = c.Send(req);
  // The DELETE answer only means that removal has begun. The true asks the wait to last until the
  // backup is gone, and error_deleting makes a failed removal end it early instead of running into
  // the timeout.
  if (o.wait) app.waitResource(c, backupPath(o.id), "backup", "backup " + o.id, {}, {"error_deleting"}, true,
                                 app.waitTimeout);
  // Shows the answer to the DELETE, also after a wait: a backup that is gone has no state left to
  // show.
  app.render(answer);
}

// Starts from the backup's path, but a wait follows the new volume, whose id is read from
// volume_id in the restore answer.
void restoreBackup(App& app, const RestoreOpts& o) {
  const Request req = veskclient::OpenStack("POST", backupPath(o.id) + "/restore", restoreBody(o));
  if (app.dryRunRequest(req)) return;
  veskclient::Client c = app.client();
  Value answer = c.Send(req);
  if (o.wait) {
    // An answer that names no volume leaves nothing to wait for.
    if (const auto volume = createdID(answer, "restore", "volume_id")) app.waitAfter(c, "volume", *volume, "available");
  }
  // Unwrapping moves from the answer, so it has to come last, after the wait has read the volume
  // id from it.
  app.render(veskout::UnwrapList(std::move(answer), "restore"));
}

// ---- builders ----

cmdtree::CompletionHook volumeIDs(App& app) { return app.argIDs("volume/v3/volumes/detail", "volumes"); }
// Completes from the /detail collection, the same one the list command shows, so the ids offered
// match the rows a user sees there.
cmdtree::CompletionHook snapshotIDs(App& app) { return app.argIDs(kSnapshots + "/detail", "snapshots"); }
cmdtree::CompletionHook backupIDs(App& app) { return app.argIDs(kBackups + "/detail", "backups"); }

// One set of columns for both lists, since a snapshot and a backup name these members alike,
// volume_id for the source among them.
const std::vector<Column> kCopyColumns = {
    {"ID", "id"}, {"NAME", "name"}, {"VOLUME", "volume_id"}, {"SIZE", "size"}, {"STATUS", "status"}};

}  // namespace

cmdtree::Command snapshotCmd(App& app) {
  cmdtree::Command cmd("snapshot", "Volume snapshots (Cinder)");
  // The first literal is wrapped in std::string because kConsistency is a plain pointer, and two C
  // strings cannot be joined with a plus.
  cmd.longHelp(std::string("Snapshots of volumes. A snapshot stays in the block layer beside its volume: it is\n"
                           "a quick way back, not a disaster-recovery copy (see vesk volume backup).\n\n") +
               kConsistency);
  cmd.noArgs();

  cmd.add(cmdtree::Command("list", "List volume snapshots").noArgs().run([&app] {
    app.osList(kSnapshots + "/detail", "snapshots", kCopyColumns);
  }));

  // The flags write through raw pointers into this struct. The run lambda's copy of the shared
  // pointer keeps it alive after this function returns; the options below are held the same way.
  auto create = std::make_shared<CopyOpts>();
  cmd.add(cmdtree::Command("create", "Snapshot a volume (tier 1)")
              .example("  vesk volume snapshot create --volume vol-1 --name nightly")
              .noArgs()
              .flag(&create->volume, {.name = "volume",
                                      .help = "source volume id (required)",
                                      .opts = cmdtree::Required,
                                      .complete = volumeIDs(app)})
              .flag(&create->name, "name", "snapshot name")
              .flag(&create->force, "force", "snapshot an attached volume — the result is CRASH-CONSISTENT")
              .run([&app, create] { createSnapshot(app, *create); }));

  // A single id needs no struct, but it still has to live on the heap: the argument is stored
  // through the raw pointer when the command line is parsed, long after this function has
  // returned.
  auto delID = std::make_shared<std::string>();
  cmd.add(cmdtree::Command("delete <id>", "Delete a snapshot (tier 2; confirmation unless --yes)")
              .exactArgs(1, delID.get())
              .completeArgs(snapshotIDs(app))
              .run([&app, delID] { deleteSnapshot(app, *delID); }));
  return cmd;
}

// Has one command more than the snapshot group, restore, and its create and delete offer --wait,
// because that work goes on after the service has answered.
cmdtree::Command backupCmd(App& app) {
  cmdtree::Command cmd("backup", "Volume backups (Cinder → the platform object store, phase 58)");
  cmd.longHelp(std::string("Backups of volumes. A backup leaves the Ceph block layer entirely for the platform's\n"
                           "object store (the S3 backup driver), which makes it the disaster-recovery copy that\n"
                           "a snapshot is not. A backup is restored only into a NEW volume, never over its source.\n\n") +
               kConsistency);
  cmd.noArgs();

  cmd.add(cmdtree::Command("list", "List volume backups").noArgs().run([&app] {
    app.osList(kBackups + "/detail", "backups", kCopyColumns);
  }));

  // The same options type as for snapshots, here with the wait field bound to a flag as well.
  auto create = std::make_shared<CopyOpts>();
  cmd.add(cmdtree::Command("create", "Back up a volume to the object store (tier 1)")
              .example("  vesk volume backup create --volume vol-1 --name pre-upgrade --wait")
              .noArgs()
              .flag(&create->volume, {.name = "volume",
                                      .help = "source volume id (required)",
                                      .opts = cmdtree::Required,
                                      .complete = volumeIDs(app)})
              .flag(&create->name, "name", "backup name")
              .flag(&create->force, "force", "back up an attached volume — the result is CRASH-CONSISTENT")
              .flag(&create->wait, "wait", "wait until the backup is available (exit 4 on timeout, 5 on error)")
              .run([&app, create] { createBackup(app, *create); }));

  auto del = std::make_shared<DeleteOpts>();
  cmd.add(cmdtree::Command("delete <id>", "Delete a backup (tier 2; confirmation unless --yes)")
              .exactArgs(1, &del->id)
              .completeArgs(backupIDs(app))
              .flag(&del->wait, "wait", "wait until the backup is gone (exit 4 on timeout, 5 on error)")
              .run([&app, del] { deleteBackup(app, *del); }));

  // The argument completes from backups and not volumes, and no flag names a target, since the
  // restore always makes its own volume.
  auto restore = std::make_shared<RestoreOpts>();
  cmd.add(cmdtree::Command("restore <backup-id>", "Restore a backup into a NEW volume (tier 1; never in place)")
              .longHelp(
                  "Restore a backup into a NEW volume.\n\n"
                  "The service restores a backup into a freshly created volume, never over the source:\n"
                  "the source volume, if it still exists, is untouched, and if it is gone the restored\n"
                  "volume is the only copy. Attach the restored volume to an instance to use it.")
              .example("  vesk volume backup restore bk-1 --name restored-data --wait")
              .exactArgs(1, &restore->id)
              .completeArgs(backupIDs(app))
              .flag(&restore->name, "name", "name for the restored volume")
              .flag(&restore->wait, "wait", "wait until the restored volume is available (exit 4 on timeout, 5 on error)")
              .run([&app, restore] { restoreBackup(app, *restore); }));
  return cmd;
}

}  // namespace veskcmd
