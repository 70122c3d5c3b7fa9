// SSH keypairs (compute os-keypairs): list, import of a public key vetted here before
// anything is sent, generation with its once-only private key, and delete.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "jmespath/jmespath.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

const std::string kKeypairs = "compute/v2.1/os-keypairs";

// Accepted key types, tested in this order. The last three end in "-" and stand for whole
// families of type names (ecdsa-sha2-nistp256, sk-ssh-ed25519@openssh.com, ...).
constexpr std::string_view kKeyTypes[] = {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-", "sk-ssh-", "sk-ecdsa-"};

const char* const kOnceWarning =
    "WARNING: the private_key below is shown ONCE — Nova does not store it. Save it to a 0600 file now; it cannot "
    "be recovered, only the keypair deleted and re-created.";

const std::vector<Column> kKeypairColumns = {{"NAME", "name"}, {"FINGERPRINT", "fingerprint"}};

struct ImportOpts {
  std::string name, publicKey, publicKeyFile;
};

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// The refusal for material that is not an OpenSSH public-key line, or nullopt when it
// is one. Only the start of the line is examined, never the key data.
std::optional<std::string> validatePublicKey(std::string_view material) {
  const std::string_view key = trimSpace(material);
  if (key.empty()) return "the key material is empty";
  std::string upper(key);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  // Before the type test, so that a private key is named as one and never reported as
  // merely unknown.
  if (upper.find("PRIVATE KEY") != std::string::npos) {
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

// The system's text for an errno, starting lower case ("no such file or directory").
std::string errorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The whole file. The failure names the step and the path ("open <path>: ..."), never
// anything read from the file.
std::string readKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw usageError("read --public-key-file: open " + path + ": " + errorText(errno));
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw usageError("read --public-key-file: read " + path + ": " + errorText(err));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Value importBody(const std::string& name, std::string_view material) {
  return Object{{"keypair", Object{{"name", name}, {"public_key", trimSpace(material)}}}};
}

// The path of one keypair. Names may hold blanks and other characters a path segment
// cannot carry as they are, so everything but the unreserved characters is escaped.
std::string keypairPath(std::string_view name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = kKeypairs + "/";
  for (char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~' || b == '@';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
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

// The generated private key exists only in the create answer, so a --query that
// cannot even compile would fail the render after the pair was made and lose the key
// for good: it is refused before anything is sent, in the words render would use.
void checkQuery(const App& app) {
  if (app.query.empty()) return;
  try {
    jmespath::Expression::Compile(app.query);
  } catch (const jmespath::Error& e) {
    throw usageError("invalid --query " + veskjson::Quote(app.query) + ": " + e.what());
  }
}

// ---- handlers ----

void listKeypairs(App& app) {
  app.watchRun([&] {
    veskclient::Client c = app.client();
    app.render(keypairRows(c.Send(veskclient::OpenStack("GET", kKeypairs))), kKeypairColumns);
  });
}

void importKeypair(App& app, const ImportOpts& o) {
  if (o.publicKey.empty() == o.publicKeyFile.empty()) {
    throw usageError("give exactly one of --public-key or --public-key-file");
  }
  const std::string material = o.publicKeyFile.empty() ? o.publicKey : readKeyFile(o.publicKeyFile);
  if (auto refusal = validatePublicKey(material)) throw usageError(*refusal);
  const Request req = veskclient::OpenStack("POST", kKeypairs, importBody(o.name, material));
  if (app.dryRunRequest(req)) return;
  veskclient::Client c = app.client();
  app.render(veskout::UnwrapList(c.Send(req), "keypair"));
}

void createKeypair(App& app, const std::string& name) {
  checkQuery(app);
  const Request req = veskclient::OpenStack("POST", kKeypairs, Object{{"keypair", Object{{"name", name}}}});
  if (app.dryRunRequest(req)) return;
  veskclient::Client c = app.client();
  Value answer = c.Send(req);
  app.err() << kOnceWarning << '\n' << std::flush;
  app.render(veskout::UnwrapList(std::move(answer), "keypair"));
}

void deleteKeypair(App& app, const std::string& name) {
  app.confirm("Delete keypair " + name);
  const Request req = veskclient::OpenStack("DELETE", keypairPath(name));
  if (app.dryRunRequest(req)) return;
  veskclient::Client c = app.client();
  app.render(c.Send(req));
}

// Keypair names for shell completion, with the fingerprint as description.
std::vector<cmdtree::Candidate> keypairNames(const veskclient::Client& c) {
  std::vector<cmdtree::Candidate> out;
  const Value rows = keypairRows(c.Send(veskclient::OpenStack("GET", kKeypairs)));
  if (!rows.isArray()) return out;
  for (const Value& k : rows.asArray()) {
    if (std::string name = k.getString("name"); !name.empty()) out.push_back({name, k.getString("fingerprint")});
  }
  return out;
}

}  // namespace

cmdtree::Command keypairCmd(App& app) {
  cmdtree::Command cmd("keypair", "SSH keypairs (Nova os-keypairs)");
  cmd.noArgs();

  cmd.add(cmdtree::Command("list", "List keypairs")
              .example("  vesk compute keypair list\n  vesk compute keypair list -o json --query \"[?name=='ops']\"")
              .noArgs()
              .run([&app] { listKeypairs(app); }));

  auto imp = std::make_shared<ImportOpts>();
  cmd.add(cmdtree::Command("import", "Import an existing SSH public key (tier 1)")
              .longHelp(
                  "Import a public key you already own, for instances to boot with.\n\n"
                  "The key material is vetted here first: a private key, or anything that is not an\n"
                  "OpenSSH public-key line, is refused before a single byte is sent.")
              .example("  vesk compute keypair import --name ops --public-key-file ~/.ssh/id_ed25519.pub")
              .noArgs()
              .flag(&imp->name, "name", "keypair name (required)", cmdtree::Required)
              .flag(&imp->publicKey, "public-key", "public key material (an authorized_keys line)")
              .flag(&imp->publicKeyFile, "public-key-file", "path to a .pub file")
              .run([&app, imp] { importKeypair(app, *imp); }));

  auto createName = std::make_shared<std::string>();
  cmd.add(cmdtree::Command("create", "Have Nova generate a keypair — the private key prints ONCE")
              .longHelp(
                  "Nova generates the pair, keeps the public half and returns the private key in this\n"
                  "one response. It is never stored and cannot be fetched again: redirect standard\n"
                  "output to a file readable by you alone (mode 0600).\n\n"
                  "Prefer import where you can: a key generated on your own machine never crosses\n"
                  "the network.")
              .example("  vesk compute keypair create --name ops -o json > ops.json")
              .noArgs()
              .flag(createName.get(), "name", "keypair name (required)", cmdtree::Required)
              .run([&app, createName] { createKeypair(app, *createName); }));

  auto delName = std::make_shared<std::string>();
  cmd.add(cmdtree::Command("delete <name>", "Delete a keypair (tier 2; confirmation unless --yes)")
              .longHelp(
                  "Delete a keypair.\n\n"
                  "Instances already booted with it keep the key in their authorized_keys: deleting\n"
                  "only removes it as a boot-time option for new instances.")
              .exactArgs(1, delName.get())
              .completeArgs(app.argCompletion(keypairNames))
              .run([&app, delName] { deleteKeypair(app, *delName); }));
  return cmd;
}

}  // namespace veskcmd
