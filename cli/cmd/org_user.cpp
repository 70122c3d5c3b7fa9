// The human users of an account: listed with their roles, invited, removed and given
// or refused access to billing.
#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmd/core/values.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `user` command group, which lists, invites and removes the users of an account and
// sets their billing access. A builder allocates an options struct in a shared_ptr, binds flags
// and positionals to its fields and gives the run closure a copy of the pointer, so the options
// outlive the builder. The handlers check option conflicts locally, then either render a read
// inside watchRun or pass one request to App::send. Invite and remove give send a request to show
// plus a `via` call on the typed client, so the two must describe the same operation.
const std::string kUsers = "/v1/org/users";

// An empty project means that no account was named. listUsers refuses a project together with
// allTenants, so at most one of the two is set when the client is called.
struct ListOpts {
  std::string project;
  bool allTenants = false;
};

struct InviteOpts {
  // The preset role lets an invitation without --role pass the check in inviteUser. Empty name and
  // project mean "not given" and stay out of the body that the dry run shows.
  std::string email, name, role = "customer", project;
};

struct RemoveOpts {
  std::string id;
};

struct BillingOpts {
  std::string id;
  // Two switches rather than one, so that giving neither can be told from asking for disable.
  bool enable = false, disable = false;
};

// The body the platform API client sends for this invitation, for the dry run.
Request inviteRequest(const InviteOpts& o) {
  // Email and role are in the body in all cases, while the optional members are added when they
  // hold text. With just an email and the name "Jane Doe" the body has email, role "customer" and
  // display_name, and no project_id. A field added to OrgUserInvite's arguments has to be added
  // here too, or the dry run stops matching the call.
  Object body{{"email", o.email}, {"role", o.role}};
  if (!o.name.empty()) body.set("display_name", o.name);
  if (!o.project.empty()) body.set("project_id", o.project);
  return veskclient::Gateway("POST", kUsers + "/invite", Value(std::move(body)));
}

// ---- handlers ----

void listUsers(App& app, const ListOpts& o) {
  // Tested outside the watchRun lambda, so a bad combination fails before a client is made.
  if (!o.project.empty() && o.allTenants) {
    throw usageError("--project names one account and --all-tenants spans every account; pass one or the other");
  }
  app.watchRun([&] {
    veskclient::Client c = app.client();
    // The client and the call sit inside the lambda, so a repeated run fetches fresh rows. The
    // columns pair a heading with the JSON key it reads from a user object.
    app.render(veskout::UnwrapList(c.OrgUserList(o.project, o.allTenants), "users"),
               {{"USER ID", "user_id"},
                {"EMAIL", "email"},
                {"NAME", "display_name"},
                {"ACCOUNT", "project_name"},
                {"STATE", "state"},
                {"ROLES", "roles"}});
  });
}

// The checks run from the simplest to the combined one and all come before send, so a refused
// invitation fails the same way in a dry run.
void inviteUser(App& app, const InviteOpts& o) {
  if (o.email.empty()) throw usageError("--email is required");
  // The match is exact and case-sensitive: "Admin" is refused here. A new role must be added to
  // this test, to its message and to the flag's help.
  if (o.role != "customer" && o.role != "customer-admin" && o.role != "admin") {
    throw usageError("--role must be customer, customer-admin, or admin (an VESK colleague)");
  }
  // Just this direction is checked locally. A customer role without a project goes through with an
  // empty project, because a customer-admin may leave it out.
  if (o.role == "admin" && !o.project.empty()) {
    throw usageError(
        "--role admin adds a colleague to VESK, which is scoped to no account; drop --project, or pick a customer "
        "role to seat this person in that account");
  }
  app.send(inviteRequest(o),
           {.via = [&](veskclient::Client& c) { return c.OrgUserInvite(o.email, o.name, o.role, o.project); }});
}

void removeUser(App& app, const RemoveOpts& o) {
  // The question comes before the request is handed over. No result is tested here, so a refusal
  // must not return normally from confirm.
  app.confirm("Remove org user " + o.id);
  // memberPath percent-encodes the id as the platform API client does, so the dry run shows
  // the path that is sent.
  app.send(veskclient::Gateway("DELETE", memberPath(kUsers, o.id)),
           {.via = [&](veskclient::Client& c) { return c.OrgUserRemove(o.id); }});
}

// The state is absolute, so sending it twice changes nothing; it is still sent once only,
// never repeated under --watch.
void setBilling(App& app, const BillingOpts& o) {
  // Comparing for equality catches both mistakes at once: neither flag (false == false) and both
  // flags (true == true). After this line o.enable alone carries the answer, so --disable is sent
  // as enabled=false.
  if (o.enable == o.disable) throw usageError("pass exactly one of --enable / --disable");
  const Request req = veskclient::Gateway("PUT", memberPath(kUsers, o.id) + "/billing", Object{{"enabled", o.enable}});
  app.send(req);
}

