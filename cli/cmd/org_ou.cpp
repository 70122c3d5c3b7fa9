// Organisational units: the shape of an account, a tree named by dotted paths.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `ou` command group on one gateway collection, whose path is held here. The builders
// that take arguments keep them in a shared options struct, which the parser fills and the handler
// reads when the command runs. Listing, showing and completing OUs all send the same GET of the
// whole collection, while create posts to it and delete addresses one member by its dotted path.
// The path therefore serves as the identifier throughout, and the display name is only extra data.
const std::string kOUs = "/v1/org/ous";

struct CreateOpts {
  std::string path, name;
};

struct DeleteOpts {
  std::string path;
};

struct GetOpts {
  std::string path;
};

void listOUs(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(veskout::UnwrapList(c.Send(veskclient::Gateway("GET", kOUs)), "ous"));
  });
}

void createOU(App& app, const CreateOpts& o) {
  // "name" always goes out, empty when not given.
  const Request req = veskclient::Gateway("POST", kOUs, Object{{"path", o.path}, {"name", o.name}});
  app.send(req, {.watched = true});
}

void deleteOU(App& app, const DeleteOpts& o) {
  const Request req = veskclient::Gateway("DELETE", memberPath(kOUs, o.path));
  // The answer is replaced by a small object naming the deleted path, so the output shows what
  // went, whatever the gateway replied. The callback holds o by reference, so it may run only
  // while the options live.
  app.send(req, {.then = [&](veskclient::Client&, Value& answer) { answer = Object{{"deleted", o.path}}; },
                 .watched = true});
}

void getOU(App& app, const GetOpts& o) {
  // Asks for the full list and passes the "path" key with the wanted value to pick the entry,
  // instead of requesting a single member.
  app.showListed(veskclient::Gateway("GET", kOUs), "ous", "path", o.path, "OU");
}

cmdtree::CompletionHook ouPaths(App& app) {
  // Shared by get and delete. The completed value has to be the path, since both handlers look an
  // OU up by it.
  return app.argList(veskclient::Gateway("GET", kOUs), "ous", "path", "name");
}

cmdtree::Command orgOuListCmd(App& app) {
  return cmdtree::Command("list", "List the OUs and which projects sit in each")
      .example("  vesk org ou list")
      .aliases({"ls"})
      .noArgs()
      .run([&app] { listOUs(app); });
}

cmdtree::Command orgOuCreateCmd(App& app) {
  auto o = std::make_shared<CreateOpts>();
  // The argument names an OU that is still to be created, so it completes as free text and not
  // from ouPaths.
  return cmdtree::Command("create <path>", "Create an OU (dotted path: `prod`, `prod.eu-west`)")
      .longHelp(
          "Create an organisational unit. An OU is named by its dotted path, and the path is its\n"
          "parentage: \"prod.eu-west\" is a child of \"prod\", and the parent must exist first. There is\n"
          "no other representation of the hierarchy.")
      .example("  vesk org ou create prod\n  vesk org ou create prod.eu-west --name \"EU West\"")
      .exactArgs(1, &o->path)
      .completeArgs(cmdtree::FreeText())
      .flag(&o->name, "name", "display name for the OU")
      .run([&app, o] { createOU(app, *o); });
}

cmdtree::Command orgOuGetCmd(App& app) {
  auto o = std::make_shared<GetOpts>();
  return cmdtree::Command("get <path>", "Show one OU")
      .example("  vesk org ou get prod.payments")
      .exactArgs(1, &o->path)
      .completeArgs(ouPaths(app))
      .run([&app, o] { getOU(app, *o); });
}

cmdtree::Command orgOuDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <path>", "Delete an EMPTY OU")
      .example("  vesk org ou delete prod.eu-west")
      .longHelp(
          "Delete an organisational unit. The platform refuses while anything still hangs off it (a\n"
          "child OU, a project or a policy): children would be orphaned, and a policy on a vanished OU\n"
          "would protect nothing while still reading as protection.")
      .exactArgs(1, &o->path)
      .completeArgs(ouPaths(app))
      .run([&app, o] { deleteOU(app, *o); });
}

}  // namespace

cmdtree::Command orgOuCmd(App& app) {
  return cmdtree::Command("ou", "Organizational units (the shape of your account)")
      .aliases({"ous"})
      .noArgs()
      .add(orgOuListCmd(app))
      .add(orgOuGetCmd(app))
      .add(orgOuCreateCmd(app))
      .add(orgOuDeleteCmd(app));
}

}  // namespace veskcmd
