// `vesk env`: the context's API-key credential as environment lines, the shell form
// that eval reads back as the same values, and the private file it writes.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "sim_fixture.hpp"

using e2e::Json;
using veskjson::Object;
using veskjson::Value;

// POSIX leaves this declaration to the program. evalInShell passes it on, so that the shell starts
// with the test's own environment.
extern char** environ;

namespace {

// Each test first writes the configuration file, through useContext or useSeededKey, and then runs
// the command through env, which reads that file afresh. A second useContext replaces the whole
// file, so nothing of an earlier context carries over into the next case.
class Env : public e2e::SimTest {
 protected:
  // Replaces the "sim" context's fields (and login) with these.
  void useContext(Object fields) {
    // The simulator's two addresses go in first so that a field of the same name in the argument
    // replaces them. The test of the default issuer relies on this when it passes an empty
    // issuer_url.
    Object ctx{{"api_url", sim().apiURL()}, {"issuer_url", sim().issuerURL()}};
    for (auto& [k, v] : fields) ctx.set(k, v);
    const Object cfg{{"current_context", "sim"}, {"contexts", Object{{"sim", std::move(ctx)}}}};
    e2e::WriteFile(configPath(), veskjson::Write(Value(cfg), {2, false}));
  }
  // Neither value is checked here, so a test can store an incomplete login, such as one with an
  // empty id, and see the command refuse it.
  static Object apiKeyLogin(const std::string& id, const std::string& secret) {
    return Object{{"type", "api-key"}, {"client_id", id}, {"client_secret", secret}};
  }
  // The seeded tier-1 key as the context's login, the CA bundle beside it.
  void useSeededKey(Object more = {}) {
    const auto& k = sim().seeded().keys.at(1);
    // Any auth the caller passed is overwritten, whereas a cacert of the caller's own is kept.
    more.set("auth", apiKeyLogin(k.clientID, k.clientSecret));
    if (!more.contains("cacert")) more.set("cacert", sim().caFile());
    useContext(std::move(more));
  }
  std::string seededKey() const { return sim().seeded().keys.at(1).apiKey(); }
  // Runs vesk with no credential in the environment: the command reads the context's.
  e2e::Result env(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
    // The subcommand goes first and the caller's arguments follow it, so env({"--shell"}) runs
    // `vesk env --shell`.
    return vesk(e2e::Args({{"env"}, std::move(args)}), -1, std::move(vars));
  }
};

// What a POSIX shell holds in the variables after eval'ing the script, one per line.
std::string evalInShell(const std::string& script, const std::vector<std::string>& names) {
  // The script reaches the shell as the argument $1, not as part of the -c text, so its quoting is
  // read once, by eval, as a user's shell would read it. Exit status 9 makes a script that eval
  // rejects show up as a failure below.
  std::string show = "eval \"$1\" || exit 9";
  // For the name VESK_API_KEY this adds a printf of "$VESK_API_KEY". The double quotes keep blanks
  // and newlines in the value, and the %s format leaves backslashes and percent signs in it alone.
  for (const auto& n : names) show += "; printf '%s\\n' \"$" + n + "\"";
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe; the two original descriptors are then closed in
  // the child because it no longer needs them.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  // With -c, the argument after the command text becomes $0, so the second "sh" fills that place
  // and the script lands in $1.
  std::vector<std::string> argv{"sh", "-c", show, "sh", script};
  // These pointers lead into the strings of argv, which therefore must not change until the spawn
  // has returned.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number directly, and pid is meaningful only when that is 0.
  const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string got;
  char buf[4096];
  // The read ends only when every write end of the pipe is closed, which is why the parent has
  // closed its own copy by now. After a failed spawn rc is tested first and nothing is read.
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // No child exists in this case, so there is none to wait for.
  if (rc != 0) return "spawn failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failure comes back as text, so the caller's comparison fails and its report shows what went
  // wrong.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "sh failed: " + got;
  return got;
}

// Every case is a usage error with exit status 2, found from the stored login and the arguments
// alone: the simulator must have seen no request by the end.
TEST_F(Env, RefusesWhatIsNoPortableCredential) {
  const std::string noKey =
      "the current context holds no api-key credential — run `vesk login --api-key <id>:<secret>` first. (A pkce or "
      "raw-token context has nothing to hand another client: those credentials are this CLI's session, not a "
      "portable credential.)";
  const std::string withToken =
      "--with-token needs --file <path>: a bearer token printed to a terminal lands in scrollback and shell history, "
      "which outlives every rotation";
  const struct {
    const char* name;
    Value auth;  // null: no stored login
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"no stored login", Value(), {}, noKey},
      {"browser login, even with VESK_API_KEY set",
       Object{{"type", "pkce"}, {"access_token", "at"}, {"refresh_token", "rt"}}, {}, noKey},
      {"raw token login", Object{{"type", "token"}, {"token", "t"}}, {}, noKey},
      {"api-key login without a client id", apiKeyLogin("", "s"), {}, noKey},
      {"--with-token without --file", apiKeyLogin("id", "s"), {"--with-token"}, withToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Object ctx;
    // A null leaves the auth field out of the context altogether instead of writing a JSON null.
    if (!c.auth.isNull()) ctx.set("auth", c.auth);
    useContext(std::move(ctx));
    // A working key is in the environment in every case, so a command that fell back on it would
    // print lines instead of refusing.
    const auto r = env(e2e::Args({c.args, {"-o", "json"}}), {{"VESK_API_KEY", seededKey()}});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, e2e::Envelope("usage", c.message, 0));
  }
  EXPECT_TRUE(everyRequest().empty());
}

