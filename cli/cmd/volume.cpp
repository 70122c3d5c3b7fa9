// Block storage volumes: list, create, attach to and detach from an instance, grow
// and delete, through the gateway's block storage and compute proxies.
#include <cmath>
#include <limits>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Turns the volume subcommands into requests to the block storage and compute services behind the
// gateway. Parsing fills a shared options struct, a request function maps it to a path and body,
// and a handler passes the request to App, which sends it and shows the answer. Waiting is added
// as a follow-up step that receives the same client and the answer. Extending differs: it reads
// the volume first and refuses a size that would not grow it. Detaching and deleting call for
// confirmation before they send.
std::string volumePath(const std::string& id) { return memberPath(kVolumesPath, id); }
// Attachments hang under the server, not the volume, so attaching and detaching go to the compute
// service: for srv-1 the path is that server's own, followed by /os-volume_attachments.
std::string attachmentsPath(const std::string& server) {
  return memberPath(kServersPath, server) + "/os-volume_attachments";
}

// ---- options and requests ----

struct CreateOpts {
  // The zero is only a placeholder: --size-gb is marked Required, so parsing replaces it before
  // createRequest reads it.
  int64_t sizeGB = 0;
  // An empty string stands for a flag that was not given. Image and snapshot exclude each other,
  // but that rule is kept by the command's flags and not by this struct.
  std::string name, image, snapshot, type, availabilityZone;
  bool wait = false;
};

Request createRequest(const CreateOpts& o) {
  // The size is the service's to judge (against the snapshot's size, the quota).
  Object v{{"size", o.sizeGB}};
  // Unset options are left out rather than sent empty, so the service applies its own defaults.
  // With only --name data --size-gb 10 the volume object is {"size": 10, "name": "data"}, which
  // asks for a blank volume.
  if (!o.name.empty()) v.set("name", o.name);
  if (!o.image.empty()) v.set("imageRef", o.image);
  if (!o.snapshot.empty()) v.set("snapshot_id", o.snapshot);
  if (!o.type.empty()) v.set("volume_type", o.type);
  if (!o.availabilityZone.empty()) v.set("availability_zone", o.availabilityZone);
  return veskclient::OpenStack("POST", kVolumesPath, Object{{"volume", std::move(v)}});
}

// Shared by attach and detach, which need the same pair of ids.
struct AttachOpts {
  std::string id, server;
};

Request attachRequest(const AttachOpts& o) {
  return veskclient::OpenStack("POST", attachmentsPath(o.server),
                               Object{{"volumeAttachment", Object{{"volumeId", o.id}}}});
}

// The volume id doubles as the attachment's id in the path, so no lookup of the attachment is
// needed before the DELETE.
Request detachRequest(const AttachOpts& o) {
  return veskclient::OpenStack("DELETE", memberPath(attachmentsPath(o.server), o.id));
}

struct ExtendOpts {
  std::string id;
  int64_t sizeGB = 0;
};

// Growing is an action posted to the volume. new_size is the total size wanted, not the amount to
// add: a 10 GiB volume grown by 10 needs 20 here.
Request extendRequest(const ExtendOpts& o) {
  return veskclient::OpenStack("POST", volumePath(o.id) + "/action",
                               Object{{"os-extend", Object{{"new_size", o.sizeGB}}}});
}

struct DeleteOpts {
  std::string id;
  bool wait = false;
};

