// Image and flavor lists through the real binary: the seeded catalogues, their columns,
// and every page walked with limit and marker.
#include "sim_fixture.hpp"

using e2e::Json;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

// Adds nothing of its own: the helpers the tests call, such as vesk, seed, control and requests,
// come from SimTest, and the name only groups the tests.
class Catalogue : public e2e::SimTest {};

TEST_F(Catalogue, ListsShowTheSeededCatalogues) {
  auto r = vesk({"image", "list", "-o", "json", "--query", "[].name"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The arrays are compared element by element, so this fixes the order of the catalogue as well
  // as its names.
  EXPECT_EQ(Json(r.out), Value(Array{"Ubuntu-24.04", "Ubuntu-22.04", "Debian-12", "Rocky-9", "AlmaLinux-9",
                                     "Fedora-CoreOS-41", "Flatcar-Stable", "Windows-Server-2022"}));
  // Eight images fit in one page of 500, so a single request without a marker has to be enough.
  auto gets = requests("GET", "/v1/openstack/image/v2/images");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].getString("query"), "limit=500");

  // The pipe ends the projection made by the filter, so [0] takes the first match of the whole
  // list rather than indexing into each match.
  r = vesk({"flavor", "list", "-o", "json", "--query", "[?id=='m1.small'] | [0]"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value small = Json(r.out);
  EXPECT_EQ(small.getString("name"), "m1.small");
  EXPECT_EQ(*small.get("vcpus"), Value(1));
  EXPECT_EQ(*small.get("ram"), Value(2048));
  EXPECT_EQ(*small.get("disk"), Value(20));
  // The path asked for here is shorter than the one recorded, and the request is still found; the
  // check of "path" below therefore pins the /detail form, which is the one that carries vcpus,
  // ram and disk.
  gets = requests("GET", "/v1/openstack/compute/v2.1/flavors");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].getString("path"), "/v1/openstack/compute/v2.1/flavors/detail");
  EXPECT_EQ(gets[0].getString("query"), "limit=500");
}

TEST_F(Catalogue, TablesHaveTheirColumns) {
  auto r = vesk({"flavor", "list", "-o", "table", "--query", "[?starts_with(name, 'm1.')]"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Each column is as wide as its longest cell plus two spaces, and the last one is not padded:
  // m1.medium has 9 characters, so NAME starts at offset 11. A longer name among the rows would
  // shift the whole expected text.
  EXPECT_EQ(r.out,
            "ID         NAME       VCPUS  RAM    DISK\n"
            "m1.tiny    m1.tiny    1      1024   10\n"
            "m1.small   m1.small   1      2048   20\n"
            "m1.medium  m1.medium  2      4096   40\n"
            "m1.large   m1.large   4      8192   80\n"
            "m1.xlarge  m1.xlarge  8      16384  160\n");

  r = vesk({"image", "list", "-o", "table", "--query", "[?name=='Debian-12']"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID                                    NAME       STATUS  SIZE\n"
            "2e4a6c8e-0b1d-4f3a-8c5e-7a9b1d3f5e7c  Debian-12  active  417923072\n");
}

// "seeded" items are added to the "catalogue" items already present, giving 1100 + 8 = 1108 images
// and 600 + 9 = 609 flavors: three pages and two pages of at most 500.
TEST_F(Catalogue, EveryPageIsWalkedByMarker) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* collection;
    const char* path;
    std::size_t seeded, catalogue;
  } cases[] = {
      {"images", {"image", "list", "-o", "json"}, "images", "/v1/openstack/image/v2/images", 1100, 8},
      {"flavors", {"flavor", "list", "-o", "json"}, "flavors", "/v1/openstack/compute/v2.1/flavors/detail", 600, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("POST", "/seed", Object{{"collection", c.collection}, {"count", c.seeded}});
    // Another project's own images and flavors stay out of this project's lists.
    control("POST", "/seed", Object{{"collection", c.collection}, {"count", 3}, {"project", sim().seeded().foreignProjectID}});
    // Empties the request record, so that the queries collected below belong to this case's list
    // run alone.
    control("DELETE", "/requests");

    auto r = vesk(c.args);
    ASSERT_EQ(r.exit, 0) << r.err;
    const Value list = Json(r.out);
    ASSERT_TRUE(list.isArray());
    const Array& items = list.asArray();
    // The exact total catches a skipped page, a page read twice and the three foreign items alike:
    // for images it must be 1108, not 1111.
    ASSERT_EQ(items.size(), c.seeded + c.catalogue);

    auto gets = requests("GET", c.path);
    std::vector<std::string> queries;
    for (const auto& g : gets) queries.push_back(g.getString("query"));
    std::vector<std::string> want = {"limit=500"};
    // Each later page is asked for with the id of the last item before it. With 1108 images the
    // markers are the ids of items 499 and 999; with 609 flavors only that of item 499. The last
    // page is short in both cases (108 and 109 items), and no further request may follow it.
    for (std::size_t page = 500; page < items.size(); page += 500) {
      want.push_back("limit=500&marker=" + items[page - 1].getString("id"));
    }
    EXPECT_EQ(queries, want);
  }
}

TEST_F(Catalogue, AFailedPageFailsTheList) {
  control("POST", "/seed", Object{{"collection", "images"}, {"count", 600}});
  // 600 seeded images and the 8 of the catalogue need two pages. The fault matches only a query
  // with a marker, so the first page succeeds and the second fails.
  fault(Object{{"method", "GET"},
               {"path", "/v1/openstack/image/v2/images"},
               {"query", "*marker=*"},
               {"status", 503},
               {"json", Object{{"detail", "image service unavailable"}}}});
  auto r = vesk({"image", "list"});
  EXPECT_EQ(r.exit, 1);
  // The 500 images already received must not be printed, since a partial list could be taken for a
  // complete one.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Json(r.err), Value(Object{{"error", Object{{"code", "upstream_error"},
                                                       {"message", "image service unavailable"},
                                                       {"status", 503}}}}));
}

