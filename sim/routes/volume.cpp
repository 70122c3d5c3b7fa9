// Block storage volumes under the OpenStack proxy, and the compute service's volume
// attachments that join them to servers.
#include "sim/routes/volume.hpp"

#include <cmath>
#include <set>

namespace vesksim {

namespace {

// Free space of the one simulated storage pool: a volume (or a growth) beyond it
// fails in the scheduler, after the request was accepted, as on the real service.
constexpr double kPoolGiB = 10240;

// Relies on RegisterVolume having added the kind before a handler runs, since the lookup result is
// dereferenced directly.
const ResourceKind& volumeKind(const Call& c) { return *c.router.kind(coll::kVolumes); }

// A whole positive number of GiB, as the block storage schema wants it; otherwise
// answers 400 in the service's words and gives nullopt.
std::optional<double> sizeField(Call& c, const Value* v, const std::string& field) {
  // The value is echoed as JSON text, so a string keeps its quotes; a missing field is shown as
  // None.
  const std::string shown = v ? veskjson::Write(*v) : "None";
  // The type test must come first, because asNumber is only meaningful on a number. The floor test
  // accepts 10.0 as 10 and refuses 10.5.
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
  // Absence means false and is not an error; nullopt is kept for the case where a 400 has already
  // been sent, so callers must test the optional itself before reading the boolean.
  if (!v) return false;
  if (!v->isBool()) {
    c.detail(400, "Invalid value '" + veskjson::FormatDefault(*v) + "' for force. Accepted values are true, false");
    return std::nullopt;
  }
  return v->asBool();
}

// A server that was deleted took its attachments with it: the volumes it held are
// free again the next time anyone looks.
void dropVanishedServers(Call& c, Resource& vol) {
  Value* atts = vol.body.find("attachments");
  if (!atts || !atts->isArray() || atts->asArray().empty()) return;
  Collection& servers = c.world.collection(coll::kServers);
  Array kept;
  for (const Value& a : atts->asArray()) {
    const std::string server = a.getString("server_id");
    // An entry without a server_id is kept, since there is no server whose disappearance could be
    // checked.
    if (server.empty() || servers.get(server, c.now)) kept.push_back(a);
  }
  if (kept.size() == atts->asArray().size()) return;
  // Must be read before the move below, after which the contents of kept can't be relied on.
  const bool none = kept.empty();
  *atts = std::move(kept);
  // Only the attachment states are reset. Clearing pending matters because a scheduled change,
  // such as attaching to in-use, would otherwise still apply later and overwrite "available".
  if (none && StateIn(vol, {"in-use", "attaching", "detaching"})) {
    vol.pending.clear();
    vol.body.set("status", "available");
  }
}

bool attachedTo(const Resource& vol, const std::string& server) {
  const Value* atts = vol.body.find("attachments");
  if (!atts || !atts->isArray()) return false;
  for (const Value& a : atts->asArray()) {
    if (a.getString("server_id") == server) return true;
  }
  return false;
}

void listVolumes(Call& c, bool brief) {
  const ResourceKind& k = volumeKind(c);
  Collection& col = c.world.collection(k.collection);
  // Sweeps the caller's whole set before the page is taken, so the listed statuses already reflect
  // deleted servers.
  for (Resource* vol : col.list(c.caller.projectID, c.now)) dropVanishedServers(c, *vol);
  bool more = false;
  if (auto page = Page(c, col, &more)) AnswerPage(c, k, *page, more, brief);
}

void getVolume(Call& c) {
  if (Resource* vol = FindVolume(c, c.param("id"))) c.json(200, Object{{"volume", vol->body}});
}

void createVolume(Call& c) {
  auto req = CinderBody(c, "volume");
  if (!req) return;
  const ResourceKind& k = volumeKind(c);
  const Value* snapshotID = req->find("snapshot_id");
  const Value* image = req->find("imageRef");
  // Presence is what counts here, not the value.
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
    snap = FindOwned(c, coll::kSnapshots, snapshotID->asString());
    if (!snap) return;
    if (!RequireState(c, *snap, {"available"},
                      "Invalid snapshot: Originating snapshot status must be one of 'available' values")) {
      return;
    }
  }
  if (image) {
    // Public images (no project) and the caller's own. The image family lays its
    // catalogue on its first read after a reset; until then any id passes.
    bool known = image->isString() && !image->asString().empty();
    Collection& images = c.world.collection(coll::kImages);
    if (known && c.router.kind(coll::kImages) && images.size() > 0) {
      const Resource* found = images.get(image->asString(), c.now);
      // Another project's private image is refused with the same message as an unknown one.
      known = found && (found->project.empty() || found->project == c.caller.projectID);
    }
    if (!known) {
      c.detail(400, "Invalid image identifier or unable to access requested image.");
      return;
    }
  }
  double size = 0;
  // The size may be left out only when a snapshot supplies it. With neither, sizeField receives a
  // null pointer and answers 400 with the value None; a size that is given is validated even when
  // there is a snapshot.
  if (const Value* given = req->find("size"); given || !snap) {
    auto s = sizeField(c, given, "size");
    if (!s) return;
    size = *s;
  } else {
    size = NumberOr(snap->body, "size", 1);
  }
  // Equal sizes pass: from a 20 GiB snapshot a request for 20 is accepted and one for 10 is
  // refused. When the size was inherited this can't trigger for a snapshot that has one.
  if (snap && size < NumberOr(snap->body, "size", 0)) {
    c.detail(400, "Invalid input received: Volume size '" + Gib(size) + "'GB cannot be smaller than the snapshot size " +
                      Gib(NumberOr(snap->body, "size", 0)) + "GB. They must be >= original snapshot size.");
    return;
  }

