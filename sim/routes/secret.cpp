// The secrets manager under the OpenStack proxy (key-manager/v1/secrets): payloads stored
// once, metadata that never carries them, the payload read on its own path.
#include <charconv>

#include "sim/kit.hpp"

namespace vesksim {

namespace {

// The routes and secretRef both build on this path, so the references handed to clients lead back
// to the handlers below.
const std::string kPath = "key-manager/v1/secrets";
// The store's own ceiling on a payload.
constexpr std::size_t kMaxSecretBytes = 20000;

const ResourceKind& secretKind(const Call& c) { return *c.router.kind(coll::kSecrets); }

bool supportedType(const std::string& t) {
  return t == "opaque" || t == "passphrase" || t == "symmetric" || t == "private" || t == "public" ||
         t == "certificate";
}

// The spellings are matched exactly: the charset may follow the semicolon with or without one
// space, but "charset=UTF-8" in capitals is refused.
bool supportedContentType(const std::string& t) {
  return t == "text/plain" || t == "text/plain;charset=utf-8" || t == "text/plain; charset=utf-8" ||
         t == "application/octet-stream";
}

Object makeSecret(const Call* c, const std::string& id, const Object& req, std::size_t seq, Wall at) {
  const std::string now = RFC3339(at);
  const std::string contentType = TextOr(req, "payload_content_type", "text/plain");
  // The creator is the credential when the caller has one, otherwise the user, and empty when
  // there is no call. The leading underscore of "_payload" is what makes view leave it out, so it
  // must not be renamed without one.
  return Object{{"name", TextOr(req, "name", Numbered("secret-", seq))},
                {"secret_type", TextOr(req, "secret_type", "opaque")},
                {"content_types", Object{{"default", contentType}}},
                {"created", now},
                {"updated", now},
                {"expiration", Value()},
                {"algorithm", Value()},
                {"bit_length", Value()},
                {"mode", Value()},
                {"creator_id", c ? c->caller.credentialID.empty() ? c->caller.userID : c->caller.credentialID : ""},
                {"_payload", TextOr(req, "payload", "sim-payload")}};
}

std::string secretRef(const Call& c, const std::string& id) {
  return c.world.baseURL + "/v1/openstack/" + kPath + "/" + id;
}

// The metadata as the store shows it: the reference instead of the bare id, never the payload.
Object view(const Call& c, const Resource& r) {
  Object out;
  for (const auto& [k, v] : r.body) {
    // Any member starting with an underscore is private to the simulator. A new member that
    // clients must not see needs that prefix, as everything else in the body is shown.
    if (k != "id" && !k.empty() && k.front() != '_') out.set(k, v);
  }
  out.set("secret_ref", secretRef(c, r.id));
  return out;
}

// An absent parameter gives the fallback. An empty result means the 400 has already been written,
// so the caller must only return.
std::optional<std::size_t> queryNumber(Call& c, std::string_view name, std::size_t fallback) {
  auto text = c.req.queryValue(name);
  if (!text) return fallback;
  std::size_t n = 0;
  // Parsing into an unsigned type accepts no sign or leading space, and the end check refuses
  // trailing text. So "-1", "10abc", an empty value and a number too large for the type all get
  // the 400.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) {
    c.detail(400, "Invalid " + std::string(name) + " \"" + *text + "\": must be a non-negative integer");
    return std::nullopt;
  }
  return n;
}

// ---- handlers ----

// The whole list unless "limit" asks for a page; "offset" skips, "next" links onward.
void listSecrets(Call& c) {
  // The list is fetched before the parameters are read because its size is the default limit,
  // which makes a request without "limit" return everything from the offset on.
  const auto all = c.world.collection(coll::kSecrets).list(c.caller.projectID, c.now);
  const auto offset = queryNumber(c, "offset", 0);
  if (!offset) return;
  const auto limit = queryNumber(c, "limit", all.size());
  if (!limit) return;
  Array out;
  // With 5 secrets, offset 2 and limit 2 give items 2 and 3, and since 4 is below 5 a link to
  // offset 4 follows. That page holds the last item and has no link. An offset past the end gives
  // an empty list.
  for (std::size_t i = *offset; i < all.size() && out.size() < *limit; ++i) out.push_back(view(c, *all[i]));
  // The total counts all of the project's secrets, not just those on this page.
  Object answer{{"secrets", std::move(out)}, {"total", static_cast<double>(all.size())}};
  if (*offset + *limit < all.size()) {
    answer.set("next", c.world.baseURL + c.req.path + "?limit=" + std::to_string(*limit) +
                           "&offset=" + std::to_string(*offset + *limit));
  }
  c.json(200, answer);
}

void storeSecret(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  const Value* payload = body->find("payload");
  if (!payload || !payload->isString()) return c.detail(400, "Provided object does not match schema 'Secret': 'payload' is required");
  if (payload->asString().empty()) return c.detail(400, "If 'payload' specified, must be non empty");
  // The size is that of the text as sent, so a base64 payload is measured in its longer encoded
  // form. Exactly 20000 bytes still pass.
  if (payload->asString().size() > kMaxSecretBytes) {
    return c.detail(413, "Could not add secret data as it was too large: the payload is over " +
                             std::to_string(kMaxSecretBytes) + " bytes");
  }
  // The defaults here and for secret_type below must equal those in makeSecret, which reads the
  // body again. If they drifted apart, one value would be checked and another stored.
  const std::string contentType = TextOr(*body, "payload_content_type", "text/plain");
  if (!supportedContentType(contentType)) {
    return c.detail(400, "Provided object does not match schema 'Secret': payload_content_type '" + contentType +
                             "' is not supported");
  }
  // Only the binary type has to be base64; text payloads are taken as they are.
  if (contentType == "application/octet-stream" && !Base64Decode(payload->asString())) {
    return c.detail(400, "Provided object does not match schema 'Secret': an application/octet-stream payload must "
                         "be base64-encoded");
  }
  if (const std::string type = TextOr(*body, "secret_type", "opaque"); !supportedType(type)) {
    return c.detail(400, "Provided object does not match schema 'Secret': secret_type '" + type + "' is not supported");
  }
  const ResourceKind& k = secretKind(c);
  // makeSecret is called directly with this call, so the secret records who created it.
  Resource& r = CreateSettling(c.world, k, c.caller.projectID, makeSecret(&c, "", *body, 0, c.wall));
  // Only the reference is returned, so the client takes the secret's id from its last path
  // segment.
  c.json(201, Object{{"secret_ref", secretRef(c, r.id)}});
}

void getSecret(Call& c) {
  if (Resource* r = FindOwned(c, secretKind(c), c.param("id"))) c.json(200, view(c, *r));
}

void getPayload(Call& c) {
  Resource* r = FindOwned(c, secretKind(c), c.param("id"));
  if (!r) return;
  const Value* types = r->body.find("content_types");
  // A secret whose content_types is missing or not an object is served as plain text.
  const std::string contentType = types && types->isObject() ? types->getString("default") : "text/plain";
  const std::string* accept = c.req.header("accept");
  if (accept && *accept != "*/*" && accept->find(contentType) == std::string::npos) {
    return c.detail(406, "Wrong payload content-type: the secret is " + contentType + ", not " + *accept);
  }
  // The response is filled in by hand because the body is the bare payload under its own content
  // type, not a JSON document.
  c.res.status = 200;
  c.res.contentType = contentType;
  c.res.body = TextOr(r->body, "_payload", "");
}

void deleteSecret(Call& c) {
  Resource* r = FindOwned(c, secretKind(c), c.param("id"));
  if (!r) return;
  c.world.collection(coll::kSecrets).erase(r->id);
  c.res.empty(204);
}

}  // namespace

void RegisterSecret(Router& r) {
  r.addKind({.singular = "secret", .plural = "secrets", .buildState = "ACTIVE", .readyState = "ACTIVE", .make = makeSecret});
  r.openstack("GET", kPath, listSecrets);
  r.openstack("POST", kPath, storeSecret);
  r.openstack("GET", kPath + "/{id}", getSecret);
  r.openstack("GET", kPath + "/{id}/payload", getPayload);
  r.openstack("DELETE", kPath + "/{id}", deleteSecret);
}

}  // namespace vesksim
