// What the volume suites share: a volume and a server put straight into the simulator's store.
#pragma once

#include <string>

#include "sim_fixture.hpp"

namespace e2e {

class VolumeTest : public SimTest {
 protected:
  std::string seedVolume(double size = 10, const std::string& status = "available") {
    return seed("volumes", veskjson::Object{{"name", "data"}, {"size", size}, {"status", status}});
  }
  std::string seedServer() { return seed("servers", veskjson::Object{{"name", "web"}}); }
};

}  // namespace e2e
