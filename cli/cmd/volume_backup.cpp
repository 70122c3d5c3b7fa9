// Volume backups: copies that leave the block layer for the object store and restore
// only into new volumes; list, create, delete and restore.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/volume.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the backup command family and carries out its work on the block storage service's
// backups. Options filled by parsing go to a handler, which makes the request and gives it to App
// to send and show. With --wait the handler adds a step that runs on the answer: creation waits
// for the backup, deletion for its disappearance, and a restore for the new volume rather than the
// backup. Creation takes its body, and the list its columns, from definitions shared with
// snapshots.
std::string backupPath(const std::string& id) { return memberPath(kBackupsPath, id); }

// ---- options and requests ----

struct CreateOpts {
  // The volume is the source to copy, and its flag is marked Required. An empty name is left out
  // of the request.
  std::string volume, name;
  // Off unless asked for: forcing allows the copy of an attached volume, at the price of a
  // crash-consistent result.
  bool force = false;
  bool wait = false;
};

struct DeleteOpts {
  std::string id;
  bool wait = false;
};

// The id is the backup's, while the name is meant for the volume that the restore creates.
struct RestoreOpts {
  std::string id, name;
  bool wait = false;
};

// No target volume is ever named: the restore always makes a new one.
Request restoreRequest(const RestoreOpts& o) {
  Object inner;
  // Without a name the inner object stays empty, yet the restore key is still sent: the body is
  // {"restore": {}}. With --name restored-data it is {"restore": {"name": "restored-data"}}.
  if (!o.name.empty()) inner.set("name", o.name);
  return veskclient::OpenStack("POST", backupPath(o.id) + "/restore", Object{{"restore", std::move(inner)}});
}

struct GetOpts {
  std::string id;
};

// ---- handlers ----

void listBackups(App& app) { app.osList(kBackupListPath, "backups", kCopyColumns); }

void createBackup(App& app, const CreateOpts& o) {
  // The creation answer is shown, not the state the wait saw last.
  SendOpts send{.unwrap = "backup"};
  if (o.wait) {
    // The new id is known only from the answer, so the wait has to be a step after the send. The
    // lambda takes the sending client along.
    send.then = [&app](veskclient::Client& c, const Value& answer) {
      const auto id = createdID(answer, "backup");
      // Reached only with --wait. The POST has already been answered, so a backup may exist
      // although the command fails.
      if (!id) throw failure("backup create answered without an id; cannot --wait");
      app.waitBackupAvailable(c, *id);
    };
  }
  // The second argument is the key that wraps the body and must match the unwrap key above, since
  // the service uses the same word in request and answer.
  app.send(copyRequest(kBackupsPath, "backup", o.volume, o.name, o.force), send);
}

void deleteBackup(App& app, const DeleteOpts& o) {
  // Comes before the request is handed over; a backup may be the only copy left of a volume that
  // is gone.
  app.confirm("Delete volume backup " + o.id);
  SendOpts send;
  if (o.wait) {
    // A successful DELETE only starts the removal, so the backup is polled until it can no longer
    // be found. The error_deleting status ends the wait as a failure; without it a deletion that
    // went wrong would be polled until the timeout.
    send.then = [&](veskclient::Client& c, const Value&) {
      app.waitResource(c, {.path = backupPath(o.id),
                           .key = "backup",
                           .what = "backup " + o.id,
                           .failure = {"error_deleting"},
                           .untilGone = true});
    };
  }
  app.send(veskclient::OpenStack("DELETE", backupPath(o.id)), send);
}

// The answer describes the restore, not a volume, so it is unwrapped under restore and the new
// volume is known only by its volume_id.
void restoreBackup(App& app, const RestoreOpts& o) {
  SendOpts send{.unwrap = "restore"};
  if (o.wait) {
    send.then = [&app](veskclient::Client& c, const Value& answer) {
      // An answer that names no volume leaves nothing to wait for.
      if (const auto volume = createdID(answer, "restore", "volume_id")) {
        // Waits on the volume, because that is what the user will attach; the backup was complete
        // before the restore began.
        app.waitAfter(c, "volume", *volume, "available");
      }
    };
  }
  app.send(restoreRequest(o), send);
}

