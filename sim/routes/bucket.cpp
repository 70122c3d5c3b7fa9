// Object storage under /v1/object-storage: the tenant's RGW user and its S3 keypair,
// buckets with versioning, S3-style pages of object keys, and presigned links.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>

#include "sim/kit.hpp"

namespace vesksim {

namespace {

// Starting value of a project's bucket ceiling. It is copied into the RGW user's body, where
// setObjectStorage() can change it.
constexpr std::int64_t kDefaultMaxBuckets = 10;
constexpr std::int64_t kDefaultPresignSeconds = 300;
// Longest lifetime presign() accepts, in seconds: 604800. A longer one is refused, not shortened.
constexpr std::int64_t kMaxPresignSeconds = 7 * 24 * 3600;  // S3's own ceiling
// Cap on one page of keys. Unlike the presign ceiling, a larger limit is accepted and cut down to
// this.
constexpr std::int64_t kMaxKeysPerPage = 1000;
const std::string kEndpoint = "https://objects.vesk.cloud";

const ResourceKind& bucketKind(const Call& c) { return *c.router.kind(coll::kBuckets); }

// The project's RGW user, created with a fresh keypair on first use.
Resource& rgwUser(World& w, const std::string& project, Clock::time_point now, Wall at) {
  // The project id is also the user's id, so a project has one user, and later calls find the same
  // keypair. Even a read such as listBuckets() may be the call that creates it.
  Collection& users = w.collection(coll::kBucketUsers);
  if (Resource* u = users.get(project, now)) return *u;
  Resource r;
  r.id = project;
  r.project = project;
  r.body = Object{{"user", "tenant-" + project.substr(0, 12)},
                  {"access_key", "VESK" + Hex(RandomBytes(8))},
                  {"secret_key", RandomToken("", 30)},
                  {"max_buckets", kDefaultMaxBuckets},
                  {"created_at", RFC3339(at)}};
  return users.insert(std::move(r));
}

Object keypair(const Resource& user) {
  // Picks the fields to show, so that max_buckets and created_at stay out of the credentials
  // answer.
  Object out = Pick(user.body, {"access_key", "secret_key", "user"});
  out.set("endpoint", kEndpoint);
  return out;
}

// RGW's own refusals keep their S3 code, with the gateway's "detail" text.
void s3Error(Call& c, int status, std::string_view code, const std::string& text) {
  c.json(status, Object{{"code", std::string(code)}, {"detail", text}});
}

// S3 bucket naming: 3-63 characters of a-z, 0-9, "." and "-", a letter or digit at
// both ends, no ".." and nothing shaped like an IPv4 address.
bool validBucketName(std::string_view s) {
  // The length test comes first, so front() and back() below have a character to read.
  if (s.size() < 3 || s.size() > 63) return false;
  auto alnum = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
  if (!alnum(s.front()) || !alnum(s.back()) || s.find("..") != std::string_view::npos) return false;
  bool allDigitsAndDots = true;
  for (char ch : s) {
    if (!alnum(ch) && ch != '.' && ch != '-') return false;
    // Stays true while the name holds nothing but digits and dots, so "123.45" is refused at the
    // end; a single letter or dash clears it.
    allDigitsAndDots = allDigitsAndDots && ((ch >= '0' && ch <= '9') || ch == '.');
  }
  return !allDigitsAndDots;
}

// The objects of a bucket: key → {size_bytes, modified, etag}, kept in key order.
const Object& objectsOf(const Resource& b) {
  // The shared empty object gives the returned reference something lasting to point to when a
  // bucket has no object map.
  static const Object none;
  const Value* o = b.body.find("_objects");
  return o && o->isObject() ? o->asObject() : none;
}

// Counts and sizes are added up from the object map on each call instead of being stored, so
// seeding objects cannot leave them stale. The map itself is not part of the result.
Object view(const Resource& b) {
  double size = 0;
  for (const auto& [key, obj] : objectsOf(b)) size += obj.get("size_bytes") ? obj.get("size_bytes")->asNumber() : 0;
  Object out = Pick(b.body, {"name", "created_at", "modified"});
  out.set("objects", static_cast<double>(objectsOf(b).size()));
  out.set("size_bytes", size);
  return out;
}

// The caller's bucket, or 404 NoSuchBucket.
Resource* findBucket(Call& c, const std::string& name) {
  Resource* b = c.world.collection(coll::kBuckets).get(name, c.now);
  // Bucket names are shared by all projects, so the owner must be compared. Another project's
  // bucket gets the same 404 as a missing one, which does not reveal that it exists.
  if (!b || b->project != c.caller.projectID) {
    s3Error(c, 404, "NoSuchBucket", "The specified bucket does not exist: " + name);
    return nullptr;
  }
  return b;
}

// Serves createBucket() and seeding alike. The numbered name is used when the request brings none,
// which createBucket() has already ruled out.
Object makeBucket(const Call*, const std::string&, const Object& req, std::size_t seq, Wall at) {
  const std::string now = RFC3339(at);
  return Object{{"name", TextOr(req, "name", Numbered("bucket-", seq))},
                {"created_at", now},
                {"modified", now},
                {"versioning", "suspended"},
                {"_objects", Object{}}};
}

// A whole number from the query, or nullopt (and a 422 naming it) when malformed or
// outside [min, max].
std::optional<std::int64_t> queryInteger(Call& c, std::string_view name, std::int64_t fallback, std::int64_t min,
                                         std::int64_t max) {
  auto text = c.req.queryValue(name);
  // The fallback is returned without a range check, so callers must pass one that fits their own
  // bounds.
  if (!text) return fallback;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  std::string msg;
  // from_chars reports empty and overflowing text through `ec`, and the end test catches trailing
  // characters, as in "12x". It accepts neither leading spaces nor a plus sign.
  if (ec != std::errc() || end != text->data() + text->size()) {
    msg = "Input should be a valid integer, unable to parse string as an integer";
  } else if (n < min) {
    msg = "Input should be greater than or equal to " + std::to_string(min);
  } else if (n > max) {
    msg = "Input should be less than or equal to " + std::to_string(max);
  } else {
    return n;
  }
  c.invalid({{Array{"query", std::string(name)}, msg, "int_parsing"}});
  return std::nullopt;
}

// ---- handlers ----

void listBuckets(Call& c) {
  Resource& user = rgwUser(c.world, c.caller.projectID, c.now, c.wall);
  Array out;
  double size = 0;
  for (Resource* b : c.world.collection(coll::kBuckets).list(c.caller.projectID, c.now)) {
    Object v = view(*b);
    size += v.find("size_bytes")->asNumber();
    out.push_back(std::move(v));
  }
  // Taken before the array is moved into the answer, after which its size could no longer be
  // relied on.
  const double count = static_cast<double>(out.size());
  c.json(200, Object{{"buckets", std::move(out)},
                     {"owner", TextOr(user.body, "user", "")},
                     {"total_buckets", count},
                     {"total_size_bytes", size},
                     {"max_buckets", NumberOr(user.body, "max_buckets", kDefaultMaxBuckets)}});
}

void createBucket(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks checks(*body);
  const auto name = checks.text("name", true);
  if (name && !validBucketName(*name)) {
    checks.add("name",
               "Value error, a bucket name is 3-63 characters of a-z, 0-9, '.' and '-', begins and ends with a "
               "letter or digit, and is not an IP address",
               "value_error");
  }
  if (checks.refuse(c)) return;
  // The name is looked up before the quota, so a project at its ceiling still learns that a name
  // is taken. The code tells its own bucket from someone else's.
  if (Resource* taken = c.world.collection(coll::kBuckets).get(*name, c.now)) {
    if (taken->project == c.caller.projectID) {
      return s3Error(c, 409, "BucketAlreadyOwnedByYou", "You already own a bucket named " + *name);
    }
    return s3Error(c, 409, "BucketAlreadyExists", "The requested bucket name is not available: " + *name);
  }
  Resource& user = rgwUser(c.world, c.caller.projectID, c.now, c.wall);
  const auto held = c.world.collection(coll::kBuckets).list(c.caller.projectID, c.now).size();
  const auto ceiling = static_cast<std::size_t>(NumberOr(user.body, "max_buckets", kDefaultMaxBuckets));
  // The new bucket is not yet in `held`, hence >=. With a ceiling of 10, the tenth bucket is
  // created while 9 are held and the eleventh is refused.
  if (held >= ceiling) {
    return c.codeMessage(403, "quota_exceeded",
                         "bucket quota reached: this project holds " + std::to_string(held) + " of the " +
                             std::to_string(ceiling) +
                             " buckets its tier allows (object.max_buckets); delete a bucket or move to a higher "
                             "tier");
  }
  // The bucket's name is its id, which is what makes names unique across projects and lets
  // findBucket() look them up directly.
  Resource& b = c.world.collection(coll::kBuckets).insert(
      {*name, c.caller.projectID, makeBucket(&c, *name, *body, 0, c.wall), {}});
  Object answer = view(b);
  answer.set("owner", TextOr(user.body, "user", ""));
  c.json(201, answer);
}

void deleteBucket(Call& c) {
  Resource* b = findBucket(c, c.param("bucket"));
  if (!b) return;
  // Deletion does not cascade: a bucket with a single object left is refused and stays unchanged.
  if (const std::size_t n = objectsOf(*b).size(); n > 0) {
    return s3Error(c, 409, "BucketNotEmpty",
                   "The bucket you tried to delete is not empty: " + b->id + " holds " + std::to_string(n) +
                       " object(s); empty it with an S3 client first");
  }
  // Copied because erase() destroys the resource that `b` points to, and the answer still needs
  // the name.
  const std::string name = b->id;
  c.world.collection(coll::kBuckets).erase(name);
  c.json(200, Object{{"bucket", name}, {"deleted", true}});
}

void showVersioning(Call& c) {
  if (Resource* b = findBucket(c, c.param("bucket"))) {
    c.json(200, Object{{"bucket", b->id}, {"status", TextOr(b->body, "versioning", "suspended")}});
  }
}

void setVersioning(Call& c) {
  Resource* b = findBucket(c, c.param("bucket"));
  if (!b) return;
  auto body = c.bodyObject();
  if (!body) return;
  FieldChecks checks(*body);
  const auto status = checks.text("status", true);
  if (status && *status != "enabled" && *status != "suspended") {
    checks.add("status", "Input should be 'enabled' or 'suspended'", "literal_error");
  }
  if (checks.refuse(c)) return;
  // The setting is stored for showVersioning() to read back; the object map and the modified time
  // do not change.
  b->body.set("versioning", *status);
  c.json(200, Object{{"bucket", b->id}, {"status", *status}});
}

void presign(Call& c) {
  Resource* b = findBucket(c, c.param("bucket"));
  if (!b) return;
  const std::string key = c.param("key");
  // A malformed or out-of-range lifetime is already answered with a 422 when this comes back
  // empty, so the handler just returns.
  const auto expires = queryInteger(c, "expires_in", kDefaultPresignSeconds, 1, kMaxPresignSeconds);
  if (!expires) return;
  // A link is made just for a key that exists now, so a mistyped key fails here and not when the
  // link is used.
  if (!objectsOf(*b).find(key)) return s3Error(c, 404, "NoSuchKey", "The specified key does not exist: " + key);
  const Resource& user = rgwUser(c.world, c.caller.projectID, c.now, c.wall);
  const auto now = c.wall;
  const std::string stamp = RFC3339(now);
  // Dropping "-" and ":" from the RFC 3339 stamp gives the compact form used in X-Amz-Date; its
  // first eight characters are the day used in the credential scope below.
  std::string date;
  for (char ch : stamp) {
    if (ch != '-' && ch != ':') date += ch;
  }
  const std::string secret = TextOr(user.body, "secret_key", "");
  // The hash covers the secret, bucket, unencoded key, date and lifetime. The same request at the
  // same instant therefore repeats its signature, while a rotated secret changes it.
  const std::string signature = Hex(Sha256(secret + "\n" + b->id + "/" + key + "\n" + date + "\n" + std::to_string(*expires)));
  // The key in the link's path: "/" stays a separator, everything but the unreserved
  // characters is percent-encoded.
  std::string path;
  // Bytes are read as unsigned so that those above 127 compare correctly and are encoded one by
  // one. "a b/c" becomes "a%20b/c".
  for (unsigned char ch : key) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/';
    path += plain ? std::string(1, static_cast<char>(ch)) : "%" + Hex(std::string(1, static_cast<char>(ch)));
  }
  const std::string url = kEndpoint + "/" + b->id + "/" + path +
                          "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + TextOr(user.body, "access_key", "") +
                          "%2F" + date.substr(0, 8) + "%2Fdefault%2Fs3%2Faws4_request&X-Amz-Date=" + date +
                          "&X-Amz-Expires=" + std::to_string(*expires) +
                          "&X-Amz-SignedHeaders=host&X-Amz-Signature=" + signature;
  c.json(200, Object{{"bucket", b->id},
                     {"key", key},
                     {"method", "GET"},
                     {"url", url},
                     {"expires_in", *expires},
                     {"expires_at", RFC3339(now + std::chrono::seconds(*expires))}});
}

// One page of keys in order, S3 style: the continuation token is opaque to the caller
// (the last key of the page, encoded) and answers 400 when it is not one of ours.
void listObjects(Call& c) {
  Resource* b = findBucket(c, c.param("bucket"));
  if (!b) return;
  // The upper bound is the type's own maximum, so a large limit is not refused but cut to the page
  // cap below: limit=5000 gives pages of 1000.
  const auto limit = queryInteger(c, "limit", kMaxKeysPerPage, 1, std::numeric_limits<std::int64_t>::max());
  if (!limit) return;
  const std::string prefix = c.req.queryValue("prefix").value_or("");
  std::string after;
  if (auto token = c.req.queryValue("continuation_token")) {
    auto decoded = Base64Decode(*token);
    // The "k:" marker tells a token made here from other text that happens to decode; it is
    // stripped before the key is compared.
    if (!decoded || decoded->rfind("k:", 0) != 0) {
      return s3Error(c, 400, "InvalidArgument", "The continuation token provided is incorrect");
    }
    after = decoded->substr(2);
  }
  const std::size_t pageSize = static_cast<std::size_t>(std::min(*limit, kMaxKeysPerPage));
  Array page;
  bool truncated = false;
  std::string last;
  for (const auto& [key, obj] : objectsOf(*b)) {
    // Skips keys outside the prefix and those up to and including the last key of the previous
    // page. This relies on the map being in key order.
    if (key.compare(0, prefix.size(), prefix) != 0 || (!after.empty() && key <= after)) continue;
    // Tested when another matching key turns up, so `truncated` is true just when something
    // follows. With keys a, b, c and limit 2, the first page is a, b with a token for b; the
    // second is c, not truncated. With a and b alone, the first page is already final.
    if (page.size() == pageSize) {
      truncated = true;
      break;
    }
    Object row = obj.isObject() ? obj.asObject() : Object{};
    row.set("key", key);
    page.push_back(std::move(row));
    last = key;
  }
  // Braced initializers run left to right, so key_count reads the page size before the page is
  // moved on the next line. Swapping the two would count a moved-from array.
  Object answer{{"bucket", b->id}, {"prefix", prefix}, {"key_count", static_cast<double>(page.size())},
                {"objects", std::move(page)}, {"truncated", truncated}};
  if (truncated) answer.set("next_continuation_token", Base64URL("k:" + last));
  c.json(200, answer);
}

void credentials(Call& c) { c.json(200, keypair(rgwUser(c.world, c.caller.projectID, c.now, c.wall))); }

void rotateCredentials(Call& c) {
  Resource& user = rgwUser(c.world, c.caller.projectID, c.now, c.wall);
  // Both halves are replaced in place on the same user, so its name and bucket ceiling carry over.
  // Links presigned from now on use the new pair.
  user.body.set("access_key", "VESK" + Hex(RandomBytes(8)));
  user.body.set("secret_key", RandomToken("", 30));
  Object answer = keypair(user);
  answer.set("rotated_at", c.stamp());
  c.json(200, answer);
}

// ---- control ----

// Objects straight into a bucket: {"objects": [{"key", "size_bytes"?}...]} or
// {"count": n, "prefix": "p/"} for keys p/00001 ...; {"project"} for another project's.
void seedObjects(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  // Looks the bucket up directly and not through findBucket(), since a control call may seed any
  // project's bucket.
  Resource* b = c.world.collection(coll::kBuckets).get(c.param("bucket"), c.now);
  if (!b) return ControlError(c, 404, "no bucket " + c.param("bucket"));
  // Works on a copy that replaces the stored map at the end. Keys already present are kept unless
  // a seeded key has the same name.
  Object objects = objectsOf(*b);
  const std::string now = c.stamp();
  auto add = [&](const std::string& key, double size) {
    // The etag derives from the key alone, so seeding a key again gives the same etag even with
    // another size.
    objects.set(key, Object{{"size_bytes", size}, {"modified", now}, {"etag", Hex(Sha256(key)).substr(0, 32)}});
  };
  if (const Value* list = body->find("objects"); list && list->isArray()) {
    for (const Value& o : list->asArray()) {
      const Value* size = o.get("size_bytes");
      // Entries without a key are skipped, and a missing or non-numeric size counts as 1024 bytes.
      if (!o.getString("key").empty()) add(o.getString("key"), size && size->isNumber() ? size->asNumber() : 1024);
    }
  }
  // Clamped before the cast below, because converting a negative or huge double to an unsigned
  // integer is undefined. A count of 3 with prefix "p/" adds p/00001 to p/00003, next to any
  // listed objects.
  const double count = std::clamp(NumberOr(*body, "count", 0), 0.0, 100000.0);
  for (std::size_t i = 1; i <= static_cast<std::size_t>(count); ++i) {
    add(TextOr(*body, "prefix", "") + Numbered("", i), 1024);
  }
  b->body.set("_objects", std::move(objects));
  b->body.set("modified", now);
  c.json(200, view(*b));
}

// {"project"?, "max_buckets": n}: the ceiling the project's tier allows.
void setObjectStorage(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  const std::string project = TextOr(*body, "project", TheSeeds().project.id);
  Resource& user = rgwUser(c.world, project, c.now, c.wall);
  // A value that is missing or not a number leaves the ceiling as it was, and the answer then
  // reports the current one. Lowering it removes no bucket; createBucket() refuses new ones until
  // enough are deleted.
  if (const Value* n = body->find("max_buckets"); n && n->isNumber()) user.body.set("max_buckets", *n);
  c.json(200, Object{{"project", project}, {"max_buckets", NumberOr(user.body, "max_buckets", kDefaultMaxBuckets)}});
}

}  // namespace

void RegisterBucket(Router& r) {
  // Buckets have no life cycle, so they are usable as soon as they are inserted, and
  // deleteBucket() erases them at once.
  r.addKind({.singular = "bucket", .plural = "buckets", .idField = "name", .stateField = "", .make = makeBucket});
  r.api("GET", "/v1/object-storage/buckets", listBuckets);
  r.api("POST", "/v1/object-storage/buckets", createBucket);
  r.api("DELETE", "/v1/object-storage/buckets/{bucket}", deleteBucket);
  r.api("GET", "/v1/object-storage/buckets/{bucket}/versioning", showVersioning);
  r.api("PUT", "/v1/object-storage/buckets/{bucket}/versioning", setVersioning);
  r.api("GET", "/v1/object-storage/buckets/{bucket}/objects", listObjects);
  r.api("GET", "/v1/object-storage/buckets/{bucket}/objects/{key}/presigned", presign);
  r.api("GET", "/v1/object-storage/credentials", credentials);
  r.api("POST", "/v1/object-storage/credentials/rotate", rotateCredentials);
  r.control("POST", "/buckets/{bucket}/objects", seedObjects);
  r.control("PUT", "/object-storage", setObjectStorage);
}

}  // namespace vesksim
