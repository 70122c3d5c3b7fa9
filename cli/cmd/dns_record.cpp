// Records inside a DNS zone: list, show, create, replace values or TTL, delete.
#include <stdexcept>

#include "cmd/dns.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds and runs the commands that act on the recordsets of one zone. Each builder makes an
// options struct in a shared_ptr, binds arguments and flags to its fields and captures the pointer
// in the run handler, so the parsed values outlive the builder. Handlers turn the options into
// requests: list and show fetch and render inside app.watchRun, while writes go through app.send.
// The request paths all hang off the zone id, which is why every command here requires --zone.
std::string recordsetPath(const std::string& zone, const std::string& id) { return memberPath(recordsetsPath(zone), id); }

// ---- options and requests ----

struct ListOpts {
  std::string zone;
};

// A create without --type asks for an A record. A ttl of 0 stands for a flag that was not given.
struct CreateOpts {
  std::string zone, name, type = "A", description;
  std::vector<std::string> values;
  int64_t ttl = 0;
};

// An empty values list and a ttl of 0 each mean "leave as it is", which is how setRequest tells
// what to change.
struct SetOpts {
  std::string id, zone;
  std::vector<std::string> values;
  int64_t ttl = 0;
};

struct DeleteOpts {
  std::string id, zone;
};

struct ShowOpts {
  std::string id, zone;
};

Request createRequest(const CreateOpts& o) {
  Array records;
  for (const std::string& v : o.values) records.push_back(v);
  Object body{{"name", o.name}, {"type", o.type}, {"records", std::move(records)}};
  if (o.ttl > 0) body.set("ttl", o.ttl);
  if (!o.description.empty()) body.set("description", o.description);
  return veskclient::Gateway("POST", recordsetsPath(o.zone), std::move(body));
}

// The PATCH, or nullopt when it would change nothing.
std::optional<Request> setRequest(const SetOpts& o) {
  Object body;
  // The list sent is the whole replacement, not an addition: a value to be kept has to be repeated
  // on the command line.
  if (!o.values.empty()) {
    Array records;
    for (const std::string& v : o.values) records.push_back(v);
    body.set("records", std::move(records));
  }
  // With --ttl 300 alone the body is {ttl: 300}; the records key stays absent, so the request says
  // nothing about the values.
  if (o.ttl > 0) body.set("ttl", o.ttl);
  if (body.empty()) return std::nullopt;
  return veskclient::Gateway("PATCH", recordsetPath(o.zone, o.id), std::move(body));
}

// A plain error: the entry reports it as "error: ..." with exit 2.
std::runtime_error nothingToChange() { return std::runtime_error("nothing to change — pass --value and/or --ttl"); }

const std::vector<Column> kRecordColumns = {{"ID", "id"},           {"NAME", "name"}, {"TYPE", "type"},
                                            {"RECORDS", "records"}, {"TTL", "ttl"},   {"STATUS", "status"}};

// ---- handlers ----

void listRecords(App& app, const ListOpts& o) {
  // The callable builds its client and sends anew whenever it is called, so it shows current data.
  // It captures by reference, so it must not outlive this handler.
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(veskout::UnwrapList(c.Send(veskclient::Gateway("GET", recordsetsPath(o.zone))), "recordsets"),
               kRecordColumns);
  });
}

void showRecord(App& app, const ShowOpts& o) {
  // Built once outside the callable, because the path cannot change between calls; the fetch
  // itself stays inside.
  const Request req = veskclient::Gateway("GET", recordsetPath(o.zone, o.id));
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(c.Send(req));
  });
}

void createRecord(App& app, const CreateOpts& o) {
  const Request req = createRequest(o);
  app.send(req, {.watched = true});
}

void setRecord(App& app, const SetOpts& o) {
  // The request is settled first, because an empty change has nothing to send and takes one of the
  // two refusals below.
  const std::optional<Request> req = setRequest(o);
  if (req) return app.send(*req, {.watched = true});
  // A dry run is refused right here, without making a client, so it needs no credential.
  if (app.dryRun) throw nothingToChange();
  // Refused as a run that sends would be, once the credential is settled.
  app.watchRun([&] {
    // The client is discarded at once; the call is made so that any error it raises comes ahead of
    // the refusal on the next line.
    app.client();
    throw nothingToChange();
  });
}

void deleteRecord(App& app, const DeleteOpts& o) {
  const Request req = veskclient::Gateway("DELETE", recordsetPath(o.zone, o.id));
  app.send(req, {.done = "record " + o.id + " deleted\n"});
}

// ---- builders ----