// The size member as a whole number of GiB; 0 when missing or not a number.
int64_t wholeSize(const Value& volume) {
  const Value* size = volume.get("size");
  // JSON numbers arrive as doubles. Infinity and NaN must be turned away before the conversion
  // below, since casting them to an integer is undefined.
  if (!size || !size->isNumber() || !std::isfinite(size->asNumber())) return 0;
  // Fractions are cut toward zero, so 10.9 counts as 10.
  const double n = std::trunc(size->asNumber());
  // The largest int64_t has no exact double and rounds up to 2^63, which no longer fits. The test
  // is therefore >= and not >, so that 2^63 itself is clamped and never reaches the cast.
  if (n >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  if (n <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);
}

struct GetOpts {
  std::string id;
};

// ---- handlers ----

void listVolumes(App& app) {
  app.osList(kVolumeListPath, "volumes", {{"ID", "id"}, {"NAME", "name"}, {"SIZE", "size"}, {"STATUS", "status"}});
}

// Without --wait the command ends once the service has accepted the request, when the volume may
// still be in the making.
void createVolume(App& app, const CreateOpts& o) {
  // The creation answer is shown, not the state the wait saw last.
  SendOpts send{.unwrap = "volume"};
  if (o.wait) {
    // Runs after the POST has been answered, on the client that sent it. Only app is captured,
    // since the id to wait for comes from the answer.
    send.then = [&app](veskclient::Client& c, const Value& answer) {
      const auto id = createdID(answer, "volume");
      // The request has been accepted by this point, so this failure means that the wait is
      // impossible, not that no volume was created.
      if (!id) throw failure("create answered without a volume id; cannot --wait");
      app.waitAfter(c, "volume", *id, "available");
    };
  }
  app.send(createRequest(o), send);
}

void attachVolume(App& app, const AttachOpts& o) {
  const Request req = attachRequest(o);
  app.send(req, {.unwrap = "volumeAttachment"});
}

void detachVolume(App& app, const AttachOpts& o) {
  // Only tier 1, yet a detach under a running guest can lose its unflushed writes: ask.
  app.confirm("Detach volume " + o.id + " from " + o.server);
  // Built after the question and addressed to the server named in it, so the prompt and the
  // request speak of the same pair of ids.
  const Request req = detachRequest(o);
  app.send(req);
}

// Reads, compares, then sends. The order matters: the comparison spares the user a request that
// the service would reject, and the message can name the real size.
void extendVolume(App& app, const ExtendOpts& o) {
  // The current size is read even for a dry run: the refusal below needs it, and a
  // refused size must not be shown as a request that would be sent.
  veskclient::Client c = app.client();
  const Value volume = veskout::UnwrapList(c.Send(veskclient::OpenStack("GET", volumePath(o.id))), "volume");
  const int64_t current = wholeSize(volume);
  // Equal sizes are refused too. At 10 GiB, a request for 10 or 5 stops here and one for 20 goes
  // on. If the answer carried no usable size, current is 0, so a positive size passes and the
  // service has the last word.
  if (current >= o.sizeGB) {
    const std::string n = std::to_string(current);
    throw usageError("volume " + o.id + " is already " + n +
                     " GiB — Cinder cannot shrink a volume; --size-gb must be greater than " + n);
  }
  // Hands over the client that made the read, so both requests go through the same one.
  app.send(extendRequest(o), {.client = &c});
}

void deleteVolume(App& app, const DeleteOpts& o) {
  app.confirm("Delete volume " + o.id);
  SendOpts send;
  // The wait needs only the id from the options, so the answer is ignored. The captures are
  // references: the options must live until the send is over, which the run lambda's shared
  // pointer ensures.
  if (o.wait) send.then = [&](veskclient::Client& c, const Value&) { app.waitAfter(c, "volume", o.id, "deleted"); };
  app.send(veskclient::OpenStack("DELETE", volumePath(o.id)), send);
}

void getVolume(App& app, const GetOpts& o) { app.osGet(kVolumesPath, o.id, "volume"); }

// ---- builders ----

cmdtree::Command volumeListCmd(App& app) {
  return cmdtree::Command("list", "List volumes")
      .example("  vesk volume list\n  vesk volume list -o json --query \"[?name=='data']\"")
      .noArgs()
      .run([&app] { listVolumes(app); });
}

cmdtree::Command volumeCreateCmd(App& app) {
  // The run lambda shares ownership of this struct, which keeps the raw pointers given to the
  // flags valid until the command runs. The same holds for the other builders here that take
  // options.
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create", "Create a volume (tier 1; blank, from an --image, or from a --snapshot)")
      .example("  vesk volume create --name data --size-gb 10\n"
               "  vesk volume create --name restored --size-gb 10 --snapshot snap-1")
      .noArgs()
      .flag(&o->sizeGB, "size-gb", "volume size in GiB (required; must be >= the snapshot's size)", cmdtree::Required)
      .flag(&o->name, "name", "volume name")
      .flag(&o->image, "image", "image id (bootable volume)")
      .completeFlag("image", imageValues(app))
      .flag(&o->snapshot, {.name = "snapshot",
                           .help = "snapshot id to restore from (see vesk volume snapshot list)",
                           .complete = app.flagIDs(kSnapshotListPath, "snapshots")})
      .flag(&o->type, "type", "volume type")
      .flag(&o->availabilityZone, "availability-zone", "availability zone")
      .flag(&o->wait, "wait", "wait until the volume is available (exit 4 on timeout, 5 on error)")
      .mutuallyExclusive({"image", "snapshot"})
      .run([&app, o] { createVolume(app, *o); });
}

cmdtree::Command volumeAttachCmd(App& app) {
  auto o = std::make_shared<AttachOpts>();
  return cmdtree::Command("attach <volume-id>", "Attach a volume to an instance (tier 1)")
      .example("  vesk volume attach vol-1 --server srv-1")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kVolumeListPath, "volumes"))
      .flag(&o->server, {.name = "server",
                         .help = "instance id to attach to (required)",
                         .opts = cmdtree::Required,
                         .complete = app.flagIDs(kServerListPath, "servers")})
      .run([&app, o] { attachVolume(app, *o); });
}

