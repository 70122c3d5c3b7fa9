// The billing service's month-to-date usage of a project, rated to euros; budgets
// compare their thresholds with its total.
#pragma once

#include <string>

#include "sim/kit.hpp"

namespace vesksim {

// {"project_id", "period": {"start", "end", "label"}, "currency", "lines": [...], "total_eur"}.
Object UsageSummary(World& w, const std::string& projectID, Clock::time_point now, Wall at);

}  // namespace vesksim
