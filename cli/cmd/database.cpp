// Managed databases (PostgreSQL, Kafka): create, list, show, resize, restore and delete
// instances, read their connection details and rotate a PostgreSQL password.
#include <ostream>
#include <stdexcept>
#include <utility>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Collection path for list and create. instancePath extends it with engine and name, as in
// /v1/databases/postgres/orders.
const std::string kDatabases = "/v1/databases";

const std::vector<Column> kListColumns = {
    {"ENGINE", "engine"}, {"NAME", "name"}, {"VERSION", "version"}, {"SIZE (GB)", "size_gb"}, {"STATUS", "status"}};
// These name fields of the answer to a resize, which carries the size before and after the change,
// not those of a list entry.
const std::vector<Column> kResizeColumns = {{"NAME", "name"},         {"ENGINE", "engine"},
                                            {"PREVIOUS GB", "previous_size_gb"}, {"SIZE GB", "size_gb"},
                                            {"REPLICAS", "replicas"}, {"STATUS", "status"}};
const std::vector<Column> kRotationColumns = {{"NAME", "name"}, {"ENGINE", "engine"}, {"ROTATED", "rotated"}, {"AT", "at"}};

// A reference split in two. parseInstanceRef yields one with a checked engine and a non-empty
// name; rotateCredentials builds one directly with a fixed engine.
struct InstanceRef {
  std::string engine, name;
};

// The comparison is exact, so "Postgres" is refused. Both parseInstanceRef and createDatabase rely
// on it, which means a new engine is admitted here for references and for --engine alike.
bool knownEngine(std::string_view engine) { return engine == "postgres" || engine == "kafka"; }

// "<engine>/<name>": the engine exactly postgres or kafka, the name non-empty and
// free of "/". Throws the usage error naming what is wrong.
InstanceRef parseInstanceRef(const std::string& text) {
  const std::size_t slash = text.find('/');
  // Refuses "orders" (no slash), "/orders" (slash at 0), "postgres/" (slash at 8, size 9) and
  // "postgres/a/b" (a second slash). The npos test must stay first: npos + 1 wraps to 0, and the
  // later tests assume a real position.
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() ||
      text.find('/', slash + 1) != std::string::npos) {
    throw usageError("instance reference " + veskjson::Quote(text) + " must be <engine>/<name>, e.g. postgres/orders");
  }
  // For "postgres/orders" the slash is at 8, so the engine is characters 0 to 7 and the name
  // starts at 9.
  InstanceRef ref{text.substr(0, slash), text.substr(slash + 1)};
  // The shape is checked before the engine, so "mysql" is told about the <engine>/<name> form and
  // "mysql/orders" about the unknown engine.
  if (!knownEngine(ref.engine)) {
    throw usageError("unknown engine " + veskjson::Quote(ref.engine) + ": must be postgres or kafka");
  }
  return ref;
}

// The instance's path; the name travels as one path segment whatever it holds.
std::string instancePath(const InstanceRef& ref) {
  // The engine is joined as plain text, which works because it is one of two fixed words by the
  // time it gets here. Only the name goes through memberPath.
  return memberPath(kDatabases + "/" + ref.engine, ref.name);
}

// ---- options and requests ----

struct RefOpts {
  // Shared by show, delete and credentials. It holds the argument as typed; the handlers parse it,
  // so a malformed reference is reported when the command runs.
  std::string ref;
};

// The initial values stand for absent flags. A size of 0 is below the minimum createDatabase
// accepts, and replicas 1 is the value its Kafka check compares with, so changing that default
// would make a plain Kafka create fail. The default schedule is 03:00 daily in cron notation.
struct CreateOpts {
  std::string name, engine, version, backupSchedule = "0 3 * * *";
  int64_t sizeGB = 0, replicas = 1, backupRetentionDays = 7;
  bool backup = false;
};

Request createRequest(const CreateOpts& o) {
  Object body{{"engine", o.engine}, {"name", o.name}, {"size_gb", o.sizeGB}, {"replicas", o.replicas}};
  // An empty version is left out of the body, which leaves the choice of the engine version to the
  // platform.
  if (!o.version.empty()) body.set("version", o.version);
  if (o.backup) {
    // With --backup alone this sends enabled true, retention_days 7 and schedule "0 3 * * *".
    // Without it the whole backup object is absent, whatever the other two flags say.
    body.set("backup", Object{{"enabled", true}, {"retention_days", o.backupRetentionDays}, {"schedule", o.backupSchedule}});
  }
  return veskclient::Gateway("POST", kDatabases, std::move(body));
}

