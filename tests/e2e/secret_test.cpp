// Secrets through the real binary: where a payload is read from, what a dry run shows of
// it, metadata reads, and a reveal that puts the payload on standard output and nowhere else.
#include <string>
#include <vector>

#include "sim_fixture.hpp"

using e2e::ErrorOf;
using e2e::Json;
using e2e::Member;
using veskjson::Object;
using veskjson::Value;

namespace {

// Checks that vesk takes a secret's payload from a flag, a file or a pipe, stores it unchanged,
// and shows it again only on an explicit reveal. Create tests compare what the simulator received
// with what was given; read tests place secrets in the simulator directly with seedSecret(), so no
// store request of vesk's is involved. Several tests also search the output for the payload, since
// its absence there is part of the contract. The request log is shared within a test, and
// storedPayload() expects exactly one store request in it, so loops clear the log between rounds.
const std::string kSecrets = e2e::kOpenStack + "key-manager/v1/secrets";

// Compared with the whole of standard error, so any change of wording in the command has to be
// made here too.
const char* const kWarning =
    "WARNING: the secret payload is printed below, in the clear. Treat this terminal like the secret itself: it is "
    "now in your scrollback (and in anything recording this session). Redirect to a 0600 file or straight into the "
    "consumer; VESK does not log this read's content anywhere.\n";

}  // namespace

class Secret : public e2e::SimTest {
 protected:
  std::string seedSecret(const std::string& name, const std::string& payload) {
    return seed("secrets", Object{{"name", name}, {"_payload", payload}});
  }
  // The payload the only store request carried.
  std::string storedPayload() {
    // EXPECT does not stop the function, so the empty case is handled before posts[0] is touched.
    // Clear the log before a second create, or the count is no longer 1.
    const auto posts = requests("POST", kSecrets);
    EXPECT_EQ(posts.size(), 1u);
    return posts.empty() ? "" : Member(posts[0], "json").getString("payload");
  }
  std::string file(const std::string& name, const std::string& content) {
    // The file lies in the home that the reveal test scans for payloads. A test that both writes a
    // payload here and scans would find its own file.
    const std::string path = home() + "/" + name;
    e2e::WriteFile(path, content);
    return path;
  }
};

TEST_F(Secret, DryRunShowsTheRequestWithThePayloadRedacted) {
  const std::string pw = file("pw.txt", "hunter2\n");
  // The rows cover payloads from the flag and from a file, then the forms an id may take. In the
  // last row the question mark is escaped as %3F, so it stays in the path instead of starting a
  // query.
  expectDryRuns({
      {{"secret", "create", "--name", "db-password", "--payload", "hunter2"},
       "POST", kSecrets,
       Object{{"name", "db-password"}, {"payload", "(redacted)"}, {"payload_content_type", "text/plain"},
              {"secret_type", "opaque"}}},
      {{"secret", "create", "--name", "db-password", "--payload-file", pw, "--content-type", "text/plain;charset=utf-8"},
       "POST", kSecrets,
       Object{{"name", "db-password"}, {"payload", "(redacted)"}, {"payload_content_type", "text/plain;charset=utf-8"},
              {"secret_type", "opaque"}}},
      // Every <id> is the last segment of a reference, trimmed, trailing slashes dropped.
      {{"secret", "delete", "abc", "--yes"}, "DELETE", kSecrets + "/abc", Value()},
      {{"secret", "delete", "  https://api.example/v1/openstack/key-manager/v1/secrets/abc/  ", "--yes"},
       "DELETE", kSecrets + "/abc", Value()},
      {{"secret", "delete", "secrets/abc//", "--yes"}, "DELETE", kSecrets + "/abc", Value()},
      {{"secret", "delete", "a?b", "--yes"}, "DELETE", kSecrets + "/a%3Fb", Value()},
  });

  // A piped payload is read, then redacted like the others; the value appears nowhere.
  e2e::Run run;
  run.args = {"secret", "create", "--name", "session-key", "--dry-run", "-o", "json"};
  run.input = "s3cr3t-from-a-pipe";
  auto r = vesk(run, -1);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Member(Json(r.out), "body").getString("payload"), "(redacted)");
  // Looks for the start of the payload only, in both streams, so a truncated copy would be caught
  // as well.
  EXPECT_EQ((r.out + r.err).find("s3cr3t"), std::string::npos);
}

