// Secrets in the platform's secrets manager: store a payload once, list and read
// metadata, reveal the payload on request only, delete.
#include <utility>

#include "cmd/core/app.hpp"
#include "cmd/core/input.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Builds the `secret` command group, which stores, lists, reads and deletes secrets. The service
// names a secret by a reference URL, so listings and metadata answers go through addID, which
// derives a bare id, and get and delete reduce their argument with secretIDFromRef and accept
// either form. Create resolves the payload from a flag, a file or standard input, checks it, then
// gives App::send a redacted request to show and a separate call with the real value. In
// getSecret, metadata and payload are separate paths, and the payload is fetched on the reveal
// path alone.
const std::string kSecrets = "key-manager/v1/secrets";

// Far above what the secrets manager stores, yet a device or a runaway pipe cannot hold
// the program: the store refuses anything near this with its own words.
constexpr std::size_t kMaxPayloadBytes = 1 << 20;

// The "id" column reads the member that addID writes, so rows must pass through addID before they
// are rendered with these columns.
const std::vector<Column> kListColumns = {{"ID", "id"},        {"NAME", "name"},       {"STATUS", "status"},
                                          {"TYPE", "secret_type"}, {"CREATED", "created"}, {"EXPIRATION", "expiration"}};

// The text says "below", so it has to be written before the payload is.
const char* const kRevealWarning =
    "WARNING: the secret payload is printed below, in the clear. Treat this terminal like the secret itself: it is "
    "now in your scrollback (and in anything recording this session). Redirect to a 0600 file or straight into the "
    "consumer; VESK does not log this read's content anywhere.";

// The id of a secret from its reference URL (".../secrets/<id>") or from a bare id.
std::string secretIDFromRef(std::string_view ref) {
  // Whitespace goes first, then trailing slashes, because the search below takes what follows the
  // last slash: ".../secrets/5e3f0c1a/" would otherwise give an empty id.
  std::string_view s = vesktext::TrimTrailingSlashes(vesktext::Trim(ref));
  // A bare id has no slash and is kept whole. For ".../secrets/5e3f0c1a" everything up to and
  // including the last slash is dropped, leaving "5e3f0c1a".
  if (const std::size_t slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  // A copy is returned because the view points into the caller's text, which may be a temporary,
  // as in secretIDs.
  return std::string(s);
}

// Expects a bare id; getSecret and deleteSecret reduce the user's argument before they call this.
std::string secretPath(const std::string& id) { return memberPath(kSecrets, id); }

// A secret object gains the id its reference names.
void addID(Value& secret) {
  // Anything but an object is left as it is, which also makes the asObject call below valid. An
  // object without a reference gains no id.
  if (!secret.isObject()) return;
  if (const std::string ref = secret.getString("secret_ref"); !ref.empty()) {
    secret.asObject().set("id", secretIDFromRef(ref));
  }
}

// ---- options and requests ----

struct CreateOpts {
  // The content type has a default because the store request sends it in all cases.
  std::string name, payload, payloadFile, contentType = "text/plain";
};

// The payload is a parameter of its own and not read from the options, for two reasons: it may
// have come from a file or standard input, and the dry run passes a placeholder in its place.
Request storeRequest(const CreateOpts& o, const std::string& payload) {
  return veskclient::OpenStack("POST", kSecrets,
                               Object{{"name", o.name},
                                      {"payload", payload},
                                      {"payload_content_type", o.contentType},
                                      {"secret_type", "opaque"}});
}

struct GetOpts {
  std::string id;
  // Off by default, so a plain get stays on the metadata path.
  bool reveal = false;
};

struct DeleteOpts {
  std::string id;
};

// ---- reading the payload ----

std::string readPayloadFile(const std::string& path) {
  std::string data;
  const char* step = nullptr;
  // A non-zero result is an error code, and step then names the operation that failed for the
  // message. ReadFile must set step whenever it fails, since a std::string cannot be built from a
  // null pointer.
  if (const int err = vesksys::ReadFile(path, data, step, {.limit = kMaxPayloadBytes})) {
    throw usageError("read --payload-file: " + std::string(step) + " " + path + ": " + vesksys::ErrorText(err));
  }
  return data;
}

// The payload from --payload, --payload-file or standard input, exactly as read.
std::string payloadOf(App& app, const CreateOpts& o) {
  // The value given on the command line takes precedence, and the file is read when that value is
  // empty. createSecret has already refused the two together, so the precedence hides no conflict.
  std::string payload = o.payload;
  if (payload.empty() && !o.payloadFile.empty()) payload = readPayloadFile(o.payloadFile);
  if (payload.empty()) {
    // With a terminal as input the program would sit waiting without a word, so it stops with a
    // hint instead.
    if (isTerminal(app.streams.inFd)) {
      throw usageError("no payload: pass --payload/--payload-file or pipe the payload on stdin");
    }
    // The same cap as for a file, so a pipe that never ends cannot fill memory.
    payload = readInput(app.in(), kMaxPayloadBytes, "read standard input");
  }
  // Nothing is trimmed: the newline that ends the output of `openssl rand -base64 32` becomes part
  // of the stored secret.
  return payload;
}

// ---- handlers ----

void listSecrets(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    Value list = veskout::UnwrapList(c.Send(veskclient::OpenStack("GET", kSecrets)), "secrets");
    // An answer of another shape skips the loop and is still rendered. The loop takes references,
    // so the ids are written into the list itself.
    if (list.isArray()) {
      for (Value& s : list.asArray()) addID(s);
    }
    app.render(list, kListColumns);
  });
}