// Zero means "not given" for both fields, so replicas starts at 0 here and not at 1 as in
// CreateOpts. A default of 1 would ask for a scale-down on every storage resize.
struct ResizeOpts {
  std::string ref;
  int64_t sizeGB = 0, replicas = 0;
};

Request resizeRequest(const InstanceRef& ref, const ResizeOpts& o) {
  // Any non-zero value goes as given: the platform judges the range and the direction.
  Object body;
  // A key is present only for a value that was given, so "--replicas 2" alone sends {"replicas":
  // 2} and does not mention the size. resizeDatabase has already refused the case where both are
  // zero.
  if (o.sizeGB != 0) body.set("size_gb", o.sizeGB);
  if (o.replicas != 0) body.set("replicas", o.replicas);
  return veskclient::Gateway("PATCH", instancePath(ref), std::move(body));
}

// ref is the source as <engine>/<name>, while to is the bare name of the new instance. The engine
// is not asked for again, since the request path carries the source's.
struct RestoreOpts {
  std::string ref, to, pointInTime;
};

Request restoreRequest(const InstanceRef& ref, const RestoreOpts& o) {
  // The source is in the path and the new name in the body: restoring postgres/orders to
  // orders-restored posts {"name": "orders-restored"} to /v1/databases/postgres/orders/restore.
  Object body{{"name", o.to}};
  // Leaving the key out asks for the latest archived state. A given time is passed on as typed,
  // with no check of its format here.
  if (!o.pointInTime.empty()) body.set("to_point_in_time", o.pointInTime);
  return veskclient::Gateway("POST", instancePath(ref) + "/restore", std::move(body));
}

// Holds a bare name, not an <engine>/<name> reference, because rotation exists for PostgreSQL
// alone.
struct RotateOpts {
  std::string name;
};

// ---- handlers ----

void restoreDatabase(App& app, const RestoreOpts& o) {
  // Parsing happens while the request is being built, so a malformed reference throws before
  // anything is sent.
  const Request req = restoreRequest(parseInstanceRef(o.ref), o);
  app.send(req);
}

void listDatabases(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(veskout::UnwrapList(c.Send(veskclient::Gateway("GET", kDatabases)), "databases"), kListColumns);
  });
}

// Checks run on the parsed options before a request exists. The Kafka check looks at values, not
// at which flags were typed: "--replicas 1" passes for Kafka because it equals the default, while
// 2 is refused. Upper limits on size and replicas are not checked here but left to the platform.
void createDatabase(App& app, const CreateOpts& o) {
  if (!knownEngine(o.engine)) throw usageError("--engine must be postgres or kafka");
  if (o.sizeGB < 1) throw usageError("--size-gb must be at least 1");
  // The backup tuning flags alone are harmless: without --backup they are not sent.
  if (o.engine == "kafka" && (o.replicas != 1 || o.backup)) throw usageError("--replicas and --backup are postgres-only");
  const Request req = createRequest(o);
  app.send(req);
}

void showDatabase(App& app, const RefOpts& o) {
  // Parsed outside the callback, so a bad reference fails once and before any request, however
  // often the callback then runs. The callback uses ref by reference, so it must not be kept after
  // this function returns.
  const InstanceRef ref = parseInstanceRef(o.ref);
  app.watchRun([&] {
    veskclient::Client c = app.client();
    // No columns are given, so nothing here limits which fields of the instance are shown.
    app.render(c.Send(veskclient::Gateway("GET", instancePath(ref))));
  });
}

void deleteDatabase(App& app, const RefOpts& o) {
  // Building the request first validates the reference, so the user is never asked to confirm the
  // deletion of something that cannot be named. The order after that is dry run, question, send.
  const Request req = veskclient::Gateway("DELETE", instancePath(parseInstanceRef(o.ref)));
  // The dry run comes first here: showing the request asks nothing.
  if (app.dryRunRequest(req)) return;
  app.confirm("Delete " + o.ref + " and every byte in it");
  app.send(req, {.done = "database " + o.ref + " deleted\n"});
}

