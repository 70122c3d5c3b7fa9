// The built command tree and the state it shares.
#pragma once

#include <memory>

#include "cmd/core/app.hpp"
#include "cmdtree/command.hpp"

namespace veskcmd {

struct Root {
  std::unique_ptr<App> app;
  std::unique_ptr<cmdtree::Command> cmd;
};

// Called by the process entry before the run: a one-shot list is then left for the end
// of the process, which takes its memory back in one piece, instead of being freed
// node by node (at 100,000 servers that took longer than fetching them).
void LeaveResultsToExit();

}  // namespace veskcmd
