// Object storage buckets on the tenant's S3 user: list, create and delete buckets, their
// versioning, one page of objects, presigned download links and the S3 keypair.
#include <utility>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `bucket` command tree and the gateway calls behind it. Builders tie arguments and
// flags to an options struct held by the run callback, and a handler turns that struct into a
// Request. Listings and the versioning read fetch inside app.watchRun, while changes go through
// app.send, with app.confirm ahead of deletion and key rotation. Presigned links and the keypair
// are requested through veskclient::Secret. Completion hooks reuse the handlers' paths and the
// object-listing request, but swallow their failures.
const std::string kBuckets = "/v1/object-storage/buckets";
const std::string kCredentials = "/v1/object-storage/credentials";

const std::vector<Column> kBucketColumns = {
    {"NAME", "name"}, {"OBJECTS", "objects"}, {"SIZE (BYTES)", "size_bytes"}, {"MODIFIED", "modified"}};
const std::vector<Column> kObjectColumns = {{"KEY", "key"}, {"SIZE (BYTES)", "size_bytes"}, {"MODIFIED", "modified"}};

// A bucket's path; the name travels as one path segment whatever it holds.
std::string bucketPath(const std::string& bucket) { return memberPath(kBuckets, bucket); }

// Under a table only, the list member stands for the whole answer; json and yaml keep
// everything the platform said (totals, paging state).
Value tableRows(const App& app, Value answer, std::string_view key) {
  // An answer that is not an object has no member to pick out, so it passes through unchanged even
  // for a table.
  if (app.format != "table" || !answer.isObject()) return answer;
  return veskout::UnwrapList(std::move(answer), key);
}

// ---- options and requests ----

struct NameOpts {
  std::string name;
};

// Filled by bindArgs in command-line order, so index 0 is the bucket and index 1 the status. The
// handler indexes without a size check and relies on the builder's exactArgs(2) for both to exist.
struct VersioningSetOpts {
  std::vector<std::string> args;  // bucket, status
};

struct PresignOpts {
  std::vector<std::string> args;  // bucket, key
  // Zero stands for "not given" and leaves the lifetime to the API's default.
  int64_t expiresIn = 0;
};

// Nests memberPath twice: the inner call makes the bucket one segment, the outer one does the same
// for the key under "/objects", and "/presigned" is appended after the encoding so that it stays a
// real path step. Needs both entries of args to be present, which exactArgs(2) in the builder
// ensures.
Request presignRequest(const PresignOpts& o) {
  // A "/" inside the key is part of the key, so the whole key is one segment.
  Request r = veskclient::Secret(veskclient::Gateway(
      "GET", memberPath(bucketPath(o.args[0]) + "/objects", o.args[1]) + "/presigned"));
  // `--expires-in 3600` gives expires_in=3600, while 0 or -5 gives no query at all. Plain digits
  // need no form encoding, so the string is assembled directly.
  if (o.expiresIn >= 1) r.query = "expires_in=" + std::to_string(o.expiresIn);
  return r;
}

struct CredentialsOpts {
  bool rotate = false;
};

struct ObjectsOpts {
  std::string bucket, prefix, continuationToken;
  int64_t limit = 0;
};

// Serves both listObjects and the key completion in bucketThen, so a change to the parameters
// affects both. Empty texts and a limit below 1 are left out: with only prefix "2026/" and limit
// 100 set, the query has those two parameters and no continuation_token, which asks for the first
// page.
Request objectsRequest(const ObjectsOpts& o) {
  std::vector<std::pair<std::string, std::string>> params;
  if (!o.prefix.empty()) params.emplace_back("prefix", o.prefix);
  if (!o.continuationToken.empty()) params.emplace_back("continuation_token", o.continuationToken);
  if (o.limit > 0) params.emplace_back("limit", std::to_string(o.limit));
  Request r = veskclient::Gateway("GET", bucketPath(o.bucket) + "/objects");
  r.query = veskclient::FormEncode(std::move(params));
  return r;
}

// ---- handlers ----

void listBuckets(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(tableRows(app, c.Send(veskclient::Gateway("GET", kBuckets)), "buckets"), kBucketColumns);
  });
}

