// The projects of the caller's account: listed with the account's ceiling, added,
// inspected for what deleting them would destroy, and deleted.
#include <ostream>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `projects` command group, which lists, creates, inspects and deletes projects through
// one gateway collection. List and contents run inside watchRun, and create hands its request to
// App::send. Delete drives the client itself, because its request needs the project's name, which
// has to be read from the platform first. That read uses the same contents request as the
// `contents` command.
const std::string kProjects = "/v1/projects";

std::string projectPath(const std::string& id) { return memberPath(kProjects, id); }

// ---- options and requests ----

struct CreateOpts {
  std::string name;
};

struct ContentsOpts {
  std::string id;
};

struct DeleteOpts {
  std::string id;
  // Skips the prompt and nothing else: the name is still read from the platform and sent in the
  // deletion body.
  bool confirmed = false;
};

// Used by both projectContents and deleteProject. The delete path depends on the answer having a
// "name" member, so a change of endpoint here affects deletion as well.
Request contentsRequest(const std::string& id) { return veskclient::Gateway("GET", projectPath(id) + "/contents"); }

// The platform wants the project's own name typed back before it deletes anything.
Request deleteRequest(const std::string& id, const std::string& name) {
  return veskclient::Gateway("DELETE", projectPath(id), Object{{"confirm", name}});
}

// Formats one member of an object for the header line. An absent key falls back to a default Value
// instead of dereferencing a null pointer, so the header still prints when the answer lacks a
// field.
std::string member(const Value& v, std::string_view key) {
  const Value* m = v.get(key);
  return veskjson::FormatDefault(m ? *m : Value());
}

// ---- handlers ----

void listProjects(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    Value answer = c.Send(veskclient::Gateway("GET", kProjects));
    // Must precede the lookups by key below, which expect an object.
    if (!answer.isObject()) throw failure("unexpected response shape");
    // Other formats get the whole answer and return before the header is written, so a script
    // reading the output meets no line of prose ahead of the data.
    if (app.format != "table") return app.render(answer);
    // The line is passed through TerminalText as a whole because its values come from the server;
    // the line breaks are added outside it. With held 2 and limit 5 it ends in "2 of 5
    // project(s)".
    app.out() << veskout::TerminalText("account " + member(answer, "account_number_display") + "  ·  tier " +
                                       member(answer, "tier") + "  ·  " + member(answer, "held") + " of " +
                                       member(answer, "limit") + " project(s)")
              << "\n\n";
    // The table shows the nested list alone, since the account's own fields are already in the
    // header. A missing list is rendered as a default Value.
    const Value* projects = answer.get("projects");
    app.render(projects ? *projects : Value());
  });
}

// The name goes out as typed; whether it is acceptable and whether the tier has room is left to
// the platform.
void createProject(App& app, const CreateOpts& o) {
  const Request req = veskclient::Gateway("POST", kProjects, Object{{"name", o.name}});
  app.send(req, {.watched = true});
}

void projectContents(App& app, const ContentsOpts& o) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(c.Send(contentsRequest(o.id)));
  });
}

void deleteProject(App& app, const DeleteOpts& o) {
  veskclient::Client c = app.client();
  // This read happens in a dry run too, because the request to be shown contains the name it
  // returns.
  const Value contents = c.Send(contentsRequest(o.id));
  const std::string name = contents.getString("name");
  // Stops before the prompt and before any deletion, so an empty confirmation is never sent.
  if (name.empty()) throw failure("could not read project " + o.id + "'s name to confirm the deletion");
  // The prompt shows both the name and the id, so that a mistyped id that happens to belong to
  // another project can be noticed. It comes ahead of the dry-run test.
  if (!o.confirmed) app.confirm("Delete project " + name + " (" + o.id + ") and EVERY resource in it");
  const Request req = deleteRequest(o.id, name);
  // A true result means the request was handled as a dry run, and the function ends with nothing
  // deleted.
  if (app.dryRunRequest(req)) return;
  // The answer is discarded. An exception from Send skips the success line below, so that line is
  // not printed for a failed deletion.
  c.Send(req);
  app.out() << veskout::TerminalText("project " + name + " (" + o.id + ") deleted") << "\n";
}