// ---- builders ----

cmdtree::CompletionHook userIDs(App& app) {
  // Shared by remove and billing, whose positional is a user id. The email is passed along with
  // the id because the number alone tells a person little.
  return app.argList(veskclient::Gateway("GET", kUsers), "users", "user_id", "email");
}

cmdtree::Command orgUserListCmd(App& app) {
  auto o = std::make_shared<ListOpts>();
  return cmdtree::Command("list", "List an account's org users with their project roles")
      .example(
          "  vesk org user list\n"
          "  vesk org user list --project a3d17d97b6444c20b54a20056e055ed7\n"
          "  vesk org user list --all-tenants        # platform admin: every account")
      .noArgs()
      .flag(&o->project, "project", "list ONE account's members by project id (platform admin: any; otherwise your own)")
      .completeFlag("project", projectValues(app))
      .flag(&o->allTenants, "all-tenants",
            "list every account's members, with the account on each row (platform admin only)")
      .run([&app, o] { listUsers(app, *o); });
}

// The email flag is not marked as required for the parser; inviteUser tests for an empty string
// instead, which also covers an explicit --email "".
cmdtree::Command orgUserInviteCmd(App& app) {
  auto o = std::make_shared<InviteOpts>();
  return cmdtree::Command("invite",
                          "Add a human user to an account (creates their login, or attaches an existing one)")
      .longHelp(
          "Add a person to one account.\n"
          "\n"
          "Every tenant shares one user directory, so an address that already has a Vesk Cloud login\n"
          "is attached rather than re-created (the ordinary case). An address that already belongs to\n"
          "a different account is refused, and the refusal does not say which account holds it.\n"
          "Re-inviting a member updates their role and creates nothing.\n"
          "\n"
          "--project names the account the person joins. A customer-admin has exactly one account and\n"
          "may omit it; a platform admin is scoped to no account and must pass it, unless the role is\n"
          "admin: that adds a colleague of the platform operator rather than a customer, and is\n"
          "refused to everyone but a platform admin.")
      .example(
          "  vesk org user invite --email jane@example.com --name \"Jane Doe\" --role customer\n"
          "  vesk org user invite --email jane@example.com --role customer-admin --project "
          "a3d17d97b6444c20b54a20056e055ed7\n"
          "  vesk org user invite --email ops@vesk.cloud --role admin     # platform admin: a colleague")
      .noArgs()
      .flag(&o->email, "email", "user email (required; also the login name)")
      .flag(&o->name, "name", "display name")
      .flag(&o->role, "role", "role: customer|customer-admin, or admin for an VESK colleague (platform only)")
      .flag(&o->project, "project", "project id of the account the person joins (required for a platform admin)")
      .completeFlag("project", projectValues(app))
      .run([&app, o] { inviteUser(app, *o); });
}

cmdtree::Command orgUserRemoveCmd(App& app) {
  auto o = std::make_shared<RemoveOpts>();
  return cmdtree::Command("remove <user-id>", "Remove an org user (confirmation unless --yes)")
      .example("  vesk org user remove 2901847163 --yes")
      .exactArgs(1, &o->id)
      .completeArgs(userIDs(app))
      .run([&app, o] { removeUser(app, *o); });
}

// The parser accepts both switches together or neither; setBilling is what enforces exactly one.
cmdtree::Command orgUserBillingCmd(App& app) {
  auto o = std::make_shared<BillingOpts>();
  return cmdtree::Command("billing <user-id>", "Grant or withdraw a user's access to billing")
      .example("  vesk org user billing 2901847163 --enable\n"
               "  vesk org user billing 2901847163 --disable")
      .longHelp(
          "Set whether one org user may read the organisation's spend. Exactly one of --enable and\n"
          "--disable is required. The call sets an absolute state, so running it twice changes\n"
          "nothing.")
      .exactArgs(1, &o->id)
      .completeArgs(userIDs(app))
      .flag(&o->enable, "enable", "let this user read billing")
      .flag(&o->disable, "disable", "withdraw billing access")
      .run([&app, o] { setBilling(app, *o); });
}

}  // namespace

// The one function here visible outside this source file; the builders and handlers have internal
// linkage, so their names may recur in other command families.
cmdtree::Command orgUserCmd(App& app) {
  return cmdtree::Command("user", "Org users")
      .noArgs()
      .add(orgUserListCmd(app))
      .add(orgUserInviteCmd(app))
      .add(orgUserRemoveCmd(app))
      .add(orgUserBillingCmd(app));
}

}  // namespace veskcmd