void createSecret(App& app, const CreateOpts& o) {
  // This check and the next come before payloadOf, so a wrong command line fails without consuming
  // standard input.
  if (o.name.empty()) throw usageError("--name is required");
  // Needed here because payloadOf would otherwise ignore the file without saying so.
  if (!o.payload.empty() && !o.payloadFile.empty()) {
    throw usageError("--payload and --payload-file are mutually exclusive");
  }
  const std::string payload = payloadOf(app, o);
  // The store body is JSON, which carries text only: a byte that is not UTF-8 would be
  // stored as U+FFFD and a reveal would give back other bytes than these.
  if (const std::size_t bad = veskjson::InvalidUTF8Offset(payload); bad != std::string::npos) {
    throw usageError("the payload is not valid UTF-8 (the first bad byte is at offset " + std::to_string(bad) +
                     ") and would not be stored exactly — encode binary data first (base64, for one)");
  }
  // Blank input is refused along with empty input: payloadOf trims nothing, so a lone newline from
  // a pipe gets as far as this test.
  if (vesktext::IsBlank(payload)) throw usageError("the payload is empty — refusing to store an empty secret");
  // The dry run shows everything but the value itself.
  app.send(storeRequest(o, "(redacted)"),
           {.via = [&](veskclient::Client& c) { return c.Send(storeRequest(o, payload)); },
            .then = [](veskclient::Client&, Value& answer) { addID(answer); }});
}

void getSecret(App& app, const GetOpts& o) {
  // Done once for both paths below, so a full reference works with and without --reveal.
  const std::string id = secretIDFromRef(o.id);
  veskclient::Client c = app.client();
  if (!o.reveal) {
    // The closure borrows the client by reference, which is sound while watchRun finishes before
    // this function returns.
    app.watchRun([&] {
      Value secret = c.Send(veskclient::OpenStack("GET", secretPath(id)));
      addID(secret);
      app.render(secret);
    });
    return;
  }
  // Stands outside watchRun, so a reveal is fetched and printed once and not repeated under
  // --watch. SendText is used because the payload is plain text and not a JSON document.
  const std::string payload = c.SendText(veskclient::Secret(veskclient::OpenStack("GET", secretPath(id) + "/payload")));
  // The warning goes to standard error so that the payload stays clean for a pipe.
  app.note(kRevealWarning, {.prefix = false});
  std::string text = payload;
  // A payload without a final newline gains one, so "abc" comes out as four bytes, on a terminal
  // and in a pipe alike. The empty test must come first because back() is undefined on an empty
  // string.
  if (!text.empty() && text.back() != '\n') text += '\n';
  // Raw for a pipe or a file; on a terminal the payload cannot drive the terminal.
  app.print(isTerminal(app.streams.outFd) ? veskout::TerminalText(text) : text);
}

void deleteSecret(App& app, const DeleteOpts& o) {
  // Reduced before the prompt, so the id the user confirms is the one placed in the path.
  const std::string id = secretIDFromRef(o.id);
  app.confirm("Delete secret " + id + " — the stored payload is unrecoverable");
  const Request req = veskclient::OpenStack("DELETE", secretPath(id));
  app.send(req);
}

// ---- completion ----