// Reads once, without the watchRun that showDatabase uses, so the password is not fetched and
// printed repeatedly.
void databaseCredentials(App& app, const RefOpts& o) {
  const InstanceRef ref = parseInstanceRef(o.ref);
  veskclient::Client c = app.client();
  // The password is the point of the command: it goes to standard output only.
  app.render(c.Send(veskclient::Secret(veskclient::Gateway("GET", instancePath(ref) + "/credentials"))));
}

void resizeDatabase(App& app, const ResizeOpts& o) {
  // The reference is checked before the flags, so a call with both a bad reference and no flags
  // reports the reference.
  const InstanceRef ref = parseInstanceRef(o.ref);
  // A plain error (exit 2, "error: ..."), not a usage report.
  if (o.sizeGB == 0 && o.replicas == 0) throw std::runtime_error("nothing to change: pass --size-gb and/or --replicas");
  const Request req = resizeRequest(ref, o);
  app.send(req, {.columns = kResizeColumns});
}

void rotateCredentials(App& app, const RotateOpts& o) {
  // Asked before the dry run too: the question is the point of the command.
  app.confirm("Rotate the application password of postgres/" + o.name +
              " — applications holding the old password will fail on their next reconnect");
  // The argument skips parseInstanceRef and the engine is fixed, so "orders" becomes
  // /v1/databases/postgres/orders/rotate-credentials. Typing "postgres/orders" would make that
  // whole text the name.
  const Request req = veskclient::Gateway("POST", instancePath({"postgres", o.name}) + "/rotate-credentials");
  // The answer says when, never the new password: that is read with `credentials`.
  app.send(req, {.columns = kRotationColumns});
}

// ---- completion ----

// Instance references from the list ("postgres/orders"), the status as description;
// with engineOnly, the bare names of that engine's instances.
App::CandidateList instanceRefs(std::string engineOnly = "") {
  // The filter is moved into the lambda, which therefore owns it and can run after instanceRefs
  // has returned. Nothing is caught in here: a failed request throws to whoever runs the returned
  // function.
  return [engineOnly = std::move(engineOnly)](const veskclient::Client& c) {
    std::vector<cmdtree::Candidate> out;
    const Value list = veskout::UnwrapList(c.Send(veskclient::Gateway("GET", kDatabases)), "databases");
    if (!list.isArray()) return out;
    for (const Value& db : list.asArray()) {
      const std::string engine = db.getString("engine"), name = db.getString("name");
      // An entry lacking either part would produce a candidate such as "postgres/", which
      // parseInstanceRef refuses.
      if (engine.empty() || name.empty()) continue;
      // Given postgres/orders and kafka/events, an empty filter offers both full references, and
      // the filter "postgres" offers just "orders".
      if (engineOnly.empty()) {
        out.push_back({engine + "/" + name, db.getString("status")});
      } else if (engine == engineOnly) {
        // The engine is left off because rotateCredentials adds it itself.
        out.push_back({name, db.getString("status")});
      }
    }
    return out;
  };
}

// ---- builders ----

cmdtree::Command databaseRestoreCmd(App& app) {
  // Argument and flags are written through raw pointers into *o during parsing, and the run lambda
  // holds a share of it, so it outlives this function. A plain local would leave those pointers
  // dangling. The other builders with options follow the same pattern.
  auto o = std::make_shared<RestoreOpts>();
  return cmdtree::Command("restore <engine>/<name>", "Restore a backup-enabled instance into a NEW database (tier 1)")
      .longHelp(
          "Recover a backup-enabled instance into a NEW instance named by --to.\n\n"
          "A restore never happens in place: the source stays live and untouched, and the\n"
          "recovered cluster is a new live instance with its own archive identity and its own\n"
          "backup schedule. The source must have been created with --backup; a source without\n"
          "an archive is refused with the reason, and Kafka instances have no archive at all.\n\n"
          "--point-in-time recovers to that moment; without it, recovery replays to the latest\n"
          "archived WAL.")
      .example("  vesk database restore postgres/orders --to orders-restored\n"
               "  vesk database restore postgres/orders --to orders-0315 --point-in-time 2026-08-31T03:15:00Z")
      .exactArgs(1, &o->ref)
      .completeArgs(app.argCompletion(instanceRefs()))
      .flag(&o->to, "to", "the NEW instance's name (required)", cmdtree::Required)
      .flag(&o->pointInTime, "point-in-time", "recover to this moment (RFC 3339); absent = latest archived WAL")
      .run([&app, o] { restoreDatabase(app, *o); });
}

