// DNS zones owned by the project: list, create, show, delete, the delegation check and
// the zone-file import with its platform-side preview.
#include <cerrno>
#include <optional>

#include "cmd/core/input.hpp"
#include "cmd/dns.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// More than any zone file holds; a larger input is refused before it fills memory.
constexpr std::size_t kMaxZoneFileBytes = 16u << 20;
// Shared by the --file and stdin paths, so both refusals read alike. The figure repeats
// kMaxZoneFileBytes, 16 << 20 = 16,777,216 bytes, so the two must change together.
const std::string kTooLarge = "larger than 16 MiB, which no zone file is";

// ---- options and requests ----

struct CreateOpts {
  // The name comes from the required argument. Empty email or description and a zero ttl mean "not
  // given" and stay out of the request.
  std::string name, email, description;
  int64_t ttl = 0;
};

// Shared by show, delete and delegation, which need nothing but the zone id.
struct ZoneOpts {
  std::string id;
};

// The defaults make a bare import a preview that leaves existing recordsets alone. An empty file
// means the text comes from stdin.
struct ImportOpts {
  std::string id, file, onConflict = "skip";
  bool commit = false;
};

// Absent options are left out rather than sent empty. For example, "create example.com --ttl 3600"
// yields {name: "example.com", ttl: 3600}, with no email or description key.
Request createRequest(const CreateOpts& o) {
  Object body{{"name", o.name}};
  if (!o.email.empty()) body.set("email", o.email);
  if (!o.description.empty()) body.set("description", o.description);
  if (o.ttl > 0) body.set("ttl", o.ttl);
  return veskclient::Gateway("POST", kZonesPath, std::move(body));
}

// Preview and commit are the same request apart from dry_run, which is the negation of --commit,
// so the plan is made from the same text and conflict mode as the write. This dry_run is the
// platform's preview and is separate from app.dryRun, which importZone looks at.
Request importRequest(const ImportOpts& o, const std::string& zonefile) {
  return veskclient::Gateway("POST", zonePath(o.id) + "/import",
                             Object{{"zonefile", zonefile}, {"dry_run", !o.commit}, {"on_conflict", o.onConflict}});
}

// The zone file named by --file, whole; a failure is a usage error naming the step and the path.
std::string readZoneFile(const std::string& path) {
  std::string data;
  // Handed to ReadFile along with the buffer and used in the general error message below to name
  // the step that failed.
  const char* step = nullptr;
  // A nonzero result is an error number. EFBIG is singled out so that a file over the limit is
  // refused with the limit's own wording instead of the system's text.
  if (const int err = vesksys::ReadFile(path, data, step, {.limit = kMaxZoneFileBytes})) {
    if (err == EFBIG) throw usageError("read --file: " + path + " is " + kTooLarge);
    throw usageError("read --file: " + std::string(step) + " " + path + ": " + vesksys::ErrorText(err));
  }
  return data;
}

const std::vector<Column> kZoneColumns = {
    {"ID", "id"}, {"NAME", "name"}, {"STATUS", "status"}, {"TTL", "ttl"}, {"SERIAL", "serial"}};

// ---- handlers ----

void listZones(App& app) {
  // As in the record list, client and request are made inside the callable, so each call fetches
  // the zones again.
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(veskout::UnwrapList(c.Send(veskclient::Gateway("GET", kZonesPath)), "zones"), kZoneColumns);
  });
}

void createZone(App& app, const CreateOpts& o) {
  app.send(createRequest(o), {.watched = true});
}

void showZone(App& app, const ZoneOpts& o) {
  // The path is fixed before watching starts; each call of the callable then sends this same
  // request through a client of its own.
  const Request req = veskclient::Gateway("GET", zonePath(o.id));
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(c.Send(req));
  });
}

void deleteZone(App& app, const ZoneOpts& o) {
  const Request req = veskclient::Gateway("DELETE", zonePath(o.id));
  app.send(req, {.done = "zone " + o.id + " deleted\n"});
}