void createBucket(App& app, const NameOpts& o) {
  // The name travels in the JSON body here, so it needs no path encoding; every later call on the
  // bucket puts it in the URL through bucketPath.
  const Request req = veskclient::Gateway("POST", kBuckets, Object{{"name", o.name}});
  app.send(req);
}

void deleteBucket(App& app, const NameOpts& o) {
  // Must stay ahead of the send. No result is checked here, so a refusal has to leave this
  // function from inside confirm.
  app.confirm("Delete bucket " + o.name);
  const Request req = veskclient::Gateway("DELETE", bucketPath(o.name));
  app.send(req);
}

void showVersioning(App& app, const NameOpts& o) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    // No columns are passed, unlike the listings, because the answer describes one bucket's state
    // rather than rows.
    app.render(c.Send(veskclient::Gateway("GET", bucketPath(o.name) + "/versioning")));
  });
}

void setVersioning(App& app, const VersioningSetOpts& o) {
  const std::string& status = o.args[1];
  // The comparison is exact and case-sensitive, so "Enabled" or "off" ends in a usage error before
  // any request is built. The same two words are offered by bucketThen; a new state would have to
  // be added in both places.
  if (status != "enabled" && status != "suspended") throw usageError("status must be enabled or suspended");
  const Request req = veskclient::Gateway("PUT", bucketPath(o.args[0]) + "/versioning", Object{{"status", status}});
  app.send(req);
}

// Sends once and is not wrapped in watchRun, unlike the listings: each send asks the platform for
// a link again.
void presign(App& app, const PresignOpts& o) {
  veskclient::Client c = app.client();
  // The link is the result: it goes to standard output, as any answer does.
  app.render(c.Send(presignRequest(o)));
}

void bucketCredentials(App& app, const CredentialsOpts& o) {
  // Created before the prompt, so a missing token throws from resolveAuth before the user is asked
  // to confirm a rotation.
  veskclient::Client c = app.client();
  if (!o.rotate) {
    // Showing the keypair changes nothing, so it returns before the confirmation; only --rotate
    // goes further.
    app.render(c.Send(veskclient::Secret(veskclient::Gateway("GET", kCredentials))));
    return;
  }
  app.confirm("Rotate the project's S3 keypair — every client holding the current secret stops working immediately");
  // Hands over the client made above instead of having another one built. The pointer refers to a
  // local, which stays alive until send returns. The answer holds the new secret, hence the Secret
  // wrapper on a POST as well.
  app.send(veskclient::Secret(veskclient::Gateway("POST", kCredentials + "/rotate")), {.client = &c});
}

void listObjects(App& app, const ObjectsOpts& o) {
  // Fixed before watchRun starts, so a repeated run reads the same page again: it does not advance
  // the continuation token.
  const Request req = objectsRequest(o);
  app.watchRun([&] {
    veskclient::Client c = app.client();
    // The table shows just the rows. Whoever needs next_continuation_token for the following page
    // has to ask for json or yaml, where tableRows leaves the answer whole.
    app.render(tableRows(app, c.Send(req), "objects"), kObjectColumns);
  });
}

// ---- completion ----

// The project's bucket names, with no description.
cmdtree::CompletionHook bucketNames(App& app) {
  return app.argList(veskclient::Gateway("GET", kBuckets), "buckets", "name", "");
}

