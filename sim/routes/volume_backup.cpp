// Volume backups under the OpenStack proxy: taken of a volume (busy meanwhile),
// restored into a new volume or over a free one.
#include "sim/routes/volume.hpp"

namespace vesksim {

namespace {

// Answers the two backup actions that need more than stored data: taking a backup of a volume and
// restoring one. RegisterVolumeBackup declares the backup kind, with makeBackup as its body
// builder, and routes both POST requests here. Each handler checks the request first, and a helper
// that refuses has already answered, so the handler just returns. After that it hands SettleLater
// a busy status and the status to follow, and answers 202 without waiting. Volume and backup
// statuses are the shared state, and they decide what the next request may do.
const ResourceKind& backupKind(const Call& c) { return *c.router.kind(coll::kBackups); }

void createBackup(Call& c) {
  Resource* vol = nullptr;
  Resource* backup = CreateCopy(c, backupKind(c), &vol);
  if (!backup) return;
  // The volume is busy while its data streams out, then back where it was.
  const std::string was = StateOf(*vol);
  // The earlier state must be read before this call puts "backing-up" in its place. A forced copy
  // of an attached volume thus returns to its attached state and not to "available".
  SettleLater(c.world, *vol, {{"status", "backing-up"}}, {{"status", was}});
  c.json(202, Object{{"backup", backup->body}});
}

void restoreBackup(Call& c) {
  auto req = CinderBody(c, "restore");
  if (!req) return;
  const ResourceKind& backups = backupKind(c);
  Resource* backup = FindOwned(c, backups, c.param("id"));
  if (!backup) return;
  // A backup already being restored has the status "restoring", so a second restore is refused
  // here until the first has settled.
  if (!RequireState(c, *backup, {"available"}, "Invalid backup: Backup status must be available, currently '{state}'.")) {
    return;
  }
  const double size = NumberOr(backup->body, "size", 1);
  const ResourceKind& volumes = *c.router.kind(coll::kVolumes);
  Resource* target = nullptr;
  // An explicit null counts as absent, so both lead to a new volume in the else branch.
  if (const Value* given = req->find("volume_id"); given && !given->isNull()) {
    // Restoring over an existing volume is the service's other form; it needs a free
    // volume at least as large as the backup.
    if (!given->isString()) {
      c.detail(400, "Invalid input for field/attribute volume_id. Value: " + veskjson::Write(*given) +
                        ". It is not of type 'string'");
      return;
    }
    target = FindVolume(c, given->asString());
    if (!target) return;
    if (!RequireState(c, *target, {"available"},
                      "Invalid volume: Volume {id} to be restored to must be available, currently '{state}'.")) {
      return;
    }
    // Equal sizes pass: a 10 GiB backup fits a 10 GiB volume but not an 8 GiB one. A volume
    // without a size counts as 0 and is refused, since a backup without one counts as 1.
    if (NumberOr(target->body, "size", 0) < size) {
      c.detail(400, "Invalid volume: volume size " + Gib(NumberOr(target->body, "size", 0)) +
                        " is smaller than backup's size " + Gib(size) + ".");
      return;
    }
    // An absent, empty or non-text name leaves the existing volume's name as it is.
    if (const Value* name = req->find("name"); name && name->isString() && !name->asString().empty()) {
      target->body.set("name", *name);
    }
    SettleLater(c.world, *target, {{"status", "restoring-backup"}}, {{"status", "available"}});
  } else {
    Object seed{{"name", TextOr(*req, "name", "restore_backup_" + backup->id)}, {"size", size}};
    // The sequence number is one past the present count, so with three volumes stored the maker is
    // given 4.
    Object made = volumes.make(&c, "", seed, c.world.collection(volumes.collection).size() + 1, c.wall);
    target = &CreateSettling(c.world, volumes, c.caller.projectID, std::move(made));
    // Set after the volume is created, so that it replaces the status creation gave it.
    target->body.set("status", "restoring-backup");
  }
  SettleLater(c.world, *backup, {{"status", "restoring"}}, {{"status", "available"}});
  c.json(202, Object{{"restore", Object{{"backup_id", backup->id},
                                        {"volume_id", target->id},
                                        {"volume_name", target->body.find("name") ? *target->body.find("name") : Value()}}}});
}

// Only a JSON true makes the backup incremental; the text "true" or a number gives false. A
// nameless request with sequence number 3 becomes "sim-backup-3".
Object makeBackup(const Call*, const std::string&, const Object& req, std::size_t seq, Wall at) {
  const std::string now = RFC3339(at);
  return Object{
      {"name", TextOr(req, "name", "sim-backup-" + std::to_string(seq))},
      {"volume_id", TextOr(req, "volume_id", "")},
      {"size", NumberOr(req, "size", 10)},
      {"is_incremental", req.find("incremental") && req.find("incremental")->isBool() &&
                             req.find("incremental")->asBool()},
      {"has_dependent_backups", false},
      {"container", "volumebackups"},
      {"availability_zone", "nova"},
      {"object_count", 0},
      {"snapshot_id", Value()},
      {"fail_reason", Value()},
      {"description", Nullable(req, "description")},
      {"created_at", now},
      {"updated_at", now},
      {"data_timestamp", now},
  };
}

}  // namespace

// The handlers dereference the kind they look up without a null test, so it must be registered
// before a request arrives.
void RegisterVolumeBackup(Router& r) {
  RegisterOpenStackKind(r, "volume/v3/backups",
                        {.singular = "backup",
                         .plural = "backups",
                         .buildState = "creating",
                         .readyState = "available",
                         .deletingState = "deleting",
                         .brief = {"id", "name"},
                         .make = makeBackup},
                        {.detail = true,
                         .remove = true,
                         .deleteStatus = 202,
                         .deletableIn = {"available", "error"},
                         .deleteRefusal = "Invalid backup: Backup status must be available or error, currently '{state}'."});
  r.openstack("POST", "volume/v3/backups", createBackup);
  r.openstack("POST", "volume/v3/backups/{id}/restore", restoreBackup);
}

}  // namespace vesksim