  // The running number only feeds the default name, so with two volumes in the collection an
  // unnamed one becomes sim-volume-3.
  Object made = k.make(&c, "", *req, c.world.collection(k.collection).size() + 1, c.wall);
  // Overrides the size makeVolume took from the request, which would be its default of 10 when the
  // size came from the snapshot.
  made.set("size", size);
  if (snap) made.set("snapshot_id", snap->id);
  if (image) {
    // A string, not a boolean, matching the "false" that makeVolume writes.
    made.set("bootable", "true");
    made.set("volume_image_metadata", Object{{"image_id", image->asString()}});
  }
  Resource& vol = CreateSettling(c.world, k, c.caller.projectID, std::move(made));
  // The request is still answered with 202 and the failure shows up later. Whatever completion
  // CreateSettling scheduled is cleared first, so that "error" is the only outcome left. Exactly
  // 10240 GiB still fits; 10241 does not.
  if (size > kPoolGiB) {
    vol.pending.clear();
    SettleLater(c.world, vol, {}, Object{{"status", "error"}});
  }
  c.json(202, Object{{"volume", vol.body}});
}

void extendVolume(Call& c, Resource& vol, const Value& args) {
  const Value* newSize = args.get("new_size");
  auto size = sizeField(c, newSize, "new_size");
  if (!size) return;
  if (!RequireState(c, vol, {"available", "in-use"},
                    "Invalid volume: Volume {id} status must be 'available' or 'in-use' to extend, currently '{state}'.")) {
    return;
  }
  // Copied before SettleLater switches the status to "extending", so that an in-use volume returns
  // to in-use and an available one to available.
  const std::string was = StateOf(vol);
  const double current = NumberOr(vol.body, "size", 0);
  // Growth must be strict: extending from 10 to 10 is refused as well as shrinking.
  if (*size <= current) {
    c.detail(400, "Invalid input received: New size for extend must be greater than current size. (current: " +
                      Gib(current) + ", extended: " + Gib(*size) + ").");
    return;
  }
  // The new size is written only when the extension settles. Going from 100 to 200, the volume
  // reads "extending" with size 100 and then gets 200; a failed extension keeps the 100. The whole
  // new size is compared with the pool, not the increase.
  SettleLater(c.world, vol, {{"status", "extending"}},
              *size > kPoolGiB ? Object{{"status", "error_extending"}}
                               : Object{{"status", was}, {"size", *size}, {"updated_at", c.stamp()}});
  c.res.empty(202);
}

void volumeAction(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  Resource* vol = FindVolume(c, c.param("id"));
  if (!vol) return;
  // The action is the single key of the body and its value holds the arguments. This check also
  // guarantees that begin() below refers to an entry, since an empty object is refused here.
  if (body->size() != 1) {
    c.detail(400, "Invalid input received: exactly one action per request");
    return;
  }
  const auto& [action, args] = *body->begin();
  if (action == "os-extend") return extendVolume(c, *vol, args);
  c.detail(400, "There is no such action: " + action);
}

void deleteVolume(Call& c) {
  Resource* vol = FindVolume(c, c.param("id"));
  if (!vol) return;
  const Value* atts = vol->body.find("attachments");
  const bool attached = atts && atts->isArray() && !atts->asArray().empty();
  // The attachment test is needed besides the state test: an in-use volume whose extension failed
  // ends as error_extending, a deletable state, while still holding its attachment.
  if (attached || !StateIn(*vol, {"available", "error", "error_restoring", "error_extending"})) {
    return RefuseState(c, *vol,
                       "Invalid volume: Volume status must be available or error or error_restoring or error_extending "
                       "and must not be migrating, attached, belong to a group or have snapshots. (volume {id} is "
                       "{state})");
  }
  // Any snapshot of this volume in the caller's project blocks the deletion, whatever state it is
  // in. The volume_id is checked for being a string before it is read as one.
  for (Resource* snap : c.world.collection(coll::kSnapshots).list(c.caller.projectID, c.now)) {
    if (snap->body.find("volume_id") && snap->body.find("volume_id")->isString() &&
        snap->body.find("volume_id")->asString() == vol->id) {
      c.detail(409, "Invalid volume: Volume " + vol->id + " still has snapshots; delete them first.");
      return;
    }
  }
  DeleteSettling(c.world, volumeKind(c), *vol);
  c.res.empty(202);
}

Resource* findServer(Call& c) { return FindOwned(c, coll::kServers, c.param("server")); }

// Maps a stored attachment to the compute API's field names. The "id" here is the volume's id, not
// the stored attachment_id, which is why the single-attachment routes look up by volume.
Value attachmentView(const Value& a) {
  return Object{{"id", a.getString("volume_id")},
                {"volumeId", a.getString("volume_id")},
                {"serverId", a.getString("server_id")},
                {"device", a.getString("device")}};
}

// Every attachment of the server across the caller's volumes, in volume order.
Array attachmentsOf(Call& c, const std::string& server) {
  Array out;
  for (Resource* vol : c.world.collection(coll::kVolumes).list(c.caller.projectID, c.now)) {
    // Attachments to deleted servers are dropped on the way, so the call can change volumes while
    // reading them. The entries handed out are copies.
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
    // One volume appears at most once per server, because attachVolume refuses a second
    // attachment, so the first match is the answer.
    if (a.getString("volume_id") == c.param("volume")) return c.json(200, Object{{"volumeAttachment", attachmentView(a)}});
  }
  c.detail(404, "volume " + c.param("volume") + " is not attached to server " + server->id);
}

void attachVolume(Call& c) {
  auto req = CinderBody(c, "volumeAttachment");
  if (!req) return;
  Resource* server = findServer(c);
  if (!server) return;
  const std::string volumeID = TextOr(*req, "volumeId", "");
  if (volumeID.empty()) {
    c.detail(400, "Invalid input for field/attribute volumeAttachment. 'volumeId' is a required property");
    return;
  }
  Resource* vol = FindVolume(c, volumeID);
  if (!vol) return;
  // The server's state is checked before the volume's, so when both are unsuitable the caller
  // hears about the server.
  if (!RequireState(c, *server, {"ACTIVE", "SHUTOFF", "PAUSED", "SUSPENDED"},
                    "Cannot 'attach_volume' instance {id} while it is in status {state}")) {
    return;
  }
  // Comes before the status check so that repeating an attachment gets this specific 409. A volume
  // attached to a different server falls through to the "must be 'available'" refusal instead.
  if (attachedTo(*vol, server->id)) {
    c.detail(409, "volume " + vol->id + " is already attached to server " + server->id);
    return;
  }
  if (!RequireState(c, *vol, {"available"}, "Invalid volume: volume {id} status must be 'available', currently '{state}'")) {
    return;
  }
  // The next free device name on this server: vdb, vdc, ... (vda is the root disk).
  std::set<std::string> taken;
  for (const Value& a : attachmentsOf(c, server->id)) taken.insert(a.getString("device"));
  std::string device;
  // Takes the lowest free letter, so gaps left by detached volumes are reused: with vdb and vdd
  // taken, the next is vdc.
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
             {"attached_at", c.stamp()}};
  // The attachment is stored at once, while the status is still "attaching", so the next
  // attachment to this server already sees the device name as taken. Replacing the whole array
  // fits the rule that only an "available" volume gets this far.
  SettleLater(c.world, *vol, {{"attachments", Array{att}}, {"status", "attaching"}}, {{"status", "in-use"}});
  c.json(200, Object{{"volumeAttachment", attachmentView(att)}});
}

