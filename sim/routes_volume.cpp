// Block storage: volumes, snapshots and backups under the OpenStack proxy, and the
// compute service's volume attachments that join volumes to servers.
#include <cmath>

#include "collections.hpp"
#include "util.hpp"

namespace vesksim {

namespace {

// Free space of the one simulated storage pool: a volume (or a growth) beyond it
// fails in the scheduler, after the request was accepted, as on the real service.
constexpr double kPoolGiB = 10240;

// These names select both the stored collection and the registered kind, so kServers has to equal
// the collection name that the compute routes register.
const std::string kVolumes = "volumes";
const std::string kSnapshots = "snapshots";
const std::string kBackups = "backups";
const std::string kServers = "servers";

// Callers choose the fallback to suit the use: 1 where the result becomes the size of a copy, 0
// where it is the existing size in a comparison.
double number(const Object& o, std::string_view key, double fallback) {
  const Value* v = o.find(key);
  return v && v->isNumber() ? v->asNumber() : fallback;
}

// A missing status reads as an empty string, which is none of the states the handlers allow, so
// such a resource is refused with 409.
std::string statusOf(const Resource& r) { return TextOr(r.body, "status", ""); }

std::string gib(double n) { return veskjson::FormatPlainNumber(n); }

// A later change of state, due when the settle time has passed.
void later(World& w, Resource& r, Object set) { r.pending.push_back({w.settleDue(), std::move(set), false}); }

// A whole positive number of GiB, as the block storage schema wants it; otherwise
// answers 400 in the service's words and gives nullopt.
std::optional<double> sizeField(Call& c, const Value* v, const std::string& field) {
  const std::string shown = v ? veskjson::Write(*v) : "None";
  // The whole-number test comes before the range test, so 0.5 is reported as not an integer, while
  // 0 and -3 are reported as below the minimum. A value written as 10.0 passes, since only its
  // numeric value is compared.
  if (!v || !v->isNumber() || std::floor(v->asNumber()) != v->asNumber()) {
    c.detail(400, "Invalid input for field/attribute " + field + ". Value: " + shown + ". " + shown +
                      " is not of type 'integer'");
    return std::nullopt;
  }
  if (v->asNumber() < 1) {
    c.detail(400, "Invalid input for field/attribute " + field + ". Value: " + shown + ". " + shown +
                      " is less than the minimum of 1");
    return std::nullopt;
  }
  return v->asNumber();
}

// The optional boolean "force" of a copy; answers 400 for anything but a boolean.
std::optional<bool> forceField(Call& c, const Object& req) {
  const Value* v = req.find("force");
  // An absent key counts as false, but an explicit null is a value that is present and gets the
  // 400 below.
  if (!v) return false;
  if (!v->isBool()) {
    c.detail(400, "Invalid value '" + veskjson::FormatDefault(*v) + "' for force. Accepted values are true, false");
    return std::nullopt;
  }
  return v->asBool();
}

// The inner object of a wrapped request body, e.g. {"volume": {...}}; answers 400 without it.
std::optional<Object> wrapped(Call& c, const std::string& key) {
  // When bodyObject gives nothing, this returns without adding a reply. Callers likewise just
  // return on an empty result.
  auto body = c.bodyObject();
  if (!body) return std::nullopt;
  const Value* inner = body->find(key);
  if (!inner || !inner->isObject()) {
    c.detail(400, "Missing required element '" + key + "' in request body.");
    return std::nullopt;
  }
  // Handed back by value, because inner points into body, which ends with this function.
  return inner->asObject();
}

// Dereferences without a test, so the kind must have been registered on this router. findServer
// asks the router directly instead, because it has an answer for a router without the servers
// kind.
const ResourceKind& kindOf(const Call& c, const std::string& collection) { return *c.router.kind(collection); }

// A server that was deleted took its attachments with it: the volumes it held are
// free again the next time anyone looks.
void dropVanishedServers(Call& c, Resource& vol) {
  Value* atts = vol.body.find("attachments");
  if (!atts || !atts->isArray() || atts->asArray().empty()) return;
  Collection& servers = c.world.collection(kServers);
  Array kept;
  for (const Value& a : atts->asArray()) {
    const std::string server = a.getString("server_id");
    // An attachment whose server_id is empty is kept, as there is no server to look up for it.
    if (server.empty() || servers.get(server, c.now)) kept.push_back(a);
  }
  // Equal sizes mean that nothing was dropped, so the body and the queued changes stay untouched.
  if (kept.size() == atts->asArray().size()) return;
  // Has to be read before the move on the next line, after which kept no longer tells how many
  // were left.
  const bool none = kept.empty();
  *atts = std::move(kept);
  const std::string s = statusOf(vol);
  // The volume is freed only when its last attachment has gone and its status is one of the
  // attachment states. The queue is cleared because a change still waiting there would undo this:
  // a volume caught in "attaching" has "in-use" queued, which would come due after it was set to
  // "available".
  if (none && (s == "in-use" || s == "attaching" || s == "detaching")) {
    vol.pending.clear();
    vol.body.set("status", "available");
  }
}

// Handlers fetch volumes through this so that the status they test next already takes vanished
// servers into account. With a plain FindOwned, a volume whose server is gone could still read
// "in-use" and be refused.
Resource* findVolume(Call& c, const std::string& id) {
  Resource* vol = FindOwned(c, kindOf(c, kVolumes), id);
  if (vol) dropVanishedServers(c, *vol);
  return vol;
}

// A volume still in "detaching" counts as attached, since detachVolume leaves the entry in place
// until the queued change is due.
bool attachedTo(const Resource& vol, const std::string& server) {
  const Value* atts = vol.body.find("attachments");
  if (!atts || !atts->isArray()) return false;
  for (const Value& a : atts->asArray()) {
    if (a.getString("server_id") == server) return true;
  }
  return false;
}

// ---- volumes ----

void listVolumes(Call& c, bool brief) {
  const ResourceKind& k = kindOf(c, kVolumes);
  Collection& col = c.world.collection(kVolumes);
  // Refreshes all the caller's volumes before paging, because Page reads the collection itself and
  // would otherwise show attachments to servers that are gone.
  for (Resource* vol : col.list(c.caller.projectID, c.now)) dropVanishedServers(c, *vol);
  bool more = false;
  if (auto page = Page(c, col, &more)) c.json(200, WrapPage(c, k, *page, more, brief));
}

void getVolume(Call& c) {
  if (Resource* vol = findVolume(c, c.param("id"))) c.json(200, Object{{"volume", vol->body}});
}

// Runs every check before CreateSettling, so a refused request leaves no volume behind. The source
// is settled first, because a snapshot decides whether the size may be left out and how small it
// may be.
void createVolume(Call& c) {
  auto req = wrapped(c, "volume");
  if (!req) return;
  const ResourceKind& k = kindOf(c, kVolumes);
  const Value* snapshotID = req->find("snapshot_id");
  const Value* image = req->find("imageRef");
  if (snapshotID && image) {
    c.detail(400, "Invalid input received: only one of snapshot_id and imageRef may be given");
    return;
  }
  Resource* snap = nullptr;
  if (snapshotID) {
    if (!snapshotID->isString()) {
      c.detail(400, "Invalid input for field/attribute snapshot_id. Value: " + veskjson::Write(*snapshotID) +
                        ". It is not of type 'string'");
      return;
    }
    snap = FindOwned(c, kindOf(c, kSnapshots), snapshotID->asString());
    if (!snap) return;
    // Only a snapshot that has settled can be a source; one still in "creating" or already in
    // "deleting" gives 409.
    if (statusOf(*snap) != "available") {
      c.detail(409, "Invalid snapshot: Originating snapshot status must be one of 'available' values");
      return;
    }
  }
  if (image) {
    // Public images (no project) and the caller's own. The image family lays its
    // catalogue on its first read after a reset; until then any id passes.
    bool known = image->isString() && !image->asString().empty();
    Collection& images = c.world.collection("images");
    if (known && c.router.kind("images") && images.size() > 0) {
      const Resource* found = images.get(image->asString(), c.now);
      known = found && (found->project.empty() || found->project == c.caller.projectID);
    }
    if (!known) {
      c.detail(400, "Invalid image identifier or unable to access requested image.");
      return;
    }
  }
  double size = 0;
  // Only a snapshot makes the size optional, and it then lends its own: a 20 GiB snapshot and no
  // size give a 20 GiB volume. With an image or no source at all, a missing size goes to sizeField
  // as null and is answered with 400.
  if (const Value* given = req->find("size"); given || !snap) {
    auto s = sizeField(c, given, "size");
    if (!s) return;
    size = *s;
  } else {
    size = number(snap->body, "size", 1);
  }
  // The volume may be larger than its snapshot but not smaller: for a 20 GiB snapshot, 10 is
  // refused and 20 passes.
  if (snap && size < number(snap->body, "size", 0)) {
    c.detail(400, "Invalid input received: Volume size '" + gib(size) + "'GB cannot be smaller than the snapshot size " +
                      gib(number(snap->body, "size", 0)) + "GB. They must be >= original snapshot size.");
    return;
  }

  // The sequence number feeds the default name: with three volumes in the collection, an unnamed
  // one becomes sim-volume-4. The id argument is empty because this kind's make ignores it.
  Object made = k.make(&c, "", *req, c.world.collection(kVolumes).size() + 1);
  // Set after make, which sees only the request. A size taken from the snapshot is not in there,
  // and make would have put its default of 10.
  made.set("size", size);
  if (snap) made.set("snapshot_id", snap->id);
  if (image) {
    made.set("bootable", "true");
    made.set("volume_image_metadata", Object{{"image_id", image->asString()}});
  }
  Resource& vol = CreateSettling(c.world, k, c.caller.projectID, std::move(made));
  // The caller still gets 202 and sees the failure only later. The queue is cleared first so that
  // the change to "available" cannot come due as well. A volume of exactly 10240 GiB still fits;
  // 10241 ends in "error".
  if (size > kPoolGiB) {
    vol.pending.clear();
    later(c.world, vol, Object{{"status", "error"}});
  }
  c.json(202, Object{{"volume", vol.body}});
}

// Checks new_size before the status, so a malformed size gives 400 even on a busy volume. On
// success only the status changes at once; the new size shows when the queued change is due.
void extendVolume(Call& c, Resource& vol, const Value& args) {
  const Value* newSize = args.get("new_size");
  auto size = sizeField(c, newSize, "new_size");
  if (!size) return;
  const std::string s = statusOf(vol);
  if (s != "available" && s != "in-use") {
    c.detail(409, "Invalid volume: Volume " + vol.id + " status must be 'available' or 'in-use' to extend, currently '" +
                      s + "'.");
    return;
  }
  const double current = number(vol.body, "size", 0);
  // Equal is refused too: from 10 GiB, a new size of 10 gives 400 and 11 is accepted.
  if (*size <= current) {
    c.detail(400, "Invalid input received: New size for extend must be greater than current size. (current: " +
                      gib(current) + ", extended: " + gib(*size) + ").");
    return;
  }
  vol.body.set("status", "extending");
  // The new total is compared with the pool, not the difference. On failure the queued change
  // carries no size, so the volume keeps its old one.
  if (*size > kPoolGiB) {
    later(c.world, vol, Object{{"status", "error_extending"}});
  } else {
    // Here s is the status read before "extending" was set, so an attached volume goes back to
    // "in-use" and a free one to "available".
    later(c.world, vol, Object{{"status", s}, {"size", *size}, {"updated_at", NowRFC3339()}});
  }
  c.res.empty(202);
}

void volumeAction(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  Resource* vol = findVolume(c, c.param("id"));
  if (!vol) return;
  // Exactly one member is needed because the code below takes the first one; on an empty object,
  // begin() would have nothing to dereference.
  if (body->size() != 1) {
    c.detail(400, "Invalid input received: exactly one action per request");
    return;
  }
  // Both names refer into body, so body has to live until the action is done.
  const auto& [action, args] = *body->begin();
  if (action == "os-extend") return extendVolume(c, *vol, args);
  c.detail(400, "There is no such action: " + action);
}

void deleteVolume(Call& c) {
  Resource* vol = findVolume(c, c.param("id"));
  if (!vol) return;
  const std::string s = statusOf(*vol);
  const Value* atts = vol->body.find("attachments");
  const bool attached = atts && atts->isArray() && !atts->asArray().empty();
  // Attachments are tested apart from the status, so a volume in one of the four permitted states
  // is still refused while it has an entry in its list.
  if (attached || (s != "available" && s != "error" && s != "error_restoring" && s != "error_extending")) {
    c.detail(409, "Invalid volume: Volume status must be available or error or error_restoring or error_extending "
                  "and must not be migrating, attached, belong to a group or have snapshots. (volume " +
                      vol->id + " is " + s + ")");
    return;
  }
  // Any snapshot found with this volume_id blocks the delete, whatever its status. One that is
  // still on its way out counts for as long as it is listed.
  for (Resource* snap : c.world.collection(kSnapshots).list(c.caller.projectID, c.now)) {
    if (snap->body.find("volume_id") && snap->body.find("volume_id")->isString() &&
        snap->body.find("volume_id")->asString() == vol->id) {
      c.detail(409, "Invalid volume: Volume " + vol->id + " still has snapshots; delete them first.");
      return;
    }
  }
  DeleteSettling(c.world, kindOf(c, kVolumes), *vol);
  c.res.empty(202);
}

// ---- attachments (compute) ----

Resource* findServer(Call& c) {
  // The kind may be missing when the compute routes are not registered, so the pointer is tested
  // here and the answer is an ordinary 404.
  const ResourceKind* servers = c.router.kind(kServers);
  if (!servers) {
    c.detail(404, "server " + c.param("server") + " not found");
    return nullptr;
  }
  return FindOwned(c, *servers, c.param("server"));
}

// Turns the stored names into the compute service's spelling. Both id and volumeId carry the
// volume's id, which is also what the {volume} part of the path is matched against; the stored
// attachment_id is not shown.
Value attachmentView(const Value& a) {
  return Object{{"id", a.getString("volume_id")},
                {"volumeId", a.getString("volume_id")},
                {"serverId", a.getString("server_id")},
                {"device", a.getString("device")}};
}

// Every attachment of the server across the caller's volumes, in volume order.
Array attachmentsOf(Call& c, const std::string& server) {
  // Attachments are stored only on volumes, so finding those of one server means walking the
  // caller's volumes. The result holds copies, so later changes to a volume do not show in it.
  Array out;
  for (Resource* vol : c.world.collection(kVolumes).list(c.caller.projectID, c.now)) {
    dropVanishedServers(c, *vol);
    const Value* atts = vol->body.find("attachments");
    if (!atts || !atts->isArray()) continue;
    for (const Value& a : atts->asArray()) {
      if (a.getString("server_id") == server) out.push_back(a);
    }
  }
  return out;
}

void listAttachments(Call& c) {
  Resource* server = findServer(c);
  if (!server) return;
  Array views;
  for (const Value& a : attachmentsOf(c, server->id)) views.push_back(attachmentView(a));
  c.json(200, Object{{"volumeAttachments", std::move(views)}});
}

void getAttachment(Call& c) {
  Resource* server = findServer(c);
  if (!server) return;
  for (const Value& a : attachmentsOf(c, server->id)) {
    if (a.getString("volume_id") == c.param("volume")) return c.json(200, Object{{"volumeAttachment", attachmentView(a)}});
  }
  c.detail(404, "volume " + c.param("volume") + " is not attached to server " + server->id);
}

// Everything is checked before the volume is touched. The order decides which error wins: the
// server, then volumeId, the volume, the server's state, an existing attachment and last the
// volume's status.
void attachVolume(Call& c) {
  auto req = wrapped(c, "volumeAttachment");
  if (!req) return;
  Resource* server = findServer(c);
  if (!server) return;
  const std::string volumeID = TextOr(*req, "volumeId", "");
  if (volumeID.empty()) {
    c.detail(400, "Invalid input for field/attribute volumeAttachment. 'volumeId' is a required property");
    return;
  }
  Resource* vol = findVolume(c, volumeID);
  if (!vol) return;
  const std::string serverState = TextOr(server->body, "status", "");
  if (serverState != "ACTIVE" && serverState != "SHUTOFF" && serverState != "PAUSED" && serverState != "SUSPENDED") {
    c.detail(409, "Cannot 'attach_volume' instance " + server->id + " while it is in status " + serverState);
    return;
  }
  // Comes before the status test so that repeating an attach is answered with "already attached"
  // and not with a complaint that the status is "in-use".
  if (attachedTo(*vol, server->id)) {
    c.detail(409, "volume " + vol->id + " is already attached to server " + server->id);
    return;
  }
  const std::string s = statusOf(*vol);
  if (s != "available") {
    c.detail(409, "Invalid volume: volume " + vol->id + " status must be 'available', currently '" + s + "'");
    return;
  }
  // The next free device name on this server: vdb, vdc, ... (vda is the root disk).
  std::set<std::string> taken;
  for (const Value& a : attachmentsOf(c, server->id)) taken.insert(a.getString("device"));
  std::string device;
  // Takes the lowest free letter, so gaps are filled: with vdb and vdd taken, the next volume gets
  // vdc. The name of a volume still detaching stays taken, because its entry is still listed.
  for (char letter = 'b'; letter <= 'z' && device.empty(); ++letter) {
    std::string candidate = std::string("/dev/vd") + letter;
    if (!taken.count(candidate)) device = candidate;
  }
  Object att{{"id", vol->id},
             {"attachment_id", NewUUID()},
             {"volume_id", vol->id},
             {"server_id", server->id},
             {"host_name", Value()},
             {"device", device},
             {"attached_at", NowRFC3339()}};
  // Replaces the list instead of adding to it: only an "available" volume gets this far, so a
  // volume holds at most one attachment.
  vol->body.set("attachments", Array{att});
  vol->body.set("status", "attaching");
  // The attachment is visible at once; only the status waits. Until it is due the volume reads
  // "attaching", and detachVolume refuses it.
  later(c.world, *vol, Object{{"status", "in-use"}});
  c.json(200, Object{{"volumeAttachment", attachmentView(att)}});
}

void detachVolume(Call& c) {
  Resource* server = findServer(c);
  if (!server) return;
  // Reads the collection directly instead of calling findVolume, so an unknown volume, one of
  // another project and one that is not attached here all get the same 404. The ownership test and
  // the refresh that findVolume would do are therefore repeated by hand.
  Resource* vol = c.world.collection(kVolumes).get(c.param("volume"), c.now);
  if (vol && vol->project == c.caller.projectID) dropVanishedServers(c, *vol);
  if (!vol || vol->project != c.caller.projectID || !attachedTo(*vol, server->id)) {
    c.detail(404, "volume " + c.param("volume") + " is not attached to server " + server->id);
    return;
  }
  const std::string s = statusOf(*vol);
  // Refuses a volume that is still "attaching" and a second detach while the first is "detaching",
  // so two changes of attachment are never queued together.
  if (s != "in-use") {
    c.detail(409, "Invalid volume: Unable to detach volume. Volume status must be 'in-use' to detach, currently '" + s +
                      "'.");
    return;
  }
  vol->body.set("status", "detaching");
  // The entry is removed together with the change of status, so until then the attachment is still
  // listed and keeps its device name.
  later(c.world, *vol, Object{{"status", "available"}, {"attachments", Array{}}});
  c.res.empty(202);
}

// ---- snapshots and backups ----

// The volume a copy is taken of, when its state allows: available, or attached and forced.
Resource* copySource(Call& c, const Object& req) {
  // Shared by createSnapshot and createBackup. A null result means the request is over, and the
  // caller must return without replying.
  const std::string volumeID = TextOr(req, "volume_id", "");
  if (volumeID.empty()) {
    c.detail(400, "Invalid input received: volume_id is a required property");
    return nullptr;
  }
  // This tests whether a value came back at all, not whether it is true. An empty result means the
  // 400 is already sent; the flag itself is read below as *force.
  auto force = forceField(c, req);
  if (!force) return nullptr;
  Resource* vol = findVolume(c, volumeID);
  if (!vol) return nullptr;
  const std::string s = statusOf(*vol);
  // Force matters only for "in-use"; it is ignored for "available" and does not help in any other
  // state, such as "extending" or "backing-up".
  if (s == "available" || (s == "in-use" && *force)) return vol;
  std::string msg = "Invalid volume: Volume " + vol->id + " status must be available, but current status is: " + s + ".";
  if (s == "in-use") msg += " Pass force to copy an attached volume (the copy will be crash-consistent).";
  c.detail(409, msg);
  return nullptr;
}

void createSnapshot(Call& c) {
  auto req = wrapped(c, "snapshot");
  if (!req) return;
  Resource* vol = copySource(c, *req);
  if (!vol) return;
  const ResourceKind& k = kindOf(c, kSnapshots);
  // make copies volume_id and size from the request if they are there, so both are overwritten
  // below with what the source volume really has.
  Object made = k.make(&c, "", *req, c.world.collection(kSnapshots).size() + 1);
  made.set("volume_id", vol->id);
  // Fixed at the moment of the copy. If the volume is extended afterwards, the snapshot keeps the
  // old size, and createVolume uses that as its minimum.
  made.set("size", number(vol->body, "size", 1));
  Resource& snap = CreateSettling(c.world, k, c.caller.projectID, std::move(made));
  c.json(202, Object{{"snapshot", snap.body}});
}

void deleteSnapshot(Call& c) {
  const ResourceKind& k = kindOf(c, kSnapshots);
  Resource* snap = FindOwned(c, k, c.param("id"));
  if (!snap) return;
  const std::string s = statusOf(*snap);
  // A snapshot still in "creating" or already in "deleting" is refused, so a second delete does
  // not queue another removal.
  if (s != "available" && s != "error") {
    c.detail(409, "Invalid snapshot: Snapshot status must be available or error, currently '" + s + "'.");
    return;
  }
  DeleteSettling(c.world, k, *snap);
  c.res.empty(202);
}

// Differs from createSnapshot in that the source volume is held too: it reads "backing-up" until
// the settle time has passed, and attach, extend and delete are refused meanwhile.
void createBackup(Call& c) {
  auto req = wrapped(c, "backup");
  if (!req) return;
  Resource* vol = copySource(c, *req);
  if (!vol) return;
  const ResourceKind& k = kindOf(c, kBackups);
  Object made = k.make(&c, "", *req, c.world.collection(kBackups).size() + 1);
  made.set("volume_id", vol->id);
  made.set("size", number(vol->body, "size", 1));
  Resource& backup = CreateSettling(c.world, k, c.caller.projectID, std::move(made));
  // The volume is busy while its data streams out, then back where it was.
  const std::string was = statusOf(*vol);
  vol->body.set("status", "backing-up");
  // Here copySource has let through only "available" or "in-use", so the volume returns to one of
  // these.
  later(c.world, *vol, Object{{"status", was}});
  c.json(202, Object{{"backup", backup.body}});
}

void deleteBackup(Call& c) {
  const ResourceKind& k = kindOf(c, kBackups);
  Resource* backup = FindOwned(c, k, c.param("id"));
  if (!backup) return;
  const std::string s = statusOf(*backup);
  // Also refuses a backup in "restoring", so it cannot be deleted while restoreBackup is using it.
  if (s != "available" && s != "error") {
    c.detail(409, "Invalid backup: Backup status must be available or error, currently '" + s + "'.");
    return;
  }
  DeleteSettling(c.world, k, *backup);
  c.res.empty(202);
}

// Restores either over a volume named in the request or into a new one. Both ways end with the
// volume in "restoring-backup" and the backup in "restoring", each with a queued return to
// "available".
void restoreBackup(Call& c) {
  auto req = wrapped(c, "restore");
  if (!req) return;
  const ResourceKind& backups = kindOf(c, kBackups);
  Resource* backup = FindOwned(c, backups, c.param("id"));
  if (!backup) return;
  if (statusOf(*backup) != "available") {
    c.detail(409, "Invalid backup: Backup status must be available, currently '" + statusOf(*backup) + "'.");
    return;
  }
  const double size = number(backup->body, "size", 1);
  const ResourceKind& volumes = kindOf(c, kVolumes);
  Resource* target = nullptr;
  // An explicit null is treated like a missing volume_id and leads to a new volume.
  if (const Value* given = req->find("volume_id"); given && !given->isNull()) {
    // Restoring over an existing volume is the service's other form; it needs a free
    // volume at least as large as the backup.
    if (!given->isString()) {
      c.detail(400, "Invalid input for field/attribute volume_id. Value: " + veskjson::Write(*given) +
                        ". It is not of type 'string'");
      return;
    }
    target = findVolume(c, given->asString());
    if (!target) return;
    if (statusOf(*target) != "available") {
      c.detail(409, "Invalid volume: Volume " + target->id + " to be restored to must be available, currently '" +
                        statusOf(*target) + "'.");
      return;
    }
    // The target may be larger than the backup: 20 GiB goes into a volume of 20 or 30, but not
    // into one of 10. Its size is left as it is.
    if (number(target->body, "size", 0) < size) {
      c.detail(400, "Invalid volume: volume size " + gib(number(target->body, "size", 0)) +
                        " is smaller than backup's size " + gib(size) + ".");
      return;
    }
    // Runs after the last check, so a refused restore does not rename the volume. Without a usable
    // name the target keeps its own.
    if (const Value* name = req->find("name"); name && name->isString() && !name->asString().empty()) {
      target->body.set("name", *name);
    }
    target->body.set("status", "restoring-backup");
    later(c.world, *target, Object{{"status", "available"}});
  } else {
    // Only the name and size are handed to make, so other members of the request, such as a
    // description, do not reach the new volume.
    Object seed{{"name", TextOr(*req, "name", "restore_backup_" + backup->id)}, {"size", size}};
    Object made = volumes.make(&c, "", seed, c.world.collection(kVolumes).size() + 1);
    target = &CreateSettling(c.world, volumes, c.caller.projectID, std::move(made));
    // Just the visible status is replaced. The change that CreateSettling queued stays and brings
    // the volume to "available", so nothing is queued here, unlike in the branch above.
    target->body.set("status", "restoring-backup");
  }
  backup->body.set("status", "restoring");
  later(c.world, *backup, Object{{"status", "available"}});
  c.json(202, Object{{"restore", Object{{"backup_id", backup->id},
                                        {"volume_id", target->id},
                                        {"volume_name", target->body.find("name") ? *target->body.find("name") : Value()}}}});
}

// The short list form: id and name (and links would follow on the real service).
Value brief(const Object& body) {
  Object o;
  for (const char* k : {"id", "name"}) {
    if (const Value* v = body.find(k)) o.set(k, *v);
  }
  return Value(std::move(o));
}

// Keeps the key in the reply even when the request left it out, as null. A value that is present
// is passed on unchanged, whatever its type.
Value nullable(const Object& req, std::string_view key) {
  const Value* v = req.find(key);
  return v ? *v : Value();
}

// Serves snapshots and backups, whose bodies can be shown as stored. Volumes have handlers of
// their own because their attachments must be refreshed before each read.
template <typename Handler>
void listRoutes(Router& r, const std::string& servicePath, const std::string& collection, Handler getOne) {
  // The collection name is captured by value, since the handlers run long after this function has
  // returned. The kind is looked up on each request.
  auto list = [collection](bool isBrief) {
    return [collection, isBrief](Call& c) {
      const ResourceKind& k = kindOf(c, collection);
      bool more = false;
      if (auto page = Page(c, c.world.collection(collection), &more)) c.json(200, WrapPage(c, k, *page, more, isBrief));
    };
  };
  r.openstack("GET", servicePath, list(true));
  // This path also fits the {id} pattern below, so the literal route is registered ahead of it.
  r.openstack("GET", servicePath + "/detail", list(false));
  r.openstack("GET", servicePath + "/{id}", getOne);
}

}  // namespace

// Registers the three kinds and then their routes. The handlers reach the kinds through kindOf,
// which does not test for null, so all three must be in place before a request is served. No
// stateField is set, so the default has to be the "status" that statusOf reads.
void RegisterVolume(Router& r) {
  ResourceKind volumes;
  volumes.collection = kVolumes;
  volumes.singular = "volume";
  volumes.plural = "volumes";
  volumes.buildState = "creating";
  volumes.readyState = "available";
  volumes.deletingState = "deleting";
  // createVolume overwrites the size afterwards and restoreBackup supplies it, so the default of
  // 10 does not show through either.
  volumes.make = [](const Call*, const std::string&, const Object& req, std::size_t seq) {
    const std::string now = NowRFC3339();
    return Object{
        {"name", TextOr(req, "name", "sim-volume-" + std::to_string(seq))},
        {"size", number(req, "size", 10)},
        {"volume_type", TextOr(req, "volume_type", "standard")},
        {"availability_zone", TextOr(req, "availability_zone", "nova")},
        {"bootable", "false"},
        {"encrypted", false},
        {"multiattach", false},
        {"attachments", Array{}},
        {"metadata", Object{}},
        {"snapshot_id", Value()},
        {"source_volid", Value()},
        {"description", nullable(req, "description")},
        {"created_at", now},
        {"updated_at", now},
    };
  };
  volumes.brief = brief;
  r.addKind(std::move(volumes));

  ResourceKind snapshots;
  snapshots.collection = kSnapshots;
  snapshots.singular = "snapshot";
  snapshots.plural = "snapshots";
  snapshots.buildState = "creating";
  snapshots.readyState = "available";
  snapshots.deletingState = "deleting";
  // createSnapshot replaces volume_id and size after this call, so the values read here do not
  // survive on that route.
  snapshots.make = [](const Call*, const std::string&, const Object& req, std::size_t seq) {
    return Object{
        {"name", TextOr(req, "name", "sim-snapshot-" + std::to_string(seq))},
        {"volume_id", TextOr(req, "volume_id", "")},
        {"size", number(req, "size", 10)},
        {"metadata", Object{}},
        {"description", nullable(req, "description")},
        {"created_at", NowRFC3339()},
        {"updated_at", Value()},
    };
  };
  snapshots.brief = brief;
  r.addKind(std::move(snapshots));

  ResourceKind backups;
  backups.collection = kBackups;
  backups.singular = "backup";
  backups.plural = "backups";
  backups.buildState = "creating";
  backups.readyState = "available";
  backups.deletingState = "deleting";
  // Only the boolean true makes is_incremental true; a string "true" or a number gives false
  // without an error. As with snapshots, createBackup replaces volume_id and size afterwards.
  backups.make = [](const Call*, const std::string&, const Object& req, std::size_t seq) {
    const std::string now = NowRFC3339();
    return Object{
        {"name", TextOr(req, "name", "sim-backup-" + std::to_string(seq))},
        {"volume_id", TextOr(req, "volume_id", "")},
        {"size", number(req, "size", 10)},
        {"is_incremental", req.find("incremental") && req.find("incremental")->isBool() &&
                               req.find("incremental")->asBool()},
        {"has_dependent_backups", false},
        {"container", "volumebackups"},
        {"availability_zone", "nova"},
        {"object_count", 0},
        {"snapshot_id", Value()},
        {"fail_reason", Value()},
        {"description", nullable(req, "description")},
        {"created_at", now},
        {"updated_at", now},
        {"data_timestamp", now},
    };
  };
  backups.brief = brief;
  r.addKind(std::move(backups));

  r.openstack("GET", "volume/v3/volumes", [](Call& c) { listVolumes(c, true); });
  r.openstack("GET", "volume/v3/volumes/detail", [](Call& c) { listVolumes(c, false); });
  r.openstack("GET", "volume/v3/volumes/{id}", getVolume);
  r.openstack("POST", "volume/v3/volumes", createVolume);
  r.openstack("POST", "volume/v3/volumes/{id}/action", volumeAction);
  r.openstack("DELETE", "volume/v3/volumes/{id}", deleteVolume);

  listRoutes(r, "volume/v3/snapshots", kSnapshots, [](Call& c) {
    if (Resource* s = FindOwned(c, kindOf(c, kSnapshots), c.param("id"))) c.json(200, Object{{"snapshot", s->body}});
  });
  r.openstack("POST", "volume/v3/snapshots", createSnapshot);
  r.openstack("DELETE", "volume/v3/snapshots/{id}", deleteSnapshot);

  listRoutes(r, "volume/v3/backups", kBackups, [](Call& c) {
    if (Resource* b = FindOwned(c, kindOf(c, kBackups), c.param("id"))) c.json(200, Object{{"backup", b->body}});
  });
  r.openstack("POST", "volume/v3/backups", createBackup);
  r.openstack("POST", "volume/v3/backups/{id}/restore", restoreBackup);
  r.openstack("DELETE", "volume/v3/backups/{id}", deleteBackup);

  // These four handlers read the server but change only the volume's body, so the servers
  // collection holds no trace of an attachment.
  r.openstack("GET", "compute/v2.1/servers/{server}/os-volume_attachments", listAttachments);
  r.openstack("GET", "compute/v2.1/servers/{server}/os-volume_attachments/{volume}", getAttachment);
  r.openstack("POST", "compute/v2.1/servers/{server}/os-volume_attachments", attachVolume);
  // Detaching is an operator's act (tier 1), not a destructive one, though it is a DELETE.
  r.openstack("DELETE", "compute/v2.1/servers/{server}/os-volume_attachments/{volume}", detachVolume, 1);
}

}  // namespace vesksim
