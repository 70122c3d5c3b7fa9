// SSH keypairs (compute os-keypairs): list, import of a public key vetted here before
// anything is sent, generation with its once-only private key, and delete.
#include <cerrno>
#include <ostream>

#include "cmd/core/app.hpp"
#include "cmd/core/paths.hpp"
#include "cmd/core/values.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// Accepted key types, tested in this order. The last three end in "-" and stand for whole
// families of type names (ecdsa-sha2-nistp256, sk-ssh-ed25519@openssh.com, ...).
constexpr std::string_view kKeyTypes[] = {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-", "sk-ssh-", "sk-ecdsa-"};

const char* const kOnceWarning =
    "WARNING: the private_key below is shown ONCE — Nova does not store it. Save it to a 0600 file now; it cannot "
    "be recovered, only the keypair deleted and re-created.";

// A public key line is a few KiB at most; an endless device or pipe stops here.
constexpr std::size_t kMaxPublicKeyBytes = 64u << 10;

const std::vector<Column> kKeypairColumns = {{"NAME", "name"}, {"FINGERPRINT", "fingerprint"}};

// ---- options and requests ----

struct ImportOpts {
  std::string name, publicKey, publicKeyFile;
};

struct CreateOpts {
  std::string name;
};

struct DeleteOpts {
  std::string name;
};

// The refusal for material that is not an OpenSSH public-key line, or nullopt when it
// is one. Only the start of the line is examined, never the key data.
std::optional<std::string> validatePublicKey(std::string_view material) {
  const std::string_view key = vesktext::Trim(material);
  if (key.empty()) return "the key material is empty";
  // Before the type test, so that a private key is named as one and never reported as
  // merely unknown.
  if (vesktext::Lower(key).find("private key") != std::string::npos) {
    return "that is a PRIVATE key — nothing was sent. It left its 0600 file, so treat it as compromised: rotate "
           "the pair (ssh-keygen), then import the matching .pub instead";
  }
  std::string known;
  for (std::string_view type : kKeyTypes) {
    if (key.substr(0, type.size()) == type) return std::nullopt;
    if (!known.empty()) known += ", ";
    known += type;
  }
  return "the key material does not start with a known OpenSSH public-key type (" + known +
         ") — pass the .pub file, not a PEM or a .ppk";
}

// The whole file, which may be a pipe or a process substitution. The failure names the
// step and the path ("open <path>: ..."), never anything read from the file.
std::string readKeyFile(const std::string& path) {
  std::string data;
  const char* step = nullptr;
  if (const int err = vesksys::ReadFile(path, data, step, {.limit = kMaxPublicKeyBytes})) {
    if (err == EFBIG) throw usageError("read --public-key-file: " + path + " is larger than 64 KiB, which no public key is");
    throw usageError("read --public-key-file: " + std::string(step) + " " + path + ": " + vesksys::ErrorText(err));
  }
  return data;
}

Request importRequest(const std::string& name, std::string_view material) {
  return veskclient::OpenStack("POST", kKeypairsPath,
                               Object{{"keypair", Object{{"name", name}, {"public_key", vesktext::Trim(material)}}}});
}

// The answer carries the generated private key.
Request createRequest(const CreateOpts& o) {
  return veskclient::Secret(
      veskclient::OpenStack("POST", kKeypairsPath, Object{{"keypair", Object{{"name", o.name}}}}));
}

// Names may hold blanks and other characters a path segment cannot carry as they are.
Request deleteRequest(const DeleteOpts& o) {
  return veskclient::OpenStack("DELETE", memberPath(kKeypairsPath, o.name));
}

// Nova's list wraps the array under "keypairs" and each element once more under
// "keypair"; rows want the inner objects, everything else passes as it came.
Value keypairRows(Value answer) {
  Value list = veskout::UnwrapList(std::move(answer), "keypairs");
  if (!list.isArray()) return list;
  for (Value& e : list.asArray()) {
    if (const Value* inner = e.get("keypair"); inner && inner->isObject()) {
      Value plain = *inner;
      e = std::move(plain);
    }
  }
  return list;
}

// Keypair names for shell completion, with the fingerprint as description.
std::vector<cmdtree::Candidate> keypairNames(const veskclient::Client& c) {
  std::vector<cmdtree::Candidate> out;
  const Value rows = keypairRows(c.Send(veskclient::OpenStack("GET", kKeypairsPath)));
  if (!rows.isArray()) return out;
  for (const Value& k : rows.asArray()) {
    if (std::string name = k.getString("name"); !name.empty()) out.push_back({name, k.getString("fingerprint")});
  }
  return out;
}

struct GetOpts {
  std::string name;
};

// ---- handlers ----

void listKeypairs(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(keypairRows(c.Send(veskclient::OpenStack("GET", kKeypairsPath))), kKeypairColumns);
  });
}

