// Waits after a request: the table of resource kinds and states, and the helpers
// mutating commands call once their request succeeded.
#pragma once

#include <set>
#include <string>

#include "cmd/app.hpp"
#include "veskwait/poll.hpp"

namespace veskcmd {

// The wait for a kind and state (both matched exactly); interval and timeout are
// the caller's. Throws a usage CliError for a pair outside the table.
veskwait::Spec waitSpec(veskclient::Client& c, const std::string& kind, const std::string& id, const std::string& state);
// Polls and maps the outcome: exit 4 "timeout", exit 5 "error_state", errAPI otherwise.
veskwait::Outcome runWait(App& app, const veskwait::Spec& spec);
// waitSpec with a 2-second interval and a 5-minute limit.
void waitAfter(App& app, veskclient::Client& c, const std::string& kind, const std::string& id, const std::string& state);
// A wait on an OpenStack resource read from servicePath, its object under key.
void waitResource(App& app, veskclient::Client& c, const std::string& servicePath, const std::string& key,
                  const std::string& what, std::set<std::string> target, std::set<std::string> failure, bool wantGone,
                  veskwait::Duration timeout);
void waitBackupAvailable(App& app, veskclient::Client& c, const std::string& id);

}  // namespace veskcmd
