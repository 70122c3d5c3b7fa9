// Runs vesk's whole command tree in-process for fuzz targets: a fresh home, a
// network namespace of its own (nothing can leave the machine, not even to the
// loopback), dry runs forced through the environment.
#pragma once

#include <string>
#include <vector>

namespace veskfuzz {

// Enters a network namespace of its own; ends the process when that is refused, so
// that no input can reach a network. Call once, before any run.
void Isolate();
// Whether the run may be made at all: arguments that start a browser, write into the
// working directory or repeat until interrupted are passed over.
bool Runnable(const std::vector<std::string>& args);
struct Outcome {
  int exit = -1;
  std::string out, err;
};
// Runs args on a freshly built tree in an empty home; input is standard input.
Outcome RunVesk(const std::vector<std::string>& args, const std::string& input);

}  // namespace veskfuzz
