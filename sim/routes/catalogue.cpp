/*
 * Lays a fixed set of public images and flavors into the world's collections and answers lookups
 * over them together with the caller's own resources. Lookups by reference go through FindVisible
 * to Visible, which calls ensureCatalogue before it lists anything, so the entries are there even
 * after a reset. A resource with an empty project is a shared one, and Visible relies on that mark
 * to tell it from a project's own. ImageBody and FlavorBody build the JSON shapes and are also
 * open to other callers. Code that reads these collections without going through Visible may find
 * the catalogue not yet laid.
 */
#include "sim/routes/catalogue.hpp"

namespace vesksim {

namespace {

// The catalogue's owner: the operator's project, which no tenant addresses.
const std::string kOperatorProject = "0c2f4e6a8b1d4f3a9e5c7b0d2f4a6c8e";
// A fixed time keeps created_at and updated_at the same each time the catalogue is laid.
const std::string kCatalogueTime = "2025-01-14T09:30:00Z";

// size is a double because the larger files do not fit in 32 bits; the Windows image has over 11
// billion bytes.
struct CatalogueImage {
  const char* id;
  const char* name;
  const char* distro;
  const char* version;
  double size;  // bytes of the qcow2 file
  int minDisk;  // GiB
};
// The first row has a second role: ensureCatalogue looks up its id to decide whether the images
// need laying. Ids must stay unique, since a row whose id is already held is skipped.
const CatalogueImage kImages[] = {
    {"5a3c1f0e-8b2d-4e6f-9a1c-3d5e7f9b1c2a", "Ubuntu-24.04", "ubuntu", "24.04", 593821696, 10},
    {"7c9e2b4d-1f3a-4c5e-8b7d-9f1a3c5e7b9d", "Ubuntu-22.04", "ubuntu", "22.04", 653262848, 10},
    {"2e4a6c8e-0b1d-4f3a-8c5e-7a9b1d3f5e7c", "Debian-12", "debian", "12", 417923072, 8},
    {"9d1f3b5a-7c9e-4b1d-a3f5-c7e9b1d3f5a7", "Rocky-9", "rocky", "9.5", 1108344832, 10},
    {"4b6d8f0a-2c4e-4a6c-8e0b-2d4f6a8c0e2b", "AlmaLinux-9", "almalinux", "9.5", 552075264, 10},
    {"8f0b2d4f-6a8c-4e0a-b2d4-f6a8c0e2b4d6", "Fedora-CoreOS-41", "fedora-coreos", "41", 781451264, 10},
    {"1c3e5a7c-9e1b-4d3f-a5c7-e9b1d3f5a7c9", "Flatcar-Stable", "flatcar", "4081.2.0", 487587840, 8},
    {"6e8a0c2e-4b6d-4f8a-8c0e-2b4d6f8a0c2e", "Windows-Server-2022", "windows", "2022", 11274289152, 40},
};

struct CatalogueFlavor {
  const char* id;  // the name doubles as the id, so --flavor m1.small works as written
  int vcpus, ram, disk;  // ram in MiB, disk in GiB
};
// As with the images, the first row's id tells ensureCatalogue whether the flavors are there.
const CatalogueFlavor kFlavors[] = {
    {"m1.tiny", 1, 1024, 10},    {"m1.small", 1, 2048, 20},    {"m1.medium", 2, 4096, 40},
    {"m1.large", 4, 8192, 80},   {"m1.xlarge", 8, 16384, 160}, {"c1.large", 8, 8192, 80},
    {"c1.xlarge", 16, 16384, 160}, {"r1.large", 4, 32768, 80}, {"r1.xlarge", 8, 65536, 160},
};

// A fixed digest-looking text per image: 2*bytes lower-case hex digits.
std::string digestHex(const std::string& seed, std::size_t bytes) {
  // Hashes seed#0, seed#1 and so on until there is enough, then cuts to length. With 32-byte
  // digests, 16 bytes take one round and 64 bytes take two.
  std::string raw;
  for (int round = 0; raw.size() < bytes; ++round) raw += Sha256(seed + "#" + std::to_string(round));
  return Hex(std::string_view(raw).substr(0, bytes));
}

// The catalogue is part of the world's seeds; the world clears every collection on
// reset, so the first catalogue read after one lays it again (ids never change).
void ensureCatalogue(World& w, Clock::time_point now) {
  Collection& images = w.collection(coll::kImages);
  if (!images.get(kImages[0].id, now)) {
    for (const CatalogueImage& i : kImages) {
      // Rows still held are left as they are, so laying the catalogue again fills gaps without
      // replacing anything.
      if (images.get(i.id, now)) continue;
      Object body = ImageBody(i.id, i.name, "public", i.size, i.minDisk, kCatalogueTime);
      body.set("owner", kOperatorProject);
      body.set("os_distro", i.distro);
      body.set("os_version", i.version);
      // The empty second field is the project; it makes the image visible to every caller. The
      // operator's project appears only in the body's owner.
      images.insert(Resource{i.id, "", std::move(body), {}});
    }
  }
  Collection& flavors = w.collection(coll::kFlavors);
  // Flavors are tested apart from images, so either family is restored when only its own first row
  // is missing.
  if (!flavors.get(kFlavors[0].id, now)) {
    for (const CatalogueFlavor& f : kFlavors) {
      if (flavors.get(f.id, now)) continue;
      flavors.insert(Resource{f.id, "", FlavorBody(w.baseURL, f.id, f.id, f.vcpus, f.ram, f.disk, true), {}});
    }
  }
}

}  // namespace

Object ImageBody(const std::string& id, const std::string& name, const std::string& visibility, double size,
                 int minDisk, const std::string& created) {
  // The body follows from the arguments alone. A minDisk of 10 gives a virtual_size of 10737418240
  // bytes. Both digests come from the id and not from any image content, so they stay stable for
  // an id, with the usual 32 and 128 hex digits of MD5 and SHA-512.
  return Object{{"id", id},
                {"name", name},
                {"status", "active"},
                {"visibility", visibility},
                {"protected", visibility == "public"},
                {"os_hidden", false},
                {"size", size},
                {"virtual_size", static_cast<double>(minDisk) * 1073741824.0},
                {"disk_format", "qcow2"},
                {"container_format", "bare"},
                {"min_disk", minDisk},
                {"min_ram", 0},
                {"checksum", digestHex("md5:" + id, 16)},
                {"os_hash_algo", "sha512"},
                {"os_hash_value", digestHex("sha512:" + id, 64)},
                {"architecture", "x86_64"},
                {"hw_disk_bus", "scsi"},
                {"hw_scsi_model", "virtio-scsi"},
                {"tags", Array{}},
                {"created_at", created},
                {"updated_at", created},
                {"self", "/v2/images/" + id},
                {"file", "/v2/images/" + id + "/file"},
                {"schema", "/v2/schemas/image"}};
}

Object FlavorBody(const std::string& baseURL, const std::string& id, const std::string& name, int vcpus, int ram,
                  int disk, bool isPublic) {
  // baseURL must not end in a slash, since the path begins with one.
  const std::string href = baseURL + "/v1/openstack/compute/v2.1/flavors/" + id;
  return Object{{"id", id},
                {"name", name},
                {"vcpus", vcpus},
                {"ram", ram},
                {"disk", disk},
                {"swap", ""},  // the base API version shows "no swap" as an empty text
                {"OS-FLV-EXT-DATA:ephemeral", 0},
                {"OS-FLV-DISABLED:disabled", false},
                {"os-flavor-access:is_public", isPublic},
                {"rxtx_factor", 1.0},
                {"links", Array{Object{{"href", href}, {"rel", "self"}}, Object{{"href", href}, {"rel", "bookmark"}}}}};
}

std::vector<Resource*> Visible(Call& c, const std::string& collection) {
  // This must come before the listing, or the first call after a reset would return only the
  // project's own resources.
  ensureCatalogue(c.world, c.now);
  std::vector<Resource*> out;
  for (Resource* r : c.world.collection(collection).list("", c.now)) {
    if (r->project.empty() || r->project == c.caller.projectID) out.push_back(r);
  }
  return out;
}

Resource* FindVisible(Call& c, const std::string& collection, const std::string& id) {
  // Searching the visible list instead of asking the collection for the id keeps the project rule
  // in one place: another project's id gives nullptr.
  for (Resource* r : Visible(c, collection)) {
    if (r->id == id) return r;
  }
  return nullptr;
}

Resource* FindVisibleByRef(Call& c, const std::string& collection, const std::string& ref, bool* ambiguous) {
  *ambiguous = false;
  // The id is tried first, so a resource that carries another's id as its name cannot stand in for
  // it.
  if (Resource* r = FindVisible(c, collection, ref)) return r;
  Resource* found = nullptr;
  for (Resource* r : Visible(c, collection)) {
    const Value* name = r->body.find("name");
    if (!name || !name->isString() || name->asString() != ref) continue;
    // A second match ends the search. If a project names its own image Debian-12, that name
    // matches the catalogue's image too and is ambiguous, while either id still works.
    if (found) {
      *ambiguous = true;
      return nullptr;
    }
    found = r;
  }
  return found;
}

}  // namespace vesksim