// The bucket first, then what follows it: the two versioning states, or the keys of
// the bucket's first page under what is typed so far.
cmdtree::CompletionHook bucketThen(App& app, bool keys) {
  // Captures the bucket hook by value, so it lives as long as the returned lambda, but `app` by
  // reference, so the App must outlive the command tree.
  return [&app, keys, first = bucketNames(app)](const cmdtree::CompletionRequest& r) {
    if (r.args.empty()) return first(r);
    std::vector<cmdtree::Candidate> out;
    // Both positions are already filled when two or more arguments are present, so there is
    // nothing left to offer.
    if (r.args.size() != 1) return out;
    // The states are fixed words, so this branch needs neither a credential nor a request.
    if (!keys) return std::vector<cmdtree::Candidate>{{"enabled", ""}, {"suspended", ""}};
    try {
      // The typed text becomes the prefix, so the platform does the filtering: with `backups`
      // entered and `20` typed, prefix=20 is sent. With nothing typed the prefix is left out, and
      // limit 0 leaves the page size to the API. It stays inside the try because completionClient
      // throws when no token is set.
      const Value page = app.completionClient().Send(objectsRequest({r.args[0], r.toComplete, "", 0}));
      const Value objects = veskout::UnwrapList(page, "objects");
      if (!objects.isArray()) return out;
      // Walks a named local, which keeps the array alive for the whole loop; iterating over a
      // temporary UnwrapList result could leave the references dangling.
      for (const Value& obj : objects.asArray()) {
        if (const std::string key = obj.getString("key"); !key.empty()) out.push_back({key, ""});
      }
    } catch (...) {
      // Completion is a convenience: a failure offers nothing.
    }
    // After a failure partway through the loop, the keys collected up to then are still returned.
    return out;
  };
}

// ---- builders ----

cmdtree::Command bucketListCmd(App& app) {
  return cmdtree::Command("list", "List this tenant's buckets with size/object stats")
      .example("  vesk bucket list")
      .noArgs()
      .run([&app] { listBuckets(app); });
}

cmdtree::Command bucketCreateCmd(App& app) {
  // The positional argument is written through a raw pointer into this object once parsing starts,
  // long after the builder has returned. The shared_ptr copied into the run lambda keeps it alive
  // until then.
  auto o = std::make_shared<NameOpts>();
  return cmdtree::Command("create <name>", "Create a bucket (tier 1; quota-admitted against the tier's ceilings)")
      .longHelp(
          "Create a bucket under the tenant's RGW user.\n\n"
          "That user is created, with a generated S3 keypair, on the tenant's first use of\n"
          "object storage, so the configuration has nothing to store: the keys come from the\n"
          "portal or from GET /v1/object-storage/credentials (`vesk bucket credentials`).\n\n"
          "Admission is server-side and refuses with the numbers: a tenant already at its\n"
          "tier's object.max_buckets gets the count, the ceiling and the way out, verbatim from\n"
          "the API.")
      .example("  vesk bucket create backups")
      .exactArgs(1, &o->name)
      .completeArgs(cmdtree::FreeText())
      .run([&app, o] { createBucket(app, *o); });
}

cmdtree::Command bucketDeleteCmd(App& app) {
  auto o = std::make_shared<NameOpts>();
  return cmdtree::Command("delete <name>", "Delete a bucket (tier 2; confirmation unless --yes)")
      .example("  vesk bucket delete backups --yes")
      .longHelp(
          "Delete an empty bucket.\n\n"
          "RGW refuses a bucket that still holds objects (409 BucketNotEmpty) and one that does\n"
          "not exist (404 NoSuchBucket); both refusals are shown as they come. Empty the bucket\n"
          "with an S3 client first: vesk never mass-deletes objects.")
      .exactArgs(1, &o->name)
      .completeArgs(bucketNames(app))
      .run([&app, o] { deleteBucket(app, *o); });
}

cmdtree::Command bucketVersioningShowCmd(App& app) {
  auto o = std::make_shared<NameOpts>();
  return cmdtree::Command("show <bucket>", "Is versioning enabled on this bucket?")
      .example("  vesk bucket versioning show backups")
      .exactArgs(1, &o->name)
      .completeArgs(bucketNames(app))
      .run([&app, o] { showVersioning(app, *o); });
}

cmdtree::Command bucketVersioningSetCmd(App& app) {
  // Arguments go into a vector rather than named fields: exactArgs(2) fixes the count and bindArgs
  // gives the destination, and setVersioning depends on both.
  auto o = std::make_shared<VersioningSetOpts>();
  return cmdtree::Command("set <bucket> <enabled|suspended>", "Turn object versioning on, or suspend it")
      .example("  vesk bucket versioning set backups enabled\n"
               "  vesk bucket versioning set backups suspended")
      .longHelp(
          "Turn object versioning on (enabled), or suspend it (suspended).\n\n"
          "S3 has no way back to \"never versioned\": suspending stops new versions from being\n"
          "kept and leaves every stored version in place (and billed). These two values are the\n"
          "only two there are, by the API's contract.")
      .exactArgs(2)
      .bindArgs(&o->args)
      .completeArgs(bucketThen(app, false))
      .run([&app, o] { setVersioning(app, *o); });
}

