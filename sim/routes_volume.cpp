// Block storage: volumes and backups under the OpenStack proxy.
#include "collections.hpp"
#include "util.hpp"

namespace vesksim {

namespace {

std::string text(const Object& o, std::string_view key, std::string fallback) {
  const Value* v = o.find(key);
  return v && v->isString() && !v->asString().empty() ? v->asString() : fallback;
}

double number(const Object& o, std::string_view key, double fallback) {
  const Value* v = o.find(key);
  return v && v->isNumber() ? v->asNumber() : fallback;
}

}  // namespace

void RegisterVolume(Router& r) {
  ResourceKind volumes;
  volumes.collection = "volumes";
  volumes.singular = "volume";
  volumes.plural = "volumes";
  volumes.buildState = "creating";
  volumes.readyState = "available";
  volumes.deletingState = "deleting";
  volumes.make = [](const Call*, const std::string&, const Object& req, std::size_t seq) {
    return Object{
        {"name", text(req, "name", "sim-volume-" + std::to_string(seq))},
        {"size", number(req, "size", 10)},
        {"volume_type", text(req, "volume_type", "standard")},
        {"availability_zone", "nova"},
        {"bootable", "false"},
        {"attachments", Array{}},
        {"description", req.find("description") ? *req.find("description") : Value()},
        {"created_at", NowRFC3339()},
    };
  };
  volumes.brief = [](const Object& body) {
    Object o;
    for (const char* k : {"id", "name"}) {
      if (const Value* v = body.find(k)) o.set(k, *v);
    }
    return Value(std::move(o));
  };
  RegisterOpenStackKind(r, "volume/v3/volumes", std::move(volumes),
                        {.list = true, .detail = true, .get = true, .create = true, .remove = true,
                         .createStatus = 202, .deleteStatus = 202});

  ResourceKind backups;
  backups.collection = "backups";
  backups.singular = "backup";
  backups.plural = "backups";
  backups.buildState = "creating";
  backups.readyState = "available";
  backups.deletingState = "deleting";
  backups.make = [](const Call*, const std::string&, const Object& req, std::size_t seq) {
    return Object{
        {"name", text(req, "name", "sim-backup-" + std::to_string(seq))},
        {"volume_id", text(req, "volume_id", "")},
        {"size", number(req, "size", 10)},
        {"is_incremental", req.find("incremental") && req.find("incremental")->isBool() &&
                               req.find("incremental")->asBool()},
        {"created_at", NowRFC3339()},
    };
  };
  RegisterOpenStackKind(r, "volume/v3/backups", std::move(backups),
                        {.list = true, .detail = true, .get = true, .create = true, .remove = true,
                         .createStatus = 202, .deleteStatus = 202});
}

}  // namespace vesksim