void detachVolume(Call& c) {
  Resource* server = findServer(c);
  if (!server) return;
  // Fetched directly instead of through FindVolume so that an unknown volume, another project's
  // volume and an unattached one all get the same 404 below. Ownership is tested before the sweep,
  // so a foreign volume is not modified.
  Resource* vol = c.world.collection(coll::kVolumes).get(c.param("volume"), c.now);
  if (vol && vol->project == c.caller.projectID) dropVanishedServers(c, *vol);
  if (!vol || vol->project != c.caller.projectID || !attachedTo(*vol, server->id)) {
    c.detail(404, "volume " + c.param("volume") + " is not attached to server " + server->id);
    return;
  }
  // A volume still "attaching" or already "detaching" is refused, so a detach can't overlap with
  // another attachment change.
  if (!RequireState(c, *vol, {"in-use"},
                    "Invalid volume: Unable to detach volume. Volume status must be 'in-use' to detach, currently "
                    "'{state}'.")) {
    return;
  }
  // The attachment stays in the body until the detach settles. Until then it is still listed and
  // its device name stays reserved on the server.
  SettleLater(c.world, *vol, {{"status", "detaching"}}, {{"status", "available"}, {"attachments", Array{}}});
  c.res.empty(202);
}

// Builds the initial body from the request and fills in defaults. It sets neither id nor status,
// and createVolume overwrites size, snapshot_id and the image fields afterwards where they apply.
Object makeVolume(const Call*, const std::string&, const Object& req, std::size_t seq, Wall at) {
  const std::string now = RFC3339(at);
  return Object{
      {"name", TextOr(req, "name", "sim-volume-" + std::to_string(seq))},
      {"size", NumberOr(req, "size", 10)},
      {"volume_type", TextOr(req, "volume_type", "standard")},
      {"availability_zone", TextOr(req, "availability_zone", "nova")},
      {"bootable", "false"},
      {"encrypted", false},
      {"multiattach", false},
      {"attachments", Array{}},
      {"metadata", Object{}},
      {"snapshot_id", Value()},
      {"source_volid", Value()},
      {"description", Nullable(req, "description")},
      {"created_at", now},
      {"updated_at", now},
  };
}

}  // namespace

