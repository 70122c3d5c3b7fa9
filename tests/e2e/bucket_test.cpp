// Object storage through the real binary: bucket requests, S3-style object pages,
// presigned links with the asked lifetime, and the keypair kept to standard output.
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::ErrorOf;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

const std::string kStorage = "/v1/object-storage";

}  // namespace

class Bucket : public e2e::SimTest {
 protected:
  void seedBucket(const std::string& name, int objects = 0, const std::string& prefix = "") {
    seed("buckets", Object{{"name", name}});
    if (objects > 0) control("POST", "/buckets/" + name + "/objects", Object{{"count", objects}, {"prefix", prefix}});
  }
  void seedObject(const std::string& bucket, const std::string& key) {
    control("POST", "/buckets/" + bucket + "/objects", Object{{"objects", Array{Object{{"key", key}}}}});
  }
};

TEST_F(Bucket, DryRunShowsEachRequest) {
  expectDryRuns({
      {{"bucket", "create", "backups"}, "POST", kStorage + "/buckets", Object{{"name", "backups"}}},
      {{"bucket", "delete", "backups", "--yes"}, "DELETE", kStorage + "/buckets/backups", Value()},
      {{"bucket", "versioning", "set", "backups", "enabled"},
       "PUT", kStorage + "/buckets/backups/versioning", Object{{"status", "enabled"}}},
      {{"bucket", "versioning", "set", "backups", "suspended"},
       "PUT", kStorage + "/buckets/backups/versioning", Object{{"status", "suspended"}}},
      // A name travels as one path segment, whatever it holds.
      {{"bucket", "delete", "a b/../c", "--yes"}, "DELETE", kStorage + "/buckets/a%20b%2F..%2Fc", Value()},
  });
}

TEST_F(Bucket, LocalRefusalsSendNothing) {
  expectUsageErrors({
      {{"bucket", "versioning", "set", "backups", "Enabled"}, e2e::UsageReport("status must be enabled or suspended")},
      {{"bucket", "versioning", "set", "backups", "on"}, e2e::UsageReport("status must be enabled or suspended")},
      {{"bucket", "versioning", "set", "backups"}, "error: accepts 2 arg(s), received 1\n"},
      {{"bucket", "presign", "backups"}, "error: accepts 2 arg(s), received 1\n"},
  });
  expectApprovals({{{"bucket", "delete", "backups"}, "Delete bucket backups"}});
  // Not a row of the approval table: the rotation asks after its token is minted.
  auto r = vesk({"bucket", "credentials", "--rotate", "-o", "json"});
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, e2e::Envelope("approval_required",
                                 "Rotate the project's S3 keypair — every client holding the current secret stops "
                                 "working immediately requires approval — re-run with --yes to confirm",
                                 0));
  EXPECT_TRUE(requests().empty());
}

