// Security groups: list, create and delete; their rules are the `rule` group beside
// them.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// ---- options ----

struct CreateOpts {
  std::string name, description;
};

struct DeleteOpts {
  std::string id;
};

struct GetOpts {
  std::string id;
};

// ---- handlers ----

void listGroups(App& app) {
  app.osList(kSecurityGroupsPath, "security_groups", {{"ID", "id"}, {"NAME", "name"}, {"DESCRIPTION", "description"}});
}

void createGroup(App& app, const CreateOpts& o) {
  // The description is always sent, empty when not given.
  const Request req = veskclient::OpenStack(
      "POST", kSecurityGroupsPath,
      Object{{"security_group", Object{{"name", o.name}, {"description", o.description}}}});
  app.send(req, {.unwrap = "security_group"});
}

void deleteGroup(App& app, const DeleteOpts& o) {
  // The result of confirm is not used, so a refusal can stop the delete only by not returning
  // here, for example by throwing. Keep this call ahead of the send.
  app.confirm("Delete security group " + o.id);
  const Request req = veskclient::OpenStack("DELETE", memberPath(kSecurityGroupsPath, o.id));
  app.send(req);
}

void getGroup(App& app, const GetOpts& o) { app.osGet(kSecurityGroupsPath, o.id, "security_group"); }

// ---- builders ----

cmdtree::Command sgListCmd(App& app) {
  // Takes no options, so the handler captures only app, and by reference: the App must outlive the
  // command tree built from it.
  return cmdtree::Command("list", "List security groups")
      .example("  vesk network sg list")
      .noArgs()
      .run([&app] { listGroups(app); });
}

cmdtree::Command sgCreateCmd(App& app) {
  // The options sit behind a shared_ptr because the command is used after this function returns.
  // The flags write through raw addresses into *o, and the copy captured by the run handler keeps
  // that object alive. A plain local would leave both pointing at a dead struct.
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create", "Create a security group (tier 1)")
      .example("  vesk network sg create --name web --description \"HTTPS from anywhere\"")
      .noArgs()
      .flag(&o->name, "name", "security group name (required)", cmdtree::Required)
      .flag(&o->description, "description", "description")
      .run([&app, o] { createGroup(app, *o); });
}

cmdtree::Command sgDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  // The one positional argument lands in o->id before deleteGroup reads it. Completion draws ids
  // from the same collection that the delete addresses.
  return cmdtree::Command("delete <id>", "Delete a security group (tier 2; confirmation unless --yes)")
      .example("  vesk network sg delete 4c7e2a90-sg --yes")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kSecurityGroupsPath, "security_groups"))
      .run([&app, o] { deleteGroup(app, *o); });
}

cmdtree::Command sgGetCmd(App& app) {
  auto o = std::make_shared<GetOpts>();
  return cmdtree::Command("get <id>", "Show one security group with its rules")
      .longHelp(
          "Show one security group as the networking service answers it, its rules under\n"
          "\"security_group_rules\". For a table of the rules, use vesk network sg rule list.")
      .example("  vesk network sg get 2b4d6f8a-sg")
      .exactArgs(1, &o->id)
      .completeArgs(app.argIDs(kSecurityGroupsPath, "security_groups"))
      .run([&app, o] { getGroup(app, *o); });
}

}  // namespace

cmdtree::Command networkSgCmd(App& app) {
  // The sg command has no action of its own; it only gathers subcommands. The rule group comes
  // from networkSgRuleCmd, which has external linkage, while the other builders are private to
  // this file.
  return cmdtree::Command("sg", "Security groups")
      .noArgs()
      .add(sgListCmd(app))
      .add(sgGetCmd(app))
      .add(sgCreateCmd(app))
      .add(sgDeleteCmd(app))
      .add(networkSgRuleCmd(app));
}

}  // namespace veskcmd