void getBackup(App& app, const GetOpts& o) { app.osGet(kBackupsPath, o.id, "backup"); }

// ---- builders ----

cmdtree::Command backupListCmd(App& app) {
  return cmdtree::Command("list", "List volume backups")
      .example("  vesk volume backup list")
      .noArgs()
      .run([&app] { listBackups(app); });
}

cmdtree::Command backupCreateCmd(App& app) {
  // Flags and the argument are bound by raw pointer into the options. The run lambda's copy of the
  // shared pointer keeps them valid after the builder returns, here and in the builders below.
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create", "Back up a volume to the object store (tier 1)")
      .example("  vesk volume backup create --volume vol-1 --name pre-upgrade --wait")
      .noArgs()
      .flag(&o->volume, {.name = "volume",
                         .help = "source volume id (required)",
                         .opts = cmdtree::Required,
                         .complete = app.flagIDs(kVolumeListPath, "volumes")})
      .flag(&o->name, "name", "backup name")
      .flag(&o->force, "force", "back up an attached volume — the result is CRASH-CONSISTENT")
      .flag(&o->wait, "wait", "wait until the backup is available (exit 4 on timeout, 5 on error)")
      .run([&app, o] { createBackup(app, *o); });
}

cmdtree::Command backupDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <id>", "Delete a backup (tier 2; confirmation unless --yes)")
      .example("  vesk volume backup delete bk-1 --yes --wait")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kBackupListPath, "backups"))
      .flag(&o->wait, "wait", "wait until the backup is gone (exit 4 on timeout, 5 on error)")
      .run([&app, o] { deleteBackup(app, *o); });
}

cmdtree::Command backupRestoreCmd(App& app) {
  // No flag for a target volume is offered, in line with restoreRequest, which could not send one.
  auto o = std::make_shared<RestoreOpts>();
  return cmdtree::Command("restore <backup-id>", "Restore a backup into a NEW volume (tier 1; never in place)")
      .longHelp(
          "Restore a backup into a NEW volume.\n\n"
          "The service restores a backup into a freshly created volume, never over the source:\n"
          "the source volume, if it still exists, is untouched, and if it is gone the restored\n"
          "volume is the only copy. Attach the restored volume to an instance to use it.")
      .example("  vesk volume backup restore bk-1 --name restored-data --wait")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kBackupListPath, "backups"))
      .flag(&o->name, "name", "name for the restored volume")
      .flag(&o->wait, "wait", "wait until the restored volume is available (exit 4 on timeout, 5 on error)")
      .run([&app, o] { restoreBackup(app, *o); });
}

cmdtree::Command backupGetCmd(App& app) {
  auto o = std::make_shared<GetOpts>();
  return cmdtree::Command("get <id>", "Show one volume backup")
      .example("  vesk volume backup get 9c1e3a5b-bak\n  vesk volume backup get 9c1e3a5b-bak -o json --query status")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kBackupListPath, "backups"))
      .run([&app, o] { getBackup(app, *o); });
}

}  // namespace

// The consistency text is appended to the group's help, so the warning about forced copies is the
// same wording that the snapshot family can use. The leading literal is made a std::string first,
// as two C strings cannot be joined with a plus.
cmdtree::Command volumeBackupCmd(App& app) {
  return cmdtree::Command("backup", "Volume backups (Cinder → the platform object store, phase 58)")
      .longHelp(std::string("Backups of volumes. A backup leaves the Ceph block layer entirely for the platform's\n"
                            "object store (the S3 backup driver), which makes it the disaster-recovery copy that\n"
                            "a snapshot is not. A backup is restored only into a NEW volume, never over its source.\n\n") +
                kCopyConsistency)
      .noArgs()
      .add(backupListCmd(app))
      .add(backupGetCmd(app))
      .add(backupCreateCmd(app))
      .add(backupDeleteCmd(app))
      .add(backupRestoreCmd(app));
}

}  // namespace veskcmd