// Unwraps a request of the form {"volume": {...}}. The inner object is returned by value because
// the parsed body is local to this call. On nullopt the callers simply return, so no further
// answer should be added there.
std::optional<Object> CinderBody(Call& c, const std::string& key) {
  auto body = c.bodyObject();
  if (!body) return std::nullopt;
  const Value* inner = body->find(key);
  if (!inner || !inner->isObject()) {
    c.detail(400, "Missing required element '" + key + "' in request body.");
    return std::nullopt;
  }
  return inner->asObject();
}

std::string Gib(double n) { return veskjson::FormatPlainNumber(n); }

// Turns an absent field into an explicit null, so the key is present in the resource either way.
Value Nullable(const Object& req, std::string_view key) {
  const Value* v = req.find(key);
  return v ? *v : Value();
}

// Handlers that test a volume's state should come through here: the sweep runs first, so a volume
// freed by a deleted server is judged as "available", not by its stale "in-use".
Resource* FindVolume(Call& c, const std::string& id) {
  Resource* vol = FindOwned(c, coll::kVolumes, id);
  if (vol) dropVanishedServers(c, *vol);
  return vol;
}

Resource* CopySource(Call& c, const Object& req) {
  const std::string volumeID = TextOr(req, "volume_id", "");
  if (volumeID.empty()) {
    c.detail(400, "Invalid input received: volume_id is a required property");
    return nullptr;
  }
  // Validated even when the volume turns out to be available, so a malformed force is refused
  // regardless of state.
  auto force = forceField(c, req);
  if (!force) return nullptr;
  Resource* vol = FindVolume(c, volumeID);
  if (!vol) return nullptr;
  // force only widens the choice from available to in-use; a volume in another state, such as
  // extending, is refused even with it.
  if (StateIn(*vol, {"available"}) || (StateIn(*vol, {"in-use"}) && *force)) return vol;
  std::string refusal = "Invalid volume: Volume {id} status must be available, but current status is: {state}.";
  // Reached for an in-use volume only when force was false, so the hint is not shown to someone
  // who already passed it.
  if (StateIn(*vol, {"in-use"})) refusal += " Pass force to copy an attached volume (the copy will be crash-consistent).";
  RefuseState(c, *vol, refusal);
  return nullptr;
}