// ---- builders ----

cmdtree::CompletionHook projectIDs(App& app) { return app.argList(veskclient::Gateway("GET", kProjects), "projects"); }

cmdtree::Command projectsListCmd(App& app) {
  return cmdtree::Command("list", "List the projects your account holds")
      .example("  vesk projects list")
      .aliases({"ls"})
      .noArgs()
      .run([&app] { listProjects(app); });
}

// The name is a new one, so completion is declared as free text instead of offering existing
// projects.
cmdtree::Command projectsCreateCmd(App& app) {
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create <name>", "Add an isolated project to your account")
      .example("  vesk projects create staging")
      .longHelp(
          "Add a project to your account. The new project is a full isolation boundary (its own\n"
          "quota, network, object-storage namespace and Kubernetes namespace), provisioned at the\n"
          "account's tier and addressable by this credential at once.\n"
          "\n"
          "The platform refuses it when the account already holds every project its tier grants\n"
          "(`vesk projects list` shows the ceiling; raising it is an operator action). Adding a\n"
          "project is reserved to the account's Propriétaire or Administrateur, because a project\n"
          "commits capacity the account is billed for.")
      .exactArgs(1, &o->name)
      .completeArgs(cmdtree::FreeText())
      .run([&app, o] { createProject(app, *o); });
}

cmdtree::Command projectsContentsCmd(App& app) {
  auto o = std::make_shared<ContentsOpts>();
  return cmdtree::Command("contents <project-id>", "What deleting this project would destroy")
      .example("  vesk projects contents 6e32b9eb…")
      .longHelp(
          "Show what a project still holds. Run it before deleting a project: it answers whether\n"
          "the project is still in use, and an empty project is safe to remove.")
      .exactArgs(1, &o->id)
      .completeArgs(projectIDs(app))
      .run([&app, o] { projectContents(app, *o); });
}

// Completion offers ids, not names, because the id is what goes into the path; deleteProject looks
// up the name itself.
cmdtree::Command projectsDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <project-id>", "Delete a project and everything in it (tier 2)")
      .example("  vesk projects contents 6e32b9eb…\n"
               "  vesk projects delete 6e32b9eb…")
      .longHelp(
          "Delete a project. Every resource inside goes with it: servers, volumes, buckets,\n"
          "clusters, DNS zones. Run `vesk projects contents <id>` first.\n"
          "\n"
          "The platform requires the project's own name typed back as confirmation; vesk reads\n"
          "it from the project and shows it before anything is sent.")
      .exactArgs(1, &o->id)
      .completeArgs(projectIDs(app))
      .flag(&o->confirmed, "confirmed", "skip the interactive prompt (the API's name check still applies)")
      .run([&app, o] { deleteProject(app, *o); });
}

}  // namespace

// The group takes no positional of its own, so the work is reached through a subcommand.
cmdtree::Command projectsCmd(App& app) {
  return cmdtree::Command("projects", "The projects this credential may address")
      .longHelp(
          "The projects this credential may address. Each row is one project, with its id, its\n"
          "name and the tier the credential holds in it (which need not be the tier it holds\n"
          "elsewhere); the current one is marked.\n"
          "\n"
          "A project is a real isolation boundary: two projects may each hold a cluster of the\n"
          "same name. --project <id> (or VESK_PROJECT) selects one; naming a project you do not\n"
          "hold is refused with a list of those you do.")
      .noArgs()
      .add(projectsListCmd(app))
      .add(projectsCreateCmd(app))
      .add(projectsContentsCmd(app))
      .add(projectsDeleteCmd(app));
}

}  // namespace veskcmd