TEST_F(Secret, CreateRefusalsComeBeforeAnythingIsStored) {
  // The store keeps text: bytes that are not UTF-8 would come back as other bytes.
  const std::string binary = file("key.bin", std::string("ok\xff\x00", 4));
  // The offset counts bytes from 0 and points at the start of the bad sequence. For "caf" followed
  // by a lone 0xc3 it is 3, and for "a" followed by a surrogate half it is 1.
  const auto notUTF8 = [](int offset) {
    return "the payload is not valid UTF-8 (the first bad byte is at offset " + std::to_string(offset) +
           ") and would not be stored exactly — encode binary data first (base64, for one)";
  };
  // Some rows also fix the order of the checks. With both sources given, the file does not exist,
  // yet the message is about the conflict, so the flags are judged before anything is opened. The
  // /dev/zero row needs a bounded read, because that file never ends.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    bool stdinTerminal;
    std::string message;
  } cases[] = {
      {"no name", {"--payload", "x"}, "", false, "--name is required"},
      {"both sources, neither read", {"--name", "n", "--payload", "x", "--payload-file", "/nonexistent/pw"}, "", false,
       "--payload and --payload-file are mutually exclusive"},
      {"unreadable file", {"--name", "n", "--payload-file", "/nonexistent/pw"}, "", false,
       "read --payload-file: open /nonexistent/pw: no such file or directory"},
      {"endless file", {"--name", "n", "--payload-file", "/dev/zero"}, "", false,
       "read --payload-file: read /dev/zero: file too large"},
      {"nothing piped to a terminal", {"--name", "n"}, "", true,
       "no payload: pass --payload/--payload-file or pipe the payload on stdin"},
      {"blank flag value", {"--name", "n", "--payload", " \n\t "}, "", false,
       "the payload is empty — refusing to store an empty secret"},
      {"blank pipe", {"--name", "n"}, "  \n\n", false, "the payload is empty — refusing to store an empty secret"},
      {"empty file, empty pipe", {"--name", "n", "--payload-file", "/dev/null"}, "", false,
       "the payload is empty — refusing to store an empty secret"},
      {"a file that is not UTF-8", {"--name", "n", "--payload-file", binary}, "", false, notUTF8(2)},
      {"a pipe ending inside a character", {"--name", "n"}, "caf\xc3", false, notUTF8(3)},
      {"an overlong form on the line", {"--name", "n", "--payload", "\xc0\xaf"}, "", false, notUTF8(0)},
      {"a surrogate half", {"--name", "n", "--payload", "a\xed\xa0\x80"}, "", false, notUTF8(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Run run;
    run.args = e2e::Args({{"secret", "create"}, c.args, {"-o", "json"}});
    run.input = c.input;
    run.stdinTerminal = c.stdinTerminal;
    auto r = vesk(run);
    // Exit 2 is for wrong usage, unlike the 1 that a refusal by the platform gives.
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(ErrorOf(r).getString("code"), "usage");
    EXPECT_EQ(ErrorOf(r).getString("message"), c.message);
    EXPECT_EQ(r.out, "");
  }
  // The log is not cleared inside the loop, so this one check covers all the rows.
  EXPECT_TRUE(requests().empty());
}

// Each source gives the payload exactly as read: a trailing newline is part of it.
TEST_F(Secret, PayloadsAreStoredExactlyAsRead) {
  // An empty string after --payload-file is a placeholder for the path of pw.txt, which is written
  // only after this table.
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::string input;
    std::string stored;
  } cases[] = {
      {"flag", {"--payload", " spaced "}, "", " spaced "},
      {"UTF-8 beyond ASCII", {"--payload", "pässwörd ✓ 🔑"}, "", "pässwörd ✓ 🔑"},
      {"file with a final newline", {"--payload-file", ""}, "", "hunter2\n"},
      {"pipe", {}, "line one\nline two\n", "line one\nline two\n"},
      {"an empty file falls back to the pipe", {"--payload-file", "/dev/null"}, "piped", "piped"},
  };
  const std::string pw = file("pw.txt", "hunter2\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("DELETE", "/requests");
    std::vector<std::string> flags = c.flags;
    // The size is tested first because the pipe row has no flags at all, and indexing would run
    // past the end.
    if (flags.size() == 2 && flags[1].empty()) flags[1] = pw;
    e2e::Run run;
    run.args = e2e::Args({{"secret", "create", "--name", "db-password"}, flags, {"-o", "json"}});
    run.input = c.input;
    auto r = vesk(run);
    ASSERT_EQ(r.exit, 0) << r.err;
    const Value made = Json(r.out);
    const std::string ref = made.getString("secret_ref");
    // The id is the last segment of secret_ref, so it can be passed straight to get or delete.
    EXPECT_EQ(made.getString("id"), ref.substr(ref.rfind('/') + 1));
    EXPECT_EQ(storedPayload(), c.stored);
    // The answer to a create must not echo the payload, whichever source it came from.
    EXPECT_EQ(r.out.find(c.stored), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Secret, ListAndGetShowMetadataWithIDs) {
  const std::string id = seedSecret("db-password", "hunter2");
  seedSecret("api-token", "tok-123");
  auto r = vesk({"secret", "list", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(e2e::Headers(r.out),
            (std::vector<std::string>{"ID", "NAME", "STATUS", "TYPE", "CREATED", "EXPIRATION"}));
  EXPECT_NE(r.out.find(id + "  db-password  ACTIVE  opaque"), std::string::npos) << r.out;

  r = vesk({"secret", "list", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const Value list = Json(r.out);
  ASSERT_TRUE(list.isArray());
  EXPECT_EQ(list.asArray().size(), 2u);
  // The secret seeded first is listed first.
  EXPECT_EQ(list.asArray()[0].getString("id"), id);
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  // One request each time, no paging parameters.
  const auto gets = requests("GET", kSecrets);
  ASSERT_EQ(gets.size(), 2u);
  for (const Value& g : gets) EXPECT_EQ(g.getString("query"), "");

  // A full reference names the same secret as its id.
  for (const std::string& arg : {id, sim().apiURL() + kSecrets + "/" + id + "/"}) {
    r = vesk({"secret", "get", arg, "-o", "json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const Value secret = Json(r.out);
    EXPECT_EQ(secret.getString("id"), id);
    EXPECT_EQ(secret.getString("name"), "db-password");
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  }
  r = vesk({"secret", "get", "nothing", "-o", "json"});
  EXPECT_EQ(r.err, e2e::Envelope("not_found", "secret nothing not found", 404));
}

// The payload is printed raw and whole on standard output, whatever the format; the
// warning alone goes to standard error; no file vesk writes holds it.
TEST_F(Secret, RevealPrintsThePayloadOnStandardOutputOnly) {
  // A newline is added only when the payload does not already end in one: "hunter2" and
  // "hunter2\n" both print as a single line. The JSON-like payload shows that -o json neither
  // quotes nor reformats it.
  const struct {
    const char* payload;
    const char* format;
    std::string out;
  } cases[] = {
      {"hunter2", "json", "hunter2\n"},
      {"hunter2\n", "yaml", "hunter2\n"},
      {"two\nlines", "table", "two\nlines\n"},
      {"{\"not\": \"rendered\"}", "json", "{\"not\": \"rendered\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string id = seedSecret("s", c.payload);
    auto r = vesk({"secret", "get", id, "--reveal", "-o", c.format});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, kWarning);
    EXPECT_EQ(only("GET", kSecrets + "/" + id + "/payload").getString("path"), kSecrets + "/" + id + "/payload");
    // Walks every file in the home after the reveal, so a cache or log that kept the payload would
    // fail the test.
    for (const std::string& f : e2e::FilesUnder(home())) {
      EXPECT_EQ(e2e::ReadFile(f).find(c.payload), std::string::npos) << f;
    }
    // Leaves the next round a log with nothing but its own read of the payload.
    control("DELETE", "/requests");
  }

  // A failed read prints nothing, not even the warning.
  auto r = vesk({"secret", "get", "nothing", "--reveal", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, e2e::Envelope("not_found", "secret nothing not found", 404));
}

// On a terminal, control characters in a payload are shown, not obeyed; a pipe gets the bytes.
TEST_F(Secret, RevealOnATerminalCannotDriveIt) {
  // Holds an escape sequence that would turn the text red and a carriage return that would move
  // the cursor to the start of the line.
  const std::string id = seedSecret("s", "red\x1b[31mtext\r");
  e2e::Run run;
  run.args = {"secret", "get", id, "--reveal"};
  run.stdoutTerminal = true;
  auto r = vesk(run);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "red\\u001b[31mtext\\u000d\n");
  r = vesk({"secret", "get", id, "--reveal"});
  // Without a terminal the bytes pass unchanged. The payload ends in a carriage return, not a
  // newline, so one is still added.
  EXPECT_EQ(r.out, "red\x1b[31mtext\r\n");
}

TEST_F(Secret, DeleteAsksThenRemoves) {
  const std::string id = seedSecret("s", "x");
  // Comes first because the secret must still exist for the approved delete that follows.
  expectApprovals({{{"secret", "delete", id}, "Delete secret " + id + " — the stored payload is unrecoverable"}});
  auto r = vesk({"secret", "delete", id, "--yes", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // A successful delete prints an empty JSON object, so a script that parses the output still gets
  // a valid document.
  EXPECT_EQ(Json(r.out), Value(Object{}));
  r = vesk({"secret", "get", id, "-o", "json"});
  EXPECT_EQ(r.exit, 1);
}

TEST_F(Secret, StoreRefusalsPassThrough) {
  // The first row is one byte over the limit of 20000. It arrives as api_error while the
  // unsupported content type arrives as bad_request, so the two codes are not interchangeable.
  expectRefusals({
      {{"secret", "create", "--name", "n", "--payload", std::string(20001, 'x')}, "api_error",
       "Could not add secret data as it was too large: the payload is over 20000 bytes"},
      {{"secret", "create", "--name", "n", "--payload", "x", "--content-type", "image/png"}, "bad_request",
       "Provided object does not match schema 'Secret': payload_content_type 'image/png' is not supported"},
      {{"secret", "delete", "nothing", "--yes"}, "not_found", "secret nothing not found"},
  });
}

TEST_F(Secret, CompletesIDsWithNames) {
  const std::string id = seedSecret("db-password", "x");
  auto r = vesk({"__complete", "secret", "get", ""});
  EXPECT_EQ(r.exit, 0) << r.err;
  // Position 0 makes this a prefix test: the id, a tab and the name must form the first line.
  EXPECT_EQ(r.out.rfind(id + "\tdb-password\n", 0), 0u) << r.out;
}