void importKeypair(App& app, const ImportOpts& o) {
  if (o.publicKey.empty() == o.publicKeyFile.empty()) {
    throw usageError("give exactly one of --public-key or --public-key-file");
  }
  const std::string material = o.publicKeyFile.empty() ? o.publicKey : readKeyFile(o.publicKeyFile);
  if (auto refusal = validatePublicKey(material)) throw usageError(*refusal);
  const Request req = importRequest(o.name, material);
  app.send(req, {.unwrap = "keypair"});
}

void createKeypair(App& app, const CreateOpts& o) {
  // The generated private key exists only in the create answer, so a --query that
  // cannot even compile would fail the render after the pair was made and lose the
  // key for good: it is refused before anything is sent.
  app.checkQuery();
  const auto warn = [&app](veskclient::Client&, const Value&) { app.note(kOnceWarning, {.prefix = false}); };
  app.send(createRequest(o), {.then = warn, .unwrap = "keypair"});
}

void deleteKeypair(App& app, const DeleteOpts& o) {
  app.confirm("Delete keypair " + o.name);
  const Request req = deleteRequest(o);
  app.send(req);
}

void getKeypair(App& app, const GetOpts& o) { app.osGet(kKeypairsPath, o.name, "keypair"); }

// ---- builders ----

cmdtree::Command keypairListCmd(App& app) {
  return cmdtree::Command("list", "List keypairs")
      .example("  vesk compute keypair list\n  vesk compute keypair list -o json --query \"[?name=='ops']\"")
      .noArgs()
      .run([&app] { listKeypairs(app); });
}

cmdtree::Command keypairImportCmd(App& app) {
  auto o = std::make_shared<ImportOpts>();
  return cmdtree::Command("import", "Import an existing SSH public key (tier 1)")
      .longHelp(
          "Import a public key you already own, for instances to boot with.\n\n"
          "The key material is vetted here first: a private key, or anything that is not an\n"
          "OpenSSH public-key line, is refused before a single byte is sent.")
      .example("  vesk compute keypair import --name ops --public-key-file ~/.ssh/id_ed25519.pub")
      .noArgs()
      .flag(&o->name, "name", "keypair name (required)", cmdtree::Required)
      .flag(&o->publicKey, "public-key", "public key material (an authorized_keys line)")
      .flag(&o->publicKeyFile, "public-key-file", "path to a .pub file", cmdtree::Files)
      .run([&app, o] { importKeypair(app, *o); });
}

cmdtree::Command keypairCreateCmd(App& app) {
  auto o = std::make_shared<CreateOpts>();
  return cmdtree::Command("create", "Have Nova generate a keypair — the private key prints ONCE")
      .longHelp(
          "Nova generates the pair, keeps the public half and returns the private key in this\n"
          "one response. It is never stored and cannot be fetched again: redirect standard\n"
          "output to a file readable by you alone (mode 0600).\n\n"
          "Prefer import where you can: a key generated on your own machine never crosses\n"
          "the network.")
      .example("  vesk compute keypair create --name ops -o json > ops.json")
      .noArgs()
      .flag(&o->name, "name", "keypair name (required)", cmdtree::Required)
      .run([&app, o] { createKeypair(app, *o); });
}

cmdtree::Command keypairDeleteCmd(App& app) {
  auto o = std::make_shared<DeleteOpts>();
  return cmdtree::Command("delete <name>", "Delete a keypair (tier 2; confirmation unless --yes)")
      .example("  vesk compute keypair delete ops\n"
               "  vesk compute keypair delete ops --yes")
      .longHelp(
          "Delete a keypair.\n\n"
          "Instances already booted with it keep the key in their authorized_keys: deleting\n"
          "only removes it as a boot-time option for new instances.")
      .exactArgs(1, &o->name)
      .completeArgs(app.argCompletion(keypairNames))
      .run([&app, o] { deleteKeypair(app, *o); });
}

cmdtree::Command keypairGetCmd(App& app) {
  auto o = std::make_shared<GetOpts>();
  return cmdtree::Command("get <name>", "Show one keypair with its public key")
      .longHelp("Show one keypair: its public key and fingerprint. The private half is never kept by the platform.")
      .example("  vesk compute keypair get ops")
      .exactArgs(1, &o->name)
      .completeArgs(app.argCompletion(keypairNames))
      .run([&app, o] { getKeypair(app, *o); });
}

}  // namespace

cmdtree::CompletionHook keypairValues(App& app) { return app.flagCompletion(keypairNames); }

cmdtree::Command computeKeypairCmd(App& app) {
  return cmdtree::Command("keypair", "SSH keypairs (Nova os-keypairs)")
      .noArgs()
      .add(keypairListCmd(app))
      .add(keypairGetCmd(app))
      .add(keypairImportCmd(app))
      .add(keypairCreateCmd(app))
      .add(keypairDeleteCmd(app));
}

}  // namespace veskcmd