// The recordsets of the zone given with --zone, for the recordset argument.
cmdtree::CompletionHook recordsetIDs(App& app, const std::string* zone) {
  // The zone is still unparsed when the command is built, so the hook keeps a pointer and reads
  // the string when completion runs. The string belongs to the options struct, which the command's
  // run handler keeps alive through its shared_ptr.
  return app.argCompletion([zone](const veskclient::Client& c) {
    // Without a zone there is no path to ask for, so nothing is offered and no request is sent.
    if (zone->empty()) return std::vector<cmdtree::Candidate>{};
    return App::idCandidates(
        veskout::UnwrapList(c.Send(veskclient::Gateway("GET", recordsetsPath(*zone))), "recordsets"));
  });
}

cmdtree::FlagSpec zoneFlag(App& app) {
  return {.name = "zone", .help = "Zone id (required)", .opts = cmdtree::Required, .complete = zoneFlagIDs(app)};
}

cmdtree::Command recordListCmd(App& app) {
  auto o = std::make_shared<ListOpts>();
  return cmdtree::Command("list", "List the records in a zone")
      .example("  vesk dns record list --zone 5d1e…\n"
               "  vesk dns record list --zone 5d1e… -o json --query \"[?type=='A'].name\"")
      .noArgs()
      .flag(&o->zone, zoneFlag(app))
      .run([&app, o] { listRecords(app, *o); });
}

// The completion hook and the --zone flag share one field, o->zone: what the flag parser stores
// there is what the hook reads. Copying the string into the hook would leave it empty for good.
cmdtree::Command recordShowCmd(App& app) {
  auto o = std::make_shared<ShowOpts>();
  return cmdtree::Command("show <recordset-id>", "Show one record of a zone")
      .longHelp(
          "Show one recordset: its name, type, values, TTL and status (PENDING until the zone's servers\n"
          "have it, then ACTIVE).")
      .example("  vesk dns record show 8a2c4e6f… --zone 5d1e…")
      .exactArgs(1, &o->id)
      .completeArgs(recordsetIDs(app, &o->zone))
      .flag(&o->zone, zoneFlag(app))
      .run([&app, o] { showRecord(app, *o); });
}

// The name is passed on as typed, since qualifying it is left to the gateway. The --type flag is
// not required because CreateOpts already holds a default.
cmdtree::Command recordCreateCmd(App& app) {
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create", "Create a record (tier 1)")
      .longHelp(
          "Create a recordset in a zone.\n\n"
          "--name may be short (www) or fully qualified (www.example.com.): the gateway\n"
          "qualifies it against the zone, so both reach one record; \"@\" names the zone apex.\n"
          "Repeat --value for a multi-valued record.")
      .example("  vesk dns record create --zone 5d1e… --name www --value 203.0.113.10 --value 203.0.113.11\n"
               "  vesk dns record create --zone 5d1e… --name @ --type MX --value \"10 mail.example.com.\"")
      .noArgs()
      .flag(&o->zone, zoneFlag(app))
      .flag(&o->name, "name", "Record name, short or FQDN (required)", cmdtree::Required)
      .flag(&o->type, "type", "Record type (A, AAAA, CNAME, MX, TXT, SRV, NS, CAA…)")
      .flag(&o->values, "value", "Record value; repeat for several (required)", cmdtree::Required | cmdtree::Verbatim)
      .flag(&o->ttl, "ttl", "TTL in seconds")
      .flag(&o->description, "description", "Free-text description")
      .run([&app, o] { createRecord(app, *o); });
}

// Neither --value nor --ttl is marked required, because either one alone is a valid change; the
// case where both are missing is caught in setRecord.
cmdtree::Command recordSetCmd(App& app) {
  auto o = std::make_shared<SetOpts>();
  return cmdtree::Command("set <recordset-id>", "Replace a record's values or TTL (tier 1)")
      .example("  vesk dns record set 9a4c… --zone 5d1e… --value 203.0.113.20 --ttl 300")
      .exactArgs(1, &o->id)
      .completeArgs(recordsetIDs(app, &o->zone))
      .flag(&o->zone, zoneFlag(app))
      .flag(&o->values, "value", "Replacement value; repeat for several", cmdtree::Verbatim)
      .flag(&o->ttl, "ttl", "TTL in seconds")
      .run([&app, o] { setRecord(app, *o); });
}

cmdtree::Command recordDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <recordset-id>", "Delete a record (tier 2)")
      .example("  vesk dns record delete 9a4c… --zone 5d1e… --yes")
      .exactArgs(1, &o->id)
      .completeArgs(recordsetIDs(app, &o->zone))
      .flag(&o->zone, zoneFlag(app))
      .run([&app, o] { deleteRecord(app, *o); });
}

}  // namespace

cmdtree::Command dnsRecordCmd(App& app) {
  return cmdtree::Command("record", "Records inside a zone")
      .noArgs()
      .add(recordListCmd(app))
      .add(recordShowCmd(app))
      .add(recordCreateCmd(app))
      .add(recordSetCmd(app))
      .add(recordDeleteCmd(app));
}

}  // namespace veskcmd