cmdtree::Command bucketVersioningCmd(App& app) {
  return cmdtree::Command("versioning", "Object versioning on a bucket")
      .noArgs()
      .add(bucketVersioningShowCmd(app))
      .add(bucketVersioningSetCmd(app));
}

cmdtree::Command bucketPresignCmd(App& app) {
  // Passing true to bucketThen makes the second argument complete to object keys, where versioning
  // `set` passes false to get the two states.
  auto o = std::make_shared<PresignOpts>();
  return cmdtree::Command("presign <bucket> <key>", "Mint a temporary download link for one object")
      .example("  vesk bucket presign backups 2026/08/db.dump --expires-in 3600")
      .longHelp(
          "Mint a presigned GET link for one object.\n\n"
          "The link carries its own authorisation and expires on its own: whoever holds it can\n"
          "fetch the object until then, and nothing revokes it early. Treat it as a credential\n"
          "with a short life rather than as a path.")
      .exactArgs(2)
      .bindArgs(&o->args)
      .completeArgs(bucketThen(app, true))
      .flag(&o->expiresIn, "expires-in", "link lifetime in seconds (API default 300)")
      .run([&app, o] { presign(app, *o); });
}

cmdtree::Command bucketCredentialsCmd(App& app) {
  // Without the flag, rotate stays false and the command just reads, so replacing the keypair
  // takes an explicit --rotate as well as the confirmation.
  auto o = std::make_shared<CredentialsOpts>();
  return cmdtree::Command("credentials", "The project's S3 access keypair (--rotate to replace it)")
      .example("  vesk bucket credentials\n"
               "  vesk bucket credentials --rotate")
      .longHelp(
          "Show the S3 credentials the project's buckets are reached with, on standard output;\n"
          "vesk stores nothing.\n\n"
          "--rotate issues a new pair and invalidates the old one immediately: every client\n"
          "still holding the previous secret starts failing authentication. Rotate when there\n"
          "is somewhere to put the new value.")
      .noArgs()
      .flag(&o->rotate, "rotate", "issue a new keypair and invalidate the current one")
      .run([&app, o] { bucketCredentials(app, *o); });
}

cmdtree::Command bucketObjectsCmd(App& app) {
  // The three flags map one to one onto the optional query parameters of objectsRequest, while the
  // bucket becomes part of the path.
  auto o = std::make_shared<ObjectsOpts>();
  return cmdtree::Command("objects <bucket>", "List one page of a bucket's objects (the API's object browser)")
      .longHelp(
          "List a bucket's keys one page at a time.\n\n"
          "When the answer says truncated true, pass its next_continuation_token back as\n"
          "--continuation-token for the next page (-o json shows both). Object bytes are not\n"
          "served here: use a presigned link or any S3 client.")
      .example("  vesk bucket objects backups --prefix 2026/ --limit 100")
      .exactArgs(1, &o->bucket)
      .completeArgs(bucketNames(app))
      .flag(&o->prefix, "prefix", "list only keys starting with this prefix")
      .flag(&o->continuationToken, "continuation-token", "cursor from the previous page's next_continuation_token")
      .flag(&o->limit, "limit", "keys per page (API default/caps apply)")
      .run([&app, o] { listObjects(app, *o); });
}

}  // namespace

// Assembles the tree the caller mounts. A new subcommand has to be added here to be reachable, and
// `app` must outlive the result because the run lambdas hold it by reference.
cmdtree::Command bucketCmd(App& app) {
  return cmdtree::Command("bucket", "Object storage buckets (S3 on the tenant's RGW user)")
      .noArgs()
      .add(bucketListCmd(app))
      .add(bucketCreateCmd(app))
      .add(bucketDeleteCmd(app))
      .add(bucketVersioningCmd(app))
      .add(bucketPresignCmd(app))
      .add(bucketCredentialsCmd(app))
      .add(bucketObjectsCmd(app));
}

}  // namespace veskcmd