// The rotation defines no dry-run view of its own; under --dry-run it shows the POST
// after its confirmation and sends nothing.
TEST_F(Bucket, RotationUnderDryRunSendsNothing) {
  auto r = vesk({"bucket", "credentials", "--rotate", "--yes", "--dry-run", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(veskjson::Write(Json(r.out)),
            veskjson::Write(Object{{"body", Value()},
                                   {"dry_run", true},
                                   {"method", "POST"},
                                   {"url", sim().apiURL() + kStorage + "/credentials/rotate"}}));
  EXPECT_TRUE(requests().empty());
}

TEST_F(Bucket, ListShowsTheArrayInATableAndEverythingElsewhere) {
  seedBucket("backups", 3);
  seedBucket("logs");
  auto r = vesk({"bucket", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"NAME", "OBJECTS", "SIZE", "(BYTES)", "MODIFIED"}));
  EXPECT_NE(r.out.find("\nbackups  3        3072"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nlogs     0        0"), std::string::npos) << r.out;

  r = vesk({"bucket", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value all = Json(r.out);
  ASSERT_TRUE(all.isObject());
  EXPECT_EQ(Member(all, "buckets").asArray().size(), 2u);
  EXPECT_EQ(Member(all, "total_buckets"), Value(2));
}

// Keys page S3's way: each truncated page's token fetches the next, in key order.
TEST_F(Bucket, ObjectPagesFollowTheContinuationToken) {
  seedBucket("backups", 5, "2026/");
  seedObject("backups", "2025/old");
  std::vector<std::string> keys;
  std::string token;
  int pages = 0;
  for (; pages < 10; ++pages) {
    std::vector<std::string> args{"bucket", "objects", "backups", "--prefix", "2026/", "--limit", "2", "-o", "json"};
    if (!token.empty()) args.insert(args.end(), {"--continuation-token", token});
    auto r = vesk(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    const Value page = Json(r.out);
    const Value objects = Member(page, "objects");
    for (const Value& o : objects.asArray()) keys.push_back(o.getString("key"));
    if (!Member(page, "truncated").asBool()) {
      EXPECT_EQ(page.get("next_continuation_token"), nullptr);
      break;
    }
    token = page.getString("next_continuation_token");
    ASSERT_FALSE(token.empty());
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(keys, (std::vector<std::string>{"2026/00001", "2026/00002", "2026/00003", "2026/00004", "2026/00005"}));

  const auto gets = requests("GET", kStorage + "/buckets/backups/objects");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0].getString("query"), "limit=2&prefix=2026%2F");
  EXPECT_EQ(gets[1].getString("query").rfind("continuation_token=", 0), 0u);
  EXPECT_TRUE(e2e::EndsWith(gets[1].getString("query"), "&limit=2&prefix=2026%2F"));

  // A table shows the page's rows; no flags send no query at all.
  control("DELETE", "/requests");
  auto r = vesk({"bucket", "objects", "backups", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(e2e::Headers(r.out), (std::vector<std::string>{"KEY", "SIZE", "(BYTES)", "MODIFIED"}));
  EXPECT_NE(r.out.find("\n2025/old  "), std::string::npos) << r.out;
  EXPECT_EQ(only("GET", kStorage + "/buckets/backups/objects").getString("query"), "");

  r = vesk({"bucket", "objects", "backups", "--continuation-token", "bogus", "-o", "json"});
  EXPECT_EQ(r.err, e2e::Envelope("InvalidArgument", "The continuation token provided is incorrect", 400));
}

// The key is one path segment; the link carries the lifetime asked for, or the API's default.
TEST_F(Bucket, PresignedLinksCarryTheAskedExpiry) {
  seedBucket("backups");
  seedObject("backups", "logs/2026/a.txt");
  const struct {
    std::vector<std::string> flags;
    std::string query;
    int expires;
  } cases[] = {
      {{}, "", 300},
      {{"--expires-in", "0"}, "", 300},
      {{"--expires-in", "60"}, "expires_in=60", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    control("DELETE", "/requests");
    auto r = vesk(e2e::Args({{"bucket", "presign", "backups", "logs/2026/a.txt"}, c.flags, {"-o", "json"}}));
    ASSERT_EQ(r.exit, 0) << r.err;
    const Value sent = only("GET", kStorage + "/buckets/backups/objects/");
    EXPECT_EQ(sent.getString("path"), kStorage + "/buckets/backups/objects/logs%2F2026%2Fa.txt/presigned");
    EXPECT_EQ(sent.getString("query"), c.query);
    const Value link = Json(r.out);
    EXPECT_EQ(Member(link, "expires_in"), Value(c.expires));
    EXPECT_NE(link.getString("url").find("X-Amz-Expires=" + std::to_string(c.expires) + "&"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  auto r = vesk({"bucket", "presign", "backups", "logs/2026/nothing", "-o", "json"});
  EXPECT_EQ(r.err, e2e::Envelope("NoSuchKey", "The specified key does not exist: logs/2026/nothing", 404));
  r = vesk({"bucket", "presign", "backups", "logs/2026/a.txt", "--expires-in", "9999999", "-o", "json"});
  EXPECT_EQ(r.err, e2e::Envelope("validation_error", "Input should be less than or equal to 604800", 422));
}

TEST_F(Bucket, VersioningMovesBetweenItsTwoStates) {
  seedBucket("backups");
  auto state = [&] {
    auto r = vesk({"bucket", "versioning", "show", "backups", "-o", "json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    return Json(r.out).getString("status");
  };
  EXPECT_EQ(state(), "suspended");
  for (const char* to : {"enabled", "suspended", "enabled"}) {
    auto r = vesk({"bucket", "versioning", "set", "backups", to, "-o", "json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(sent("PUT", kStorage + "/buckets/backups/versioning"), Value(Object{{"status", to}}));
    EXPECT_EQ(state(), to);
    control("DELETE", "/requests");
  }
}

// RGW's and the platform's refusals reach the user verbatim, exit 1.
TEST_F(Bucket, PlatformRefusalsPassThrough) {
  seedBucket("backups", 2);
  control("POST", "/resources/buckets",
          Object{{"project", sim().seeded().foreignProjectID}, {"body", Object{{"name", "theirs"}}}});
  expectRefusals({
      {{"bucket", "delete", "backups", "--yes"}, "BucketNotEmpty",
       "The bucket you tried to delete is not empty: backups holds 2 object(s); empty it with an S3 client first"},
      {{"bucket", "delete", "nothing", "--yes"}, "NoSuchBucket", "The specified bucket does not exist: nothing"},
      {{"bucket", "versioning", "show", "nothing"}, "NoSuchBucket", "The specified bucket does not exist: nothing"},
      {{"bucket", "objects", "nothing"}, "NoSuchBucket", "The specified bucket does not exist: nothing"},
      {{"bucket", "create", "backups"}, "BucketAlreadyOwnedByYou", "You already own a bucket named backups"},
      {{"bucket", "create", "theirs"}, "BucketAlreadyExists", "The requested bucket name is not available: theirs"},
      {{"bucket", "delete", "theirs", "--yes"}, "NoSuchBucket", "The specified bucket does not exist: theirs"},
      {{"bucket", "create", "Bad_Name"}, "validation_error",
       "Value error, a bucket name is 3-63 characters of a-z, 0-9, '.' and '-', begins and ends with a letter or "
       "digit, and is not an IP address"},
  });
}

TEST_F(Bucket, CreationIsAdmittedAgainstTheTiersCeiling) {
  control("PUT", "/object-storage", Object{{"max_buckets", 2}});
  for (const char* name : {"one", "two"}) {
    auto r = vesk({"bucket", "create", name, "-o", "json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Json(r.out).getString("name"), name);
  }
  auto r = vesk({"bucket", "create", "three", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("quota_exceeded",
                                 "bucket quota reached: this project holds 2 of the 2 buckets its tier allows "
                                 "(object.max_buckets); delete a bucket or move to a higher tier",
                                 403));
  r = vesk({"bucket", "delete", "two", "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = vesk({"bucket", "create", "three", "-o", "json"});
  EXPECT_EQ(r.exit, 0) << r.err;
}

// The keypair and the links are results: on standard output, nowhere else vesk writes.
TEST_F(Bucket, KeypairReachesStandardOutputOnlyAndRotationReplacesIt) {
  seedBucket("backups");
  seedObject("backups", "a.txt");
  auto r = vesk({"bucket", "credentials", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string before = Json(r.out).getString("secret_key");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(r.err, "");

  r = vesk({"bucket", "credentials", "--rotate", "--yes", "-o", "yaml"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(only("POST", kStorage + "/credentials").getString("path"), kStorage + "/credentials/rotate");
  r = vesk({"bucket", "credentials", "-o", "json"});
  const std::string after = Json(r.out).getString("secret_key");
  EXPECT_NE(after, before);

  r = vesk({"bucket", "presign", "backups", "a.txt", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string signature = Json(r.out).getString("url").substr(Json(r.out).getString("url").rfind('=') + 1);
  for (const std::string& file : e2e::FilesUnder(home())) {
    const std::string content = e2e::ReadFile(file);
    EXPECT_EQ(content.find(before), std::string::npos) << file;
    EXPECT_EQ(content.find(after), std::string::npos) << file;
    EXPECT_EQ(content.find(signature), std::string::npos) << file;
  }
}

TEST_F(Bucket, CompletesBucketsStatesAndKeys) {
  seedBucket("backups", 2, "2026/");
  seedBucket("logs");
  const struct {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"bucket", "delete", ""}, "backups\nlogs\n"},
      {{"bucket", "objects", "l"}, "logs\n"},
      {{"bucket", "versioning", "set", ""}, "backups\nlogs\n"},
      {{"bucket", "versioning", "set", "backups", ""}, "enabled\nsuspended\n"},
      {{"bucket", "presign", "backups", "2026/"}, "2026/00001\n2026/00002\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = vesk(e2e::Args({{"__complete"}, c.words}));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.want, 0), 0u) << r.out;
  }
}