void zoneDelegation(App& app, const ZoneOpts& o) {
  // The comparison of nameservers is not made here: the command asks the zone's delegation
  // endpoint and renders the answer as it comes.
  const Request req = veskclient::Gateway("GET", zonePath(o.id) + "/delegation");
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(c.Send(req));
  });
}

// The order of steps matters: option check, reading, text checks, client, confirmation, send. Bad
// input is thus reported as a usage error before a credential is needed or a question is asked,
// and nothing reaches the import endpoint until all of them have passed.
void importZone(App& app, const ImportOpts& o) {
  // Checked before any input is read, so a mistyped mode does not first consume a pipe. The match
  // is exact: "Replace" is refused.
  if (o.onConflict != "skip" && o.onConflict != "replace") throw usageError("--on-conflict must be skip or replace");
  std::string text;
  if (!o.file.empty()) {
    text = readZoneFile(o.file);
  } else if (isTerminal(app.streams.inFd)) {
    // Reading a terminal would leave the command waiting silently for typed text, so the missing
    // file is reported instead.
    throw usageError("no zone file: pass --file, or pipe one on stdin");
  } else {
    // Stdin gets the same size limit as a file; the last argument completes to "the input is
    // larger than 16 MiB, which no zone file is".
    text = readInput(app.in(), kMaxZoneFileBytes, "read stdin", "the input is " + kTooLarge);
  }
  // The text goes in a JSON body, which carries text only: a byte that is not UTF-8
  // would reach the platform as U+FFFD, another file than this one.
  if (const std::size_t bad = veskjson::InvalidUTF8Offset(text); bad != std::string::npos) {
    // The text is refused rather than repaired, and the offset lets the user find the byte in the
    // file.
    throw usageError("the zone file is not valid UTF-8 (the first bad byte is at offset " + std::to_string(bad) +
                     ") and cannot be sent exactly");
  }
  // Both sources pass through here, so an empty pipe gets the same answer as an empty file.
  if (vesktext::IsBlank(text)) throw usageError("the zone file is empty");
  // The credential is settled before the prompt, so that a run that cannot send never asks;
  // a dry run needs none.
  std::optional<veskclient::Client> c;
  // The client is kept in the optional so that the final send uses the very one made before the
  // prompt. In a dry run the optional stays empty and the send is given a null client.
  if (!app.dryRun) c.emplace(app.client());
  // A preview writes no records, so it runs without a question. With --commit the prompt names the
  // zone, the source and the conflict mode, for example "Create records in zone 5d1e… from stdin
  // (on-conflict=skip)".
  if (o.commit) {
    app.confirm("Create records in zone " + o.id + " from " + (o.file.empty() ? "stdin" : o.file) +
                " (on-conflict=" + o.onConflict + ")");
  }
  // The text goes exactly as read: the platform reports lines by their numbers.
  app.send(importRequest(o, text), {.client = c ? &*c : nullptr});
}

// ---- builders ----

cmdtree::Command zoneListCmd(App& app) {
  return cmdtree::Command("list", "List this project's zones")
      .example("  vesk dns zone list")
      .noArgs()
      .run([&app] { listZones(app); });
}

// The argument is a name yet to be created, so there is no list to complete it from and it is
// declared as free text, unlike the zone ids of the other commands.
cmdtree::Command zoneCreateCmd(App& app) {
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create <name>", "Create a zone (tier 1)")
      .longHelp(
          "Create a zone the project owns; it resolves publicly once the domain is delegated\n"
          "to the platform's nameservers (see `vesk dns zone delegation`).\n\n"
          "The name may be given with or without its trailing dot. Zones inside the platform's\n"
          "own namespace are refused: the platform's API, console and identity issuer resolve\n"
          "there, and a tenant zone under it would take over names other customers depend on.\n"
          "Use a domain you control.")
      .example("  vesk dns zone create example.com --email hostmaster@example.com --ttl 3600")
      .exactArgs(1, &o->name)
      .completeArgs(cmdtree::FreeText())
      .flag(&o->email, "email", "SOA contact (defaults to the platform's)")
      .flag(&o->description, "description", "Free-text description")
      .flag(&o->ttl, "ttl", "Default TTL in seconds")
      .run([&app, o] { createZone(app, *o); });
}