// Creates a resource of kind k from a volume, with k.singular naming the wrapper key of the body.
// Returns nullptr when the request was turned down. source may be null; otherwise it receives the
// volume, but only on success, so it must not be read after a nullptr.
Resource* CreateCopy(Call& c, const ResourceKind& k, Resource** source) {
  auto req = CinderBody(c, k.singular);
  if (!req) return nullptr;
  Resource* vol = CopySource(c, *req);
  if (!vol) return nullptr;
  Object made = k.make(&c, "", *req, c.world.collection(k.collection).size() + 1, c.wall);
  // Set after k.make so that the copy takes its volume id and size from the volume itself,
  // whatever the request said; a volume without a size counts as 1.
  made.set("volume_id", vol->id);
  made.set("size", NumberOr(vol->body, "size", 1));
  if (source) *source = vol;
  return &CreateSettling(c.world, k, c.caller.projectID, std::move(made));
}

namespace {

void listVolumesBrief(Call& c) { listVolumes(c, true); }

void listVolumesDetail(Call& c) { listVolumes(c, false); }

}  // namespace

void RegisterVolume(Router& r) {
  // These state names are compared as plain strings by the handlers: "available", for instance, is
  // what extending, attaching, copying and deleting test for. Renaming one here means changing
  // those checks too.
  r.addKind({.singular = "volume",
             .plural = "volumes",
             .buildState = "creating",
             .readyState = "available",
             .deletingState = "deleting",
             .brief = {"id", "name"},
             .make = makeVolume});
  r.openstack("GET", "volume/v3/volumes", listVolumesBrief);
  // The path volumes/detail also fits the volumes/{id} pattern registered next, so check how the
  // router chooses between them before reordering these.
  r.openstack("GET", "volume/v3/volumes/detail", listVolumesDetail);
  r.openstack("GET", "volume/v3/volumes/{id}", getVolume);
  r.openstack("POST", "volume/v3/volumes", createVolume);
  r.openstack("POST", "volume/v3/volumes/{id}/action", volumeAction);
  r.openstack("DELETE", "volume/v3/volumes/{id}", deleteVolume);
  r.openstack("GET", "compute/v2.1/servers/{server}/os-volume_attachments", listAttachments);
  r.openstack("GET", "compute/v2.1/servers/{server}/os-volume_attachments/{volume}", getAttachment);
  r.openstack("POST", "compute/v2.1/servers/{server}/os-volume_attachments", attachVolume);
  // Detaching is an operator's act (tier 1), not a destructive one, though it is a DELETE.
  r.openstack("DELETE", "compute/v2.1/servers/{server}/os-volume_attachments/{volume}", detachVolume, 1);
}

}  // namespace vesksim
