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

}  // namespace veskcmd
