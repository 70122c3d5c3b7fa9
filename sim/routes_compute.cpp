// Compute: servers under the OpenStack proxy, building then active on the settle timer.
#include "collections.hpp"
#include "util.hpp"

namespace vesksim {

namespace {

// A missing key, a value that is not a string and an empty string all give the fallback, so a
// request with an empty name still gets a generated one.
std::string text(const Object& o, std::string_view key, std::string fallback) {
  const Value* v = o.find(key);
  return v && v->isString() && !v->asString().empty() ? v->asString() : fallback;
}

// Pads to at least five digits: 7 gives sim-server-00007, while 123456 is kept whole. The size
// test must stay, because 5 - n.size() is unsigned and would wrap for longer numbers.
std::string numbered(std::string_view stem, std::size_t seq) {
  std::string n = std::to_string(seq);
  if (n.size() < 5) n.insert(0, 5 - n.size(), '0');
  return std::string(stem) + n;
}

}  // namespace

void RegisterCompute(Router& r) {
  ResourceKind servers;
  servers.collection = "servers";
  servers.singular = "server";
  servers.plural = "servers";
  servers.stateField = "status";
  servers.buildState = "BUILD";
  servers.readyState = "ACTIVE";
  // The call may be null, in which case user_id reads "seed"; test c before using it for anything
  // else here.
  servers.make = [](const Call* c, const std::string& id, const Object& req, std::size_t seq) {
    const std::string now = NowRFC3339();
    Value metadata = req.find("metadata") && req.find("metadata")->isObject() ? *req.find("metadata") : Value(Object{});
    Value key = req.find("key_name") && req.find("key_name")->isString() ? *req.find("key_name") : Value();
    return Object{
        {"name", text(req, "name", numbered("sim-server-", seq))},
        {"flavor", Object{{"id", text(req, "flavorRef", "m1.small")}}},
        {"image", Object{{"id", text(req, "imageRef", "")}}},
        {"addresses", Object{}},
        {"metadata", std::move(metadata)},
        {"key_name", std::move(key)},
        {"user_id", c ? Value(c->caller.userID) : Value("seed")},
        {"created", now},
        {"updated", now},
        {"links", Array{Object{{"rel", "self"}, {"href", "/v1/openstack/compute/v2.1/servers/" + id}}}},
    };
  };
  // Copies just these three members and skips one that is absent, rather than writing a null for
  // it.
  servers.brief = [](const Object& body) {
    Object o;
    for (const char* k : {"id", "name", "links"}) {
      if (const Value* v = body.find(k)) o.set(k, *v);
    }
    return Value(std::move(o));
  };
  // The kind is moved from here, so finish setting its fields above this call.
  RegisterOpenStackKind(r, "compute/v2.1/servers", std::move(servers),
                        {.list = true, .detail = true, .get = true, .create = true, .remove = true,
                         .createStatus = 202, .deleteStatus = 204});
}

}  // namespace vesksim