cmdtree::Command databaseListCmd(App& app) {
  return cmdtree::Command("list", "List this project's managed database instances")
      .example("  vesk database list\n"
               "  vesk database list -o json --query \"[?engine=='postgres'].name\"")
      .noArgs()
      .run([&app] { listDatabases(app); });
}

cmdtree::Command databaseCreateCmd(App& app) {
  // The fields keep the CreateOpts defaults unless a flag overwrites them. The name is completed
  // as free text, since the instance does not exist yet and there is nothing to list.
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create <name>", "Create a managed database instance (tier 1)")
      .longHelp(
          "Create a managed PostgreSQL or Kafka instance.\n\n"
          "--size-gb is the storage at creation. It can be raised later with `vesk database\n"
          "resize` without losing data, so start at what is needed now.\n\n"
          "--replicas N runs N PostgreSQL instances with synchronous replication and automatic\n"
          "failover. --backup turns on daily base backups plus continuous WAL archiving, which\n"
          "makes point-in-time recovery possible. Both multiply the storage counted against the\n"
          "project's budget (a 40 GB instance with 2 replicas holds 80 GB).\n\n"
          "Two ceilings apply, and the platform owns both: one on --size-gb and one on\n"
          "size × replicas (usually the binding one). Both derive from the measured Ceph and\n"
          "Cinder capacity, and no tier change lifts them. A request over either is refused\n"
          "before anything is created; the refusal carries the numbers and the trade (fewer\n"
          "replicas at the same size, or the same replicas at a smaller size).")
      .example("  vesk database create orders --engine postgres --size-gb 20\n"
               "  vesk database create orders --engine postgres --size-gb 40 --replicas 2 --backup")
      .exactArgs(1, &o->name)
      .completeArgs(cmdtree::FreeText())
      .flag(&o->engine, "engine", "postgres | kafka (required)", cmdtree::Required)
      .completeFlag("engine", cmdtree::Values({{"postgres", "PostgreSQL"}, {"kafka", "Kafka"}}))
      .flag(&o->sizeGB, "size-gb", "storage in GiB per replica (required)", cmdtree::Required)
      .flag(&o->version, "version", "engine version (default: the platform's)")
      .flag(&o->replicas, "replicas", "postgres: instance count with failover, 1-3")
      .flag(&o->backup, "backup", "postgres: daily backups + WAL archiving (PITR)")
      .flag(&o->backupRetentionDays, "backup-retention-days", "with --backup: days of retention, 1-30")
      .flag(&o->backupSchedule, "backup-schedule", "with --backup: cron for the daily base backup")
      .run([&app, o] { createDatabase(app, *o); });
}

cmdtree::Command databaseShowCmd(App& app) {
  auto o = std::make_shared<RefOpts>();
  return cmdtree::Command("show <engine>/<name>", "Show one instance")
      .example("  vesk database show postgres/orders")
      .exactArgs(1, &o->ref)
      .completeArgs(app.argCompletion(instanceRefs()))
      .run([&app, o] { showDatabase(app, *o); });
}

cmdtree::Command databaseDeleteCmd(App& app) {
  // A new RefOpts is made for this command; show and credentials have their own, so no argument is
  // shared between commands.
  auto o = std::make_shared<RefOpts>();
  return cmdtree::Command("delete <engine>/<name>", "Delete an instance and its data (tier 2)")
      .example("  vesk database delete postgres/orders\n"
               "  vesk database delete kafka/events --yes")
      .longHelp(
          "Delete a managed database instance.\n\n"
          "Its storage goes with it. There is no undelete, and no snapshot is taken on the way\n"
          "out.")
      .exactArgs(1, &o->ref)
      .completeArgs(app.argCompletion(instanceRefs()))
      .run([&app, o] { deleteDatabase(app, *o); });
}

cmdtree::Command databaseCredentialsCmd(App& app) {
  auto o = std::make_shared<RefOpts>();
  return cmdtree::Command("credentials <engine>/<name>", "Connection details for one instance")
      .example("  vesk database credentials postgres/orders\n"
               "  (umask 077; vesk database credentials postgres/orders -o json > orders-credentials.json)")
      .longHelp(
          "Print the host, port, database name and password an application connects with.\n\n"
          "This reads the current credential and mints nothing. `vesk database\n"
          "rotate-credentials` replaces it, which invalidates the value every running client\n"
          "holds.")
      .exactArgs(1, &o->ref)
      .completeArgs(app.argCompletion(instanceRefs()))
      .run([&app, o] { databaseCredentials(app, *o); });
}

