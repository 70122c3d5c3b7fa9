// The environment file: the current context's API-key credential handed to the other
// clients of the platform as environment variables, printed or written to a private file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "sys/files.hpp"
#include "veskauth/veskauth.hpp"
#include "veskconfig/config.hpp"

namespace veskcmd {

namespace {

constexpr const char* kEnvLong =
    "Emit the environment every vesk client reads, in one place.\n"
    "\n"
    "Since 2026-08-22 every client accepts both spellings of the credential: the joined form is\n"
    "written here, and the split form is just as valid.\n"
    "\n"
    "  VESK_API_KEY     the credential, as <id>:<secret>\n"
    "  VESK_API_SECRET  left out because the pair is joined; it may be set instead of the ':' form,\n"
    "                   and every client refuses a joined pair next to a different secret rather\n"
    "                   than guess which one is meant\n"
    "  VESK_ENDPOINT    the API gateway\n"
    "  VESK_ISSUER      the identity issuer tokens are minted against\n"
    "  VESK_CA_BUNDLE   the internal CA, when the context carries one\n"
    "\n"
    "Who reads it: this CLI; the infrastructure provider terraform-provider-vesk (VESK_API_KEY,\n"
    "VESK_API_SECRET and VESK_ENDPOINT); the generated SDKs, through vesk_api.auth.token_from_env().\n"
    "\n"
    "Three ways to use it:\n"
    "\n"
    "  vesk env                        # print to stdout\n"
    "  eval \"$(vesk env --shell)\"      # load into the current shell\n"
    "  vesk env --file ~/.vesk/env     # write a file with mode 0600";

struct EnvOpts {
  std::string file;
  bool withToken = false;
  bool shell = false;
};

// The credential a context can hand on: only an API-key login is portable.
std::optional<veskconfig::Auth> portableCredential(const veskconfig::Context& ctx) {
  if (!ctx.auth || ctx.auth->type != "api-key" || ctx.auth->clientID.empty()) return std::nullopt;
  return ctx.auth;
}

// What a POSIX shell reads back as the same word: the value as it is when every byte is
// one no shell treats specially, else single-quoted, a quote inside closed, escaped and
// reopened. The shell form is eval'ed, so a blank in a path or a `$`, backquote or `;`
// in a secret must stay data.
std::string shellWord(std::string_view v) {
  const auto plain = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           std::string_view("_@%+=:,./-").find(ch) != std::string_view::npos;
  };
  bool quote = false;
  for (char ch : v) quote = quote || !plain(ch);
  if (!quote) return std::string(v);
  std::string out = "'";
  for (char ch : v) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// The content of the file, one NAME=value line per variable. Other clients parse the
// plain form line by line, so only the shell form quotes.
std::string envContent(const std::vector<std::pair<std::string, std::string>>& vars, bool shell) {
  std::string out;
  for (const auto& [name, value] : vars) {
    if (shell) {
      out += "export " + name + "=" + shellWord(value) + "\n";
    } else {
      out += name + "=" + value + "\n";
    }
  }
  return out;
}

// The directory a file at this absolute path lands in, as the system resolves it: a
// symbolic link on the way may lead into another tree. Directories still to be made
// are taken as written below the deepest one that exists.
std::string resolvedDir(const std::string& path) {
  std::string dir = vesksys::ParentDir(path), rest;
  for (;;) {
    const std::unique_ptr<char, decltype(&::free)> real(::realpath(dir.c_str(), nullptr), &::free);
    if (real) return rest.empty() ? std::string(real.get()) : vesksys::JoinPath(real.get(), rest);
    const int err = errno;
    const std::string parent = vesksys::ParentDir(dir);
    if (err != ENOENT || parent == dir) return vesksys::ParentDir(path);
    const std::string name = dir.substr(parent.size() == 1 ? 1 : parent.size() + 1);
    rest = rest.empty() ? name : vesksys::JoinPath(name, rest);
    dir = parent;
  }
}

// Whether this directory lies inside a git worktree: a ".git" directory or file in it
// or any parent.
bool inGitWorktree(std::string dir) {
  for (;;) {
    struct stat st {};
    const std::string git = vesksys::JoinPath(dir, ".git");
    if (::stat(git.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return true;
    const std::string parent = vesksys::ParentDir(dir);
    if (parent == dir) return false;
    dir = parent;
  }
}

// What a file that is not a regular one is, for a refusal.
std::string fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "something else";
}

// ---- handlers ----

void emitEnv(App& app, const EnvOpts& o) {
  const std::optional<veskconfig::Auth> cred = portableCredential(app.ctx);
  if (!cred) {
    throw usageError(
        "the current context holds no api-key credential — run `vesk login --api-key <id>:<secret>` first. (A pkce "
        "or raw-token context has nothing to hand another client: those credentials are this CLI's session, not a "
        "portable credential.)");
  }
  std::vector<std::pair<std::string, std::string>> vars{{"VESK_ENDPOINT", app.ctx.apiURL},
                                                        {"VESK_API_KEY", cred->clientID + ":" + cred->clientSecret}};
  if (!app.ctx.issuerURL.empty()) vars.emplace_back("VESK_ISSUER", app.ctx.issuerURL);
  if (!app.ctx.caCert.empty()) vars.emplace_back("VESK_CA_BUNDLE", app.ctx.caCert);
  if (o.withToken && o.file.empty()) {
    throw usageError(
        "--with-token needs --file <path>: a bearer token printed to a terminal lands in scrollback and shell "
        "history, which outlives every rotation");
  }
  // The target is checked before a token is minted: a refused file costs no token.
  std::string path;
  if (!o.file.empty()) {
    if (int err = vesksys::AbsolutePath(o.file, path)) {
      throw std::runtime_error("resolve " + o.file + ": " + vesksys::ErrorText(err));
    }
    // What is there already is replaced whole, which is right for a file or a link to
    // one, and wrong for a device or a FIFO: the credential would take its place.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      throw usageError("refusing to write " + path + ": it is " + fileKind(st.st_mode) + ", not a regular file");
    }
    if (inGitWorktree(resolvedDir(path))) {
      throw usageError("refusing to write " + path +
                       ": it is inside a git worktree, and a credential file one `git add -A` away from a remote is "
                       "a credential that will eventually be pushed. Write it outside the repo (e.g. ~/.vesk/env).");
    }
  }
  if (o.withToken) {
    std::string token;
    try {
      token = veskauth::MintClientCredentials(app.ctx.issuerURL, app.ctx.caCert, cred->clientID, cred->clientSecret,
                                              app.store(), app.now());
    } catch (const std::exception& e) {
      // The mint's failure is this command's plain error, whatever failed underneath.
      throw std::runtime_error(e.what());
    }
    vars.emplace_back("VESK_TOKEN", token);
  }
  const std::string content = envContent(vars, o.shell);
  if (path.empty()) {
    app.print(content);
    return;
  }
  veskconfig::WritePrivateFile(path, content);
  app.note("wrote " + path + " (0600)" + (o.withToken ? " — contains a bearer token" : ""), {.prefix = false});
}

}  // namespace

cmdtree::Command envCmd(App& app) {
  auto o = std::make_shared<EnvOpts>();
  return cmdtree::Command("env", "Emit one environment file that drives the CLI, the provider and the SDKs")
      .example("  eval \"$(vesk env --shell)\"\n"
               "  vesk env --file .vesk.env --with-token")
      .longHelp(kEnvLong)
      .noArgs()
      .flag(&o->file, "file", "write to this file (0600) instead of stdout", cmdtree::Files)
      .flag(&o->withToken, "with-token", "also mint and include VESK_TOKEN (requires --file; the token outlives the shell)")
      .flag(&o->shell, "shell", "prefix each line with `export` for eval")
      .run([&app, o] { emitEnv(app, *o); });
}

}  // namespace veskcmd
