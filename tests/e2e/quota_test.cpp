// Quota through the real binary: the project it reads, and domains that cannot answer.
#include <string>

#include "sim_fixture.hpp"

using e2e::Json;
using e2e::Member;
using veskjson::Object;
using veskjson::Value;

// Checks which project a quota read addresses and how a domain without an answer is shown. The
// local --project flag travels in the query, while the global selection travels in the
// x-vesk-project header, so the two can differ within one call.
class Quota : public e2e::SimTest {};

TEST_F(Quota, ShowReadsTheAddressedProjectOrTheOneNamed) {
  auto r = vesk({"quota", "show", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value doc = Json(r.out);
  EXPECT_EQ(doc.getString("tier"), "standard");
  EXPECT_EQ(Member(Member(Member(Member(doc, "domains"), "compute"), "limits"), "cores"), Value(32));
  EXPECT_EQ(only("GET", "/v1/quotas").getString("query"), "");

  // The local --project goes into the query as typed; the global selection stays as it was.
  control("DELETE", "/requests");
  const std::string own = sim().seeded().projectID;
  r = vesk({"quota", "show", "--project", own, "-o", "json"}, 2, {{"VESK_PROJECT", "sim-project"}});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The log was cleared above, so the only match is the second read and not the one without a
  // query.
  const Value call = only("GET", "/v1/quotas");
  EXPECT_EQ(call.getString("query"), "project=" + own);
  EXPECT_EQ(Member(call, "headers").getString("x-vesk-project"), "sim-project");
}

TEST_F(Quota, AnotherProjectIsForPlatformAdminsOnly) {
  const std::string foreign = sim().seeded().foreignProjectID;
  auto r = vesk({"quota", "show", "--project", foreign, "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("not_found", "project " + foreign + " not found", 404));

  // The same id that was just reported as not found is readable with the platform administrator's
  // credential.
  r = asPlatformAdmin({"quota", "show", "--project", foreign, "-o", "json", "--query", "project_name"});
  EXPECT_EQ(r.out, "\"other-project\"\n") << r.err;
}

TEST_F(Quota, ADomainWhoseUpstreamIsDownReadsUnavailable) {
  // Only this domain is marked down; the command still prints a result, with the string
  // "unavailable" in place of the domain's figures.
  control("POST", "/resources/quota_outages", Object{{"body", Object{{"domain", "object_storage"}}}});
  auto r = vesk({"quota", "show", "-o", "json", "--query", "domains.object_storage"});
  EXPECT_EQ(r.out, "\"unavailable\"\n") << r.err;
}