cmdtree::Command volumeDetachCmd(App& app) {
  auto o = std::make_shared<AttachOpts>();
  return cmdtree::Command("detach <volume-id>", "Detach a volume from an instance (tier 1)")
      .example("  vesk volume detach vol-1 --server srv-1")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kVolumeListPath, "volumes"))
      .flag(&o->server, {.name = "server",
                         .help = "instance id to detach from (required)",
                         .opts = cmdtree::Required,
                         .complete = app.flagIDs(kServerListPath, "servers")})
      .run([&app, o] { detachVolume(app, *o); });
}

cmdtree::Command volumeExtendCmd(App& app) {
  // Required only makes sure that a size is given. Whether it is large enough cannot be known at
  // parse time and is left to extendVolume.
  auto o = std::make_shared<ExtendOpts>();
  return cmdtree::Command("extend <id>", "Grow a volume to --size-gb (tier 1; Cinder cannot shrink)")
      .longHelp(
          "Grow a volume to --size-gb GiB.\n\n"
          "The block storage service has no shrink: its extend action only moves the size up,\n"
          "and a smaller size is rejected upstream, after the fact. The current size is\n"
          "therefore read first, so that a size that would not grow the volume is refused\n"
          "here, with the real number.\n\n"
          "The guest file system is not grown: resize it inside the instance afterwards\n"
          "(for example growpart and resize2fs, or xfs_growfs).")
      .example("  vesk volume extend vol-1 --size-gb 20")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kVolumeListPath, "volumes"))
      .flag(&o->sizeGB, "size-gb", "new size in GiB (required; must be larger than the current size)", cmdtree::Required)
      .run([&app, o] { extendVolume(app, *o); });
}

cmdtree::Command volumeDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <id>", "Delete a volume (tier 2; confirmation unless --yes)")
      .example("  vesk volume delete vol-1\n"
               "  vesk volume delete vol-1 --yes --wait")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kVolumeListPath, "volumes"))
      .flag(&o->wait, "wait", "wait until the volume is gone (exit 4 on timeout, 5 on error)")
      .run([&app, o] { deleteVolume(app, *o); });
}

cmdtree::Command volumeGetCmd(App& app) {
  auto o = std::make_shared<GetOpts>();
  return cmdtree::Command("get <id>", "Show one volume")
      .longHelp(
          "Show one volume: its size, status and, under \"attachments\", the instances it is attached to.")
      .example("  vesk volume get 7b2d4f6a-vol\n  vesk volume get 7b2d4f6a-vol -o json --query status")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kVolumeListPath, "volumes"))
      .run([&app, o] { getVolume(app, *o); });
}

}  // namespace

// The snapshot and backup families hang under this command as groups of their own, which is why
// their commands read vesk volume snapshot and vesk volume backup.
cmdtree::Command volumeCmd(App& app) {
  return cmdtree::Command("volume", "Block storage (Cinder) operations")
      .noArgs()
      .add(volumeListCmd(app))
      .add(volumeGetCmd(app))
      .add(volumeCreateCmd(app))
      .add(volumeAttachCmd(app))
      .add(volumeDetachCmd(app))
      .add(volumeExtendCmd(app))
      .add(volumeDeleteCmd(app))
      .add(volumeSnapshotCmd(app))
      .add(volumeBackupCmd(app));
}

}  // namespace veskcmd