cmdtree::Command databaseResizeCmd(App& app) {
  // Neither flag is marked required, because either one alone is a valid resize. resizeDatabase
  // enforces that at least one is given.
  auto o = std::make_shared<ResizeOpts>();
  return cmdtree::Command("resize <engine>/<name>", "Grow a managed database's storage, or scale its replicas (tier 1)")
      .longHelp(
          "Grow an instance's storage (--size-gb) or change its PostgreSQL replica count\n"
          "(--replicas).\n\n"
          "Storage is grow-only: neither the operator nor the underlying PersistentVolumeClaim\n"
          "can shrink in place, so a smaller --size-gb is refused rather than attempted, and\n"
          "reaching a smaller instance is a migration with a cutover. Asking for the current\n"
          "size is refused too: answering \"done\" to a no-op is worse than saying that nothing\n"
          "happened.\n\n"
          "--replicas (PostgreSQL, 1-3) changes in place, in either direction: the operator\n"
          "bootstraps or retires an instance live. Scaling down loses no data, because every\n"
          "synchronous replica holds every byte. The storage budget is charged size × replicas\n"
          "of the final shape.\n\n"
          "The volume grows asynchronously once the request is accepted. It can still fail\n"
          "afterwards if the storage class does not allow expansion; the operator's own message\n"
          "then shows in the events digest of `vesk database show`.")
      .example("  vesk database resize postgres/orders --size-gb 40\n"
               "  vesk database resize postgres/orders --replicas 2\n"
               "  vesk database resize kafka/events --size-gb 50 --dry-run")
      .exactArgs(1, &o->ref)
      .completeArgs(app.argCompletion(instanceRefs()))
      .flag(&o->sizeGB, "size-gb", "target storage size in GB (must be larger than the current size)")
      .flag(&o->replicas, "replicas", "target PostgreSQL instance count, 1-3 (changed in place, either direction)")
      .run([&app, o] { resizeDatabase(app, *o); });
}

cmdtree::Command databaseRotateCredentialsCmd(App& app) {
  // Completion passes "postgres" to instanceRefs, so it offers bare names in the form this command
  // expects and leaves Kafka instances out.
  auto o = std::make_shared<RotateOpts>();
  return cmdtree::Command("rotate-credentials <name>", "Rotate a managed PostgreSQL instance's application password (tier 1)")
      .longHelp(
          "Replace the application password of a managed PostgreSQL instance.\n\n"
          "Rotating breaks applications that are not ready for it. PostgreSQL checks the\n"
          "password when a connection is opened, so open connections survive, and every process\n"
          "still holding the old value fails the moment it reconnects (a pool refill, a pod\n"
          "restart, a failover). Roll the new credentials out first. That is why confirmation is\n"
          "required (--yes to skip; exit 3 without a terminal), not because the call is slow.\n\n"
          "The rotation does not print the new password; `vesk database credentials` does, so\n"
          "that a live secret does not land in a second place (the terminal, shell history, a\n"
          "CI log).\n\n"
          "Kafka has no credential to rotate (its listener is plaintext inside the cluster and\n"
          "isolation comes from the tenant's network policies), so there is no Kafka form.")
      .example("  vesk database rotate-credentials orders\n"
               "  vesk database rotate-credentials orders --yes")
      .exactArgs(1, &o->name)
      .completeArgs(app.argCompletion(instanceRefs("postgres")))
      .run([&app, o] { rotateCredentials(app, *o); });
}

}  // namespace

// The subcommands' handlers keep a reference to app, so it must outlive the returned command. Root
// in root.hpp fits this: app is declared before cmd, and members are destroyed in reverse order,
// so the tree goes first.
cmdtree::Command databaseCmd(App& app) {
  return cmdtree::Command("database", "Managed database day-2 operations (PostgreSQL, Kafka)")
      .noArgs()
      .add(databaseRestoreCmd(app))
      .add(databaseListCmd(app))
      .add(databaseCreateCmd(app))
      .add(databaseShowCmd(app))
      .add(databaseDeleteCmd(app))
      .add(databaseCredentialsCmd(app))
      .add(databaseResizeCmd(app))
      .add(databaseRotateCredentialsCmd(app));
}

}  // namespace veskcmd