std::vector<cmdtree::Candidate> secretIDs(const veskclient::Client& c) {
  std::vector<cmdtree::Candidate> out;
  // Makes the same request as listSecrets but takes the id straight from the reference, so the
  // list needs no changing and can be const.
  const Value list = veskout::UnwrapList(c.Send(veskclient::OpenStack("GET", kSecrets)), "secrets");
  if (!list.isArray()) return out;
  for (const Value& s : list.asArray()) {
    const std::string id = secretIDFromRef(s.getString("secret_ref"));
    // Entries without a usable reference are skipped. The id is the candidate and the name goes
    // along with it, because several secrets may share a name.
    if (!id.empty()) out.push_back({id, s.getString("name")});
  }
  return out;
}

// ---- builders ----

cmdtree::Command secretListCmd(App& app) {
  return cmdtree::Command("list", "List this project's secrets (metadata only, never payloads)")
      .example("  vesk secret list")
      .noArgs()
      .run([&app] { listSecrets(app); });
}

// The name is not marked as required for the parser; createSecret rejects an empty one, and the
// conflict between the two payload flags is found there too.
cmdtree::Command secretCreateCmd(App& app) {
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create", "Store a secret (tier 1) — VESK never shows it again without --reveal")
      .longHelp(
          "Store a secret payload under a name.\n\n"
          "The payload comes from --payload, from --payload-file, or from standard input when\n"
          "neither is given. Nothing secret belongs in shell history, and the command line is\n"
          "visible to every process listing, so prefer the file or standard input.")
      .example("  vesk secret create --name db-password --payload-file ./pw.txt\n"
               "  openssl rand -base64 32 | vesk secret create --name session-key")
      .noArgs()
      .flag(&o->name, "name", "secret name (required; names need not be unique — the id is the identity)")
      .flag(&o->payload, "payload", "the secret value (prefer --payload-file or stdin: argv leaks into process listings)")
      .flag(&o->payloadFile, "payload-file", "read the secret value from this file", cmdtree::Files)
      .flag(&o->contentType, "content-type", "payload content type (text/plain for text secrets)")
      .run([&app, o] { createSecret(app, *o); });
}

// Completion is given the secretIDs function instead of a path and a key, because the id has to be
// cut out of the reference first.
cmdtree::Command secretGetCmd(App& app) {
  auto o = std::make_shared<GetOpts>();
  return cmdtree::Command("get <id>", "Read a secret's METADATA; --reveal prints the payload itself")
      .longHelp(
          "Read a secret's metadata: name, status, content type and timestamps, which is\n"
          "everything management needs. <id> is the id or the full secret reference.\n\n"
          "--reveal fetches the payload and prints it raw on standard output, to be piped or\n"
          "redirected to a file readable by the owner only (mode 0600). The warning goes to\n"
          "standard error, so the payload stays clean for piping.")
      .example("  vesk secret get 5e3f0c1a\n"
               "  vesk secret get 5e3f0c1a --reveal > ./db-password.txt")
      .exactArgs(1, &o->id)
      .completeArgs(app.argCompletion(secretIDs))
      .flag(&o->reveal, "reveal", "fetch and print the payload itself (raw, on stdout)")
      .run([&app, o] { getSecret(app, *o); });
}

// Shares its completion with get, so both offer the same ids.
cmdtree::Command secretDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <id>", "Delete a secret (tier 2; confirmation unless --yes)")
      .example("  vesk secret delete 5e3f0c1a --yes")
      .longHelp(
          "Delete a secret. The payload is gone from the store at once; any copy already\n"
          "revealed is not, so revoking a leaked value means rotating it at the consumer.")
      .exactArgs(1, &o->id)
      .completeArgs(app.argCompletion(secretIDs))
      .run([&app, o] { deleteSecret(app, *o); });
}

}  // namespace

// There is no update subcommand, so changing a value means creating a new secret under a new id
// before the old one is deleted.
cmdtree::Command secretCmd(App& app) {
  return cmdtree::Command("secret", "Secrets manager (Barbican): store, list, reveal-once, delete")
      .longHelp(
          "Store, list, read and delete the project's secrets.\n\n"
          "A secret is write-once: a payload is stored under a name, read back when a person\n"
          "needs it, and deleted when it rotates. There is no update, so a rotation is create\n"
          "new, repoint, delete old, which keeps every consumer explicit about the version it\n"
          "trusts.\n\n"
          "Reads return metadata. The payload crosses the wire only on\n"
          "`vesk secret get <id> --reveal`, and the warning printed on standard error there is\n"
          "the same contract as credential creation: what was just shown is yours to protect.")
      .noArgs()
      .add(secretListCmd(app))
      .add(secretCreateCmd(app))
      .add(secretGetCmd(app))
      .add(secretDeleteCmd(app));
}

}  // namespace veskcmd
