// Volume snapshots under the OpenStack proxy: taken of an available volume (or an
// attached one, forced), the source of new volumes.
#include "sim/routes/volume.hpp"

namespace vesksim {

namespace {

// Builds snapshot bodies and serves their creation. RegisterVolumeSnapshot ties makeSnapshot to
// the kind, and postSnapshot leaves the request checks and the copy to CreateCopy, answering 202
// with the new body.
Object makeSnapshot(const Call*, const std::string&, const Object& req, std::size_t seq, Wall at) {
  return Object{
      {"name", TextOr(req, "name", "sim-snapshot-" + std::to_string(seq))},
      {"volume_id", TextOr(req, "volume_id", "")},
      {"size", NumberOr(req, "size", 10)},
      {"metadata", Object{}},
      {"description", Nullable(req, "description")},
      {"created_at", RFC3339(at)},
      {"updated_at", Value()},
  };
}

// ---- routes ----

void postSnapshot(Call& c) {
  // Passing nullptr for the source is enough because a snapshot, unlike a backup, does not change
  // the volume's status here. On failure CreateCopy has already answered, so nothing more is sent.
  if (Resource* snap = CreateCopy(c, *c.router.kind(coll::kSnapshots), nullptr)) c.json(202, Object{{"snapshot", snap->body}});
}

}  // namespace

// Deletion is limited to settled snapshots: one still "creating" is refused with the message
// below.
void RegisterVolumeSnapshot(Router& r) {
  RegisterOpenStackKind(r, "volume/v3/snapshots",
                        {.singular = "snapshot",
                         .plural = "snapshots",
                         .buildState = "creating",
                         .readyState = "available",
                         .deletingState = "deleting",
                         .brief = {"id", "name"},
                         .make = makeSnapshot},
                        {.detail = true,
                         .remove = true,
                         .deleteStatus = 202,
                         .deletableIn = {"available", "error"},
                         .deleteRefusal = "Invalid snapshot: Snapshot status must be available or error, currently '{state}'."});
  r.openstack("POST", "volume/v3/snapshots", postSnapshot);
}

}  // namespace vesksim