cmdtree::Command zoneShowCmd(App& app) {
  auto o = std::make_shared<ZoneOpts>();
  return cmdtree::Command("show <zone-id>", "Show one zone")
      .example("  vesk dns zone show 5d1e…")
      .exactArgs(1, &o->id)
      .completeArgs(zoneArgIDs(app))
      .run([&app, o] { showZone(app, *o); });
}

cmdtree::Command zoneDeleteCmd(App& app) {
  auto o = std::make_shared<ZoneOpts>();
  return cmdtree::Command("delete <zone-id>", "Delete a zone AND every record in it (tier 2)")
      .example("  vesk dns zone delete 5d1e… --yes")
      .exactArgs(1, &o->id)
      .completeArgs(zoneArgIDs(app))
      .run([&app, o] { deleteZone(app, *o); });
}

// The verdicts in the help describe the platform's answer. No code here depends on those words, so
// a change to them on the platform affects this text alone.
cmdtree::Command zoneDelegationCmd(App& app) {
  auto o = std::make_shared<ZoneOpts>();
  return cmdtree::Command("delegation <zone-id>", "Where this domain points now, and where it should (tier 0)")
      .example("  vesk dns zone delegation 5d1e…")
      .longHelp(
          "Compare the nameservers the zone publishes with the ones the internet currently\n"
          "names for the domain. The verdict:\n"
          "  delegated    every nameserver of the zone is live for the domain\n"
          "  partial      some are\n"
          "  elsewhere    the domain resolves, but not to the platform's nameservers\n"
          "  absent       nothing is published yet\n"
          "  unreachable  the delegation exists and following it fails (the platform's side to fix)\n"
          "Extra nameservers are reported without judgement: a domain in mid-migration\n"
          "legitimately lists the old provider's beside the platform's.")
      .exactArgs(1, &o->id)
      .completeArgs(zoneArgIDs(app))
      .run([&app, o] { zoneDelegation(app, *o); });
}

// The values given to completeFlag are suggestions for the shell; the refusal of anything else
// sits in importZone. A new conflict mode therefore has to be added in both places, and in the
// help.
cmdtree::Command zoneImportCmd(App& app) {
  auto o = std::make_shared<ImportOpts>();
  return cmdtree::Command("import <zone-id>", "Create records in bulk from a zone file (tier 1; previews unless --commit)")
      .longHelp(
          "Read a zone file (BIND format, or a pasted list of records) and create the\n"
          "recordsets it names.\n\n"
          "Previews by default: without --commit nothing is written, and the plan describes\n"
          "what would happen, including the lines that could not be parsed. Re-running a\n"
          "commit is safe: an entry already present with the same values is reported as\n"
          "identical rather than as an error. --on-conflict skip (the default) leaves an\n"
          "existing recordset alone; replace makes it match the file.")
      .example("  vesk dns zone import 5d1e… --file example.com.zone\n"
               "  vesk dns zone import 5d1e… --file example.com.zone --commit --on-conflict replace")
      .exactArgs(1, &o->id)
      .completeArgs(zoneArgIDs(app))
      .flag(&o->file, "file", "Zone file to read (default: stdin)", cmdtree::Files)
      .flag(&o->onConflict, "on-conflict", "skip | replace an existing recordset")
      .completeFlag("on-conflict", cmdtree::Values({{"skip", ""}, {"replace", ""}}))
      .flag(&o->commit, "commit", "Actually write; without it the call is a preview")
      .run([&app, o] { importZone(app, *o); });
}

}  // namespace

// The group takes no arguments of its own; dnsCmd attaches it beside the record group.
cmdtree::Command dnsZoneCmd(App& app) {
  return cmdtree::Command("zone", "DNS zones owned by this project")
      .noArgs()
      .add(zoneListCmd(app))
      .add(zoneCreateCmd(app))
      .add(zoneShowCmd(app))
      .add(zoneDeleteCmd(app))
      .add(zoneDelegationCmd(app))
      .add(zoneImportCmd(app));
}

}  // namespace veskcmd
