// The program's version.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"

namespace veskcmd {

// Prints the CLI version, as a bare line with --client and otherwise as a rendered document. The
// flag writes through a raw pointer, valid because the run lambda shares ownership of the bool.
cmdtree::Command versionCmd(App& app) {
  auto clientOnly = std::make_shared<bool>(false);
  return cmdtree::Command("version", "Print the CLI version")
      .example("  vesk version\n"
               "  vesk version --client")
      .noArgs()
      .flag(clientOnly.get(), "client", "print only the client version string")
      .run([&app, clientOnly] {
        if (*clientOnly) {
          app.print(Version + "\n");
          return;
        }
        app.render(Object{{"client", Object{{"version", Version}, {"schema", "v1"}}}});
      });
}

}  // namespace veskcmd
