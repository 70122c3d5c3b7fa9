// What a project holds, measured per quota domain: the quota family shows it against
// the tier's limits, the billing usage rates it.
#pragma once

#include <string>

#include "sim/kit.hpp"

namespace vesksim {

// {"<domain>": {"<metric>": amount, ...}, ...} for the five domains of the tier catalogue.
Object MeasureProject(World& w, const std::string& projectID, Clock::time_point now);

// A member of a measured domain, 0 when absent.
double Measured(const Object& usage, std::string_view domain, std::string_view metric);

}  // namespace vesksim