namespace {
const std::string kDebian = "2e4a6c8e-0b1d-4f3a-8c5e-7a9b1d3f5e7c";
const std::string kImages = e2e::kOpenStack + "image/v2/images";
}  // namespace

TEST_F(Catalogue, GetShowsOneImage) {
  auto r = vesk({"image", "get", kDebian, "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out).getString("id"), kDebian);
  EXPECT_EQ(Json(r.out).getString("name"), "Debian-12");
  expectRefusals({{{"image", "get", "no-such"}, "not_found", "No image found with ID no-such"}});
  // The empty last argument is the word being completed, so every image id is a candidate; each is
  // printed with its name after a tab.
  r = vesk({"__complete", "image", "get", ""});
  EXPECT_NE(r.out.find(kDebian + "\tDebian-12\n"), std::string::npos) << r.out;
}

// The project's own snapshot goes; the catalogue's images and a protected one of the
// project's are refused by the image service in its own words.
TEST_F(Catalogue, DeleteRemovesTheProjectsOwnImagesOnly) {
  // No image img-1 is seeded: the preview and the approval question are expected from the bare id.
  // The empty Value stands for a request without a body.
  expectDryRuns({{{"image", "delete", "img-1", "--yes"}, "DELETE", kImages + "/img-1", Value()}});
  expectApprovals({{{"image", "delete", "img-1"}, "Delete image img-1"}});

  const std::string snap = seed("images", Object{{"name", "web-snap"}, {"protected", false}});
  const std::string kept = seed("images", Object{{"name", "golden"}, {"protected", true}});
  auto r = vesk({"image", "delete", snap, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Goes to the simulator object itself because the HTTP status is the thing checked: 404 shows
  // that the image is really gone, not just reported so.
  EXPECT_EQ(sim().control("GET", "/resources/images/" + snap).status, 404);
  // The third case deletes the snapshot again, so it depends on the successful delete above.
  expectRefusals({
      {{"image", "delete", kDebian, "--yes"}, "forbidden", "You are not authorized to complete delete_image action."},
      {{"image", "delete", kept, "--yes"}, "forbidden", "Image " + kept + " is protected and cannot be deleted."},
      {{"image", "delete", snap, "--yes"}, "not_found", "Failed to find image " + snap + " to delete"},
  });
  EXPECT_EQ(sim().control("GET", "/resources/images/" + kept).status, 200);
}
