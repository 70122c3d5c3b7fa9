// The public catalogue of images and flavors that every project sees, beside the
// images and flavors a project holds of its own. The world clears every collection
// on reset; the first read of either family lays the whole catalogue again.
#pragma once

#include <string>
#include <vector>

#include "sim/kit.hpp"

namespace vesksim {

// A Glance image as the image service shows it.
Object ImageBody(const std::string& id, const std::string& name, const std::string& visibility, double size,
                 int minDisk, const std::string& created);
// A compute flavor with its self and bookmark links under baseURL.
Object FlavorBody(const std::string& baseURL, const std::string& id, const std::string& name, int vcpus, int ram,
                  int disk, bool isPublic);

// The catalogue (no project) and the caller's own resources of the collection, in order.
std::vector<Resource*> Visible(Call& c, const std::string& collection);
// One of those by id; nullptr when there is none.
Resource* FindVisible(Call& c, const std::string& collection, const std::string& id);
// One of those by id, else by name when exactly one carries it; nullptr otherwise, with
// *ambiguous telling whether several did.
Resource* FindVisibleByRef(Call& c, const std::string& collection, const std::string& ref, bool* ambiguous);

}  // namespace vesksim