// The same key is used with and without a CA bundle; the whole output is compared, so an extra
// line, a missing one or a changed order fails.
TEST_F(Env, PrintsTheLinesInOrderWithTheBundleOnlyWhenSet) {
  const auto& k = sim().seeded().keys.at(1);
  const std::string head = "VESK_ENDPOINT=" + sim().apiURL() + "\nVESK_API_KEY=" + seededKey() + "\n";
  useSeededKey();
  auto r = env({});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, head + "VESK_ISSUER=" + sim().issuerURL() + "\nVESK_CA_BUNDLE=" + sim().caFile() + "\n");
  EXPECT_EQ(r.err, "");

  // The issuer always has its default; a context without a bundle has three lines.
  useContext(Object{{"auth", apiKeyLogin(k.clientID, k.clientSecret)}, {"issuer_url", ""}});
  // Here the context has no cacert and an empty issuer_url, so the bundle line must vanish while
  // the issuer line stays.
  r = env({});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, head + "VESK_ISSUER=https://auth.vesk.cloud\n");
  EXPECT_TRUE(everyRequest().empty());
}

// Each case checks one pair of values three ways: the exact spelling of the export lines, what a
// real shell holds after eval, and the unquoted plain form.
TEST_F(Env, ShellFormQuotesOnlyWhatTheShellWouldReadOtherwise) {
  const struct {
    const char* name;
    std::string secret, bundle;
    // The key word covers the id, the colon and the secret as one unit. For the secret it's, the
    // word is 'id:it'\''s': the quoting closes after it, an escaped quote follows, and the quoting
    // opens again for the s.
    std::string keyWord, bundleWord;  // as the export lines must spell them
  } cases[] = {
      {"ordinary values stay as they are", "S3cr-et_x.y+z=%@,", "/etc/vesk/ca.pem", "id:S3cr-et_x.y+z=%@,",
       "/etc/vesk/ca.pem"},
      {"a blank in the bundle path", "s", "/home/me/my certs/ca.pem", "id:s", "'/home/me/my certs/ca.pem'"},
      {"command substitution and a separator stay data", "a$(touch pwned);b`id`", "/ca", "'id:a$(touch pwned);b`id`'",
       "/ca"},
      {"a single quote inside", "it's", "/ca", "'id:it'\\''s'", "/ca"},
      {"a newline inside", "two\nlines", "/ca", "'id:two\nlines'", "/ca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useContext(Object{{"auth", apiKeyLogin("id", c.secret)}, {"cacert", c.bundle}});
    const auto r = env({"--shell"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "export VESK_ENDPOINT=" + sim().apiURL() + "\nexport VESK_API_KEY=" + c.keyWord +
                         "\nexport VESK_ISSUER=" + sim().issuerURL() + "\nexport VESK_CA_BUNDLE=" + c.bundleWord +
                         "\n");
    // The helper ends each value with a newline, so the secret s with the bundle /ca would give
    // "id:s\n/ca\n". Had the shell run a command substitution, its text would be missing here.
    EXPECT_EQ(evalInShell(r.out, {"VESK_API_KEY", "VESK_CA_BUNDLE"}), "id:" + c.secret + "\n" + c.bundle + "\n");
    // The plain form is read line by line by other clients, which take it unquoted.
    const auto plain = env({});
    // The newline in front of the name pins the match to the start of a line. A newline within the
    // secret is expected to stand in this form as it is.
    EXPECT_NE(plain.out.find("\nVESK_API_KEY=id:" + c.secret + "\n"), std::string::npos);
  }
}

// The cases share one path and build on each other: the first creates the file, the second
// overwrites it, the third puts a link in its place and the fourth reaches it by another spelling.
// Their order matters.
TEST_F(Env, FileIsPrivateFromItsFirstByte) {
  useSeededKey();
  const std::string dir = home() + "/new/deeper";
  const std::string path = dir + "/env";
  const std::string outside = home() + "/victim";
  // This is the file the link case points at; its content and mode are compared after the loop to
  // show that nothing was written through the link.
  e2e::WriteFile(outside, "keep\n", 0644);
  const struct {
    const char* name;
    std::function<void()> before;
    std::string given;  // the --file argument
  } cases[] = {
      {"new directories and file", [] {}, path},
      {"an existing world-readable file", [&] { e2e::WriteFile(path, "old and much longer content\n", 0644); }, path},
      {"a link at the path is replaced, not followed",
       [&] {
         ::unlink(path.c_str());
         // The unlink above is needed because symlink fails when the name exists. A failed
         // assertion in here leaves only this lambda, not the test.
         ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
       },
       path},
      {"a path with dot elements", [] {}, home() + "/new/./x/../deeper/env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const auto r = env({"--file", c.given});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The report names the cleaned path: /new/./x/../deeper/env below home becomes
    // /new/deeper/env, although the test never creates x.
    EXPECT_EQ(r.err, "wrote " + path + " (0600)\n");
    struct stat st {};
    // lstat looks at the entry itself, so a link left in place would not pass as a regular file.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(e2e::FileMode(path), 0600);
    EXPECT_EQ(e2e::FileMode(dir), 0700);
    EXPECT_EQ(e2e::FileMode(home() + "/new"), 0700);
    // Comparing with a fresh plain run also catches a leftover tail of the longer old content.
    EXPECT_EQ(e2e::ReadFile(path), env({}).out);
  }
  EXPECT_EQ(e2e::ReadFile(outside), "keep\n");
  EXPECT_EQ(e2e::FileMode(outside), 0644);
}

TEST_F(Env, RefusesATargetInsideAGitWorktree) {
  useSeededKey();
  const struct {
    const char* name;
    // The entry is looked for in the target's own directory and in those above it, so the cases
    // place it at different heights.
    std::string gitEntry;  // created as a directory when it ends in "/"
    std::string file;
    std::string link = "";    // made a symbolic link to linkTo first, when given
    std::string linkTo = "";  // below home
  } cases[] = {
      {".git directory beside the file", "repo/.git/", "repo/creds.env"},
      {".git file (a linked worktree) further up", "wt/.git", "wt/sub/dir/creds.env"},
      // The file lands where the link leads, whatever the path says.
      {"a link to a directory in a repository", "lrepo/.git/", "into/creds.env", "into", "lrepo/sub"},
      {"directories still to make below such a link", "lrepo/.git/", "into/new/deeper/creds.env", "into", "lrepo/sub"},
      {"a link further up", "lrepo/.git/", "up/sub/creds.env", "up", "lrepo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string git = home() + "/" + c.gitEntry;
    if (git.back() == '/') {
      std::filesystem::create_directories(git);
    } else {
      std::filesystem::create_directories(std::filesystem::path(git).parent_path());
      e2e::WriteFile(git, "gitdir: /elsewhere\n");
    }
    if (!c.link.empty()) {
      std::filesystem::create_directories(home() + "/" + c.linkTo);
      // Two cases use the link name "into", and creating it again over the old one would throw.
      // When there is no link yet, remove simply finds nothing.
      std::filesystem::remove(home() + "/" + c.link);
      std::filesystem::create_directory_symlink(home() + "/" + c.linkTo, home() + "/" + c.link);
    }
    const std::string target = home() + "/" + c.file;
    // Asking for a token as well shows that the refusal comes before the mint, which the request
    // check after the loop confirms.
    const auto r = env({"--with-token", "--file", target, "-o", "json"});
    EXPECT_EQ(r.exit, 2);
    // The message repeats the path as it was given, not the place a link leads to.
    EXPECT_EQ(r.err,
              e2e::Envelope("usage",
                            "refusing to write " + target +
                                ": it is inside a git worktree, and a credential file one `git add -A` away from a "
                                "remote is a credential that will eventually be pushed. Write it outside the repo "
                                "(e.g. ~/.vesk/env).",
                            0));
    // FileMode gives -1 when nothing can be found at the path.
    EXPECT_EQ(e2e::FileMode(target), -1);
  }
  // Only regular files are listed, so the empty .git directory made above does not count.
  EXPECT_EQ(e2e::FilesUnder(home() + "/lrepo"), std::vector<std::string>{});
  EXPECT_TRUE(everyRequest().empty()) << "a refused target costs no token";
}

// A target that is there already is replaced only when it is a regular file or a link
// to one: a device node or a FIFO is never swapped for a file holding the credential.
TEST_F(Env, RefusesATargetThatIsNoRegularFile) {
  useSeededKey();
  const std::string fifo = home() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(home() + "/dir");
  std::filesystem::create_symlink(fifo, home() + "/to-fifo");
  std::filesystem::create_symlink("/dev/null", home() + "/to-null");
  // The message names the path as given but the kind of what it leads to: to-fifo is reported as a
  // FIFO, not as a link.
  const auto refusal = [](const std::string& target, const std::string& kind) {
    return e2e::UsageReport("refusing to write " + target + ": it is " + kind + ", not a regular file");
  };
  expectUsageErrors(
      {
          {{"env", "--with-token", "--file", fifo}, refusal(fifo, "a FIFO")},
          {{"env", "--with-token", "--file", home() + "/to-fifo"}, refusal(home() + "/to-fifo", "a FIFO")},
          {{"env", "--with-token", "--file", home() + "/to-null"}, refusal(home() + "/to-null", "a character device")},
          {{"env", "--with-token", "--file", home() + "/dir"}, refusal(home() + "/dir", "a directory")},
      },
      -1);
  struct stat st {};
  // The refusal must also leave the targets as they were: still a FIFO, both links still links,
  // and the directory empty.
  EXPECT_TRUE(::stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  for (const char* link : {"/to-fifo", "/to-null"}) {
    // stat would follow the link and describe the FIFO or the device, so lstat is needed to see
    // the link itself.
    EXPECT_TRUE(::lstat((home() + link).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << link;
  }
  EXPECT_EQ(e2e::FilesUnder(home() + "/dir"), std::vector<std::string>{});
  EXPECT_TRUE(everyRequest().empty()) << "a refused target costs no token";
}

TEST_F(Env, WithTokenAddsAWorkingBearerToTheFile) {
  useSeededKey();
  const std::string path = home() + "/out/env";
  const auto r = env({"--with-token", "--file", path});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "wrote " + path + " (0600) — contains a bearer token\n");
  const std::string content = e2e::ReadFile(path);
  const std::size_t at = content.find("VESK_TOKEN=");
  ASSERT_NE(at, std::string::npos);
  // All that stands before the token must equal the plain output, which makes the token line an
  // addition at the end.
  EXPECT_EQ(content.substr(0, at), env({}).out);
  // The name and its equals sign take 11 characters and the final newline one more, hence 12. With
  // at 0 and the content "VESK_TOKEN=abc\n", 15 characters long, the length is 15 - 0 - 12 = 3,
  // which is "abc".
  const std::string token = content.substr(at + 11, content.size() - at - 12);
  ASSERT_FALSE(token.empty());
  // The token is put to use: whoami must accept it and report the tier of the key it was minted
  // from.
  const auto who = vesk({"whoami", "--token", token, "--query", "tier"}, -1);
  EXPECT_EQ(who.exit, 0) << who.err;
  EXPECT_EQ(who.out, "1\n");
}

TEST_F(Env, FailedMintIsAPlainErrorAndWritesNothing) {
  const auto& k = sim().seeded().keys.at(1);
  // The id is a real one and only the secret is wrong, so the command gets as far as asking the
  // issuer.
  useContext(Object{{"auth", apiKeyLogin(k.clientID, "wrong-secret")}, {"cacert", sim().caFile()}});
  const std::string path = home() + "/out/env";
  const auto r = env({"--with-token", "--file", path, "-o", "json"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 tests for a prefix. The report is expected as plain text even though -o
  // json was given.
  EXPECT_EQ(r.err.rfind("error: token mint against " + sim().issuerURL(), 0), 0u) << r.err;
  // Not even the file's directory may exist, so a failed mint must leave no trace of the target.
  EXPECT_EQ(e2e::FileMode(home() + "/out"), -1);
}

}  // namespace
