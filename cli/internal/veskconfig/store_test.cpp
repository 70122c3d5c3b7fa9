/*
 * Runs Store against real directories under /tmp and checks what ends up on disk: bytes, modes,
 * links and error texts. Most tests lay out files in the fixture's home, call a Store method and
 * look at the result with plain system calls, not through Store itself. A Store remembers the File
 * it last loaded or saved as its base and writes only the differences from it, so whether a test
 * reuses a Store or makes a new one matters. The later tests add other writers, forked processes
 * and a thread, to show that the lock and the merge together keep every change.
 */
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "veskconfig/config.hpp"

using namespace std::chrono;
using veskconfig::Auth;
using veskconfig::Context;
using veskconfig::File;
using veskconfig::Store;

namespace {

// A throw-away home directory under /tmp, removed with everything in it.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array. If
    // it fails, the fatal assertion keeps the test body from running with an empty home_.
    char tmpl[] = "/tmp/veskconfig-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  // FTW_DEPTH visits a directory after its contents, so remove() finds it empty. FTW_PHYS reports
  // links themselves, so the links that tests plant are removed and not followed.
  void TearDown() override {
    ::nftw(
        home_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path) == 0 ? 0 : -1; }, 16,
        FTW_DEPTH | FTW_PHYS);
  }

  // Takes a path relative to the home; absolute paths from Store are first cut with
  // substr(home_.size() + 1).
  std::string path(const std::string& rel) const { return home_ + "/" + rel; }

  // The umask narrows the mode given to open(), and an existing file keeps its old one, so the
  // chmod at the end sets the exact bits, such as 0666 or 0. A failed assertion returns from this
  // helper only; the test itself goes on.
  void write(const std::string& rel, const std::string& data, mode_t mode = 0600) const {
    const int fd = ::open(path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    ::chmod(path(rel).c_str(), mode);
  }

  // The file's bytes, or "(missing)".
  std::string read(const std::string& rel) const {
    std::string out;
    FILE* f = std::fopen(path(rel).c_str(), "rb");
    // Every failure to open counts as missing, also when a parent is a file. On Linux a directory
    // does open but yields no bytes, so it reads as "", which is enough for comparing before and
    // after.
    if (!f) return "(missing)";
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  mode_t mode(const std::string& rel) const {
    struct stat st{};
    if (::stat(path(rel).c_str(), &st) != 0) return 0;
    // The mask keeps the sticky bit along with the permissions, which the 01777 case below needs.
    // A failed stat gives 0, which then fails a comparison with 0600 or 0700.
    return st.st_mode & 07777;
  }

  // This member hides the system call of the same name, hence the :: in front of it. The umask
  // applies to m, so a test that needs an exact mode calls chmod afterwards.
  void mkdir(const std::string& rel, mode_t m = 0755) const { ASSERT_EQ(::mkdir(path(rel).c_str(), m), 0) << rel; }

  std::string home_;
};

// Returns the message of the veskconfig::Error that f throws. A parse failure arrives as an Error
// with the ParseError nested inside and matches this catch as well; other types escape and fail
// the test.
template <typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const veskconfig::Error& e) {
    return e.what();
  }
  return "(no error)";
}

// The JSON reader's own text for malformed input, which Load passes on after the path.
std::string parserMessage(const char* json) {
  // Asking the parser for its text keeps the expected messages right when its wording changes.
  try {
    veskjson::Parse(json);
  } catch (const veskjson::ParseError& e) {
    return e.what();
  }
  return "(parsed)";
}

// The token holds characters that the encoder escapes; kOneContext is the exact text a save of
// this value must leave on disk.
File oneContext() {
  File f;
  f.currentContext = "dev";
  f.contexts["dev"] = Context{.apiURL = "https://api.example", .auth = Auth{.type = "token", .token = "t<&>"}};
  return f;
}

constexpr const char* kOneContext = R"({
  "current_context": "dev",
  "contexts": {
    "dev": {
      "api_url": "https://api.example",
      "auth": {
        "type": "token",
        "token": "t\u003c\u0026\u003e",
        "expiry": "0001-01-01T00:00:00Z"
      }
    }
  }
})";

// 2026-12-15 10:30:00 UTC. It serves as expiry and as the present time, so the tests do not depend
// on the clock.
const veskconfig::Timestamp::Instant kNow = sys_days{2026y / 12 / 15} + 10h + 30min;

}  // namespace

TEST_F(TempHome, PathsUnderDotVesk) {
  // The trailing slash must not be doubled when .vesk is appended, and neither must that of a home
  // that is just "/".
  const Store s(home_ + "/");
  EXPECT_EQ(s.Dir(), home_ + "/.vesk");
  EXPECT_EQ(s.Path(), home_ + "/.vesk/config.json");
  EXPECT_EQ(Store("/").Path(), "/.vesk/config.json");
}

TEST(Store, UnknownHome) {
  const Store s("");
  // The paths are built from Dir(), which throws on an empty home. Calls that report errors pass
  // this on; loading a cache gives a miss, loading known credentials an empty map, and
  // ForgetCredential, which is noexcept, returns quietly.
  const std::string want = "cannot resolve the home directory ($HOME unset)";
  EXPECT_EQ(errorOf([&] { s.Dir(); }), want);
  EXPECT_EQ(errorOf([&] { s.Path(); }), want);
  EXPECT_EQ(errorOf([&] { s.Load(); }), want);
  EXPECT_EQ(errorOf([&] { s.Save(File{}); }), want);
  EXPECT_EQ(errorOf([&] { s.TokenCachePath("i", "c"); }), want);
  EXPECT_EQ(errorOf([&] { s.SaveTokenCache("i", "c", "t", kNow); }), want);
  EXPECT_EQ(errorOf([&] { s.RememberCredential("id", "c", "", "", 0); }), want);
  EXPECT_FALSE(s.LoadTokenCache("i", "c", kNow));
  EXPECT_TRUE(s.LoadKnownCredentials().empty());
  s.ForgetCredential("id");
}

TEST_F(TempHome, FirstSaveCreatesPrivateDirectoryAndFile) {
  const Store s(home_);
  // A missing file loads as an empty File, which becomes the base, so the save below counts all of
  // oneContext() as new.
  EXPECT_EQ(s.Load(), File{});
  EXPECT_EQ(read(".vesk"), "(missing)");  // loading creates nothing

  s.Save(oneContext());
  EXPECT_EQ(mode(".vesk"), 0700u);
  EXPECT_EQ(mode(".vesk/config.json"), 0600u);
  EXPECT_EQ(read(".vesk/config.json"), kOneContext);
  // Real temporary names go on with "-" and random digits; ConcurrentSavesLoseNothing lists the
  // whole directory to look for those.
  EXPECT_EQ(read(".vesk/config.json.tmp"), "(missing)");
  EXPECT_EQ(s.Load(), oneContext());
}

TEST_F(TempHome, SaveCreatesMissingParents) {
  // Two levels above .vesk are missing as well, and the outermost must come out as private as
  // .vesk itself.
  const Store s(home_ + "/a/b");
  s.Save(File{});
  EXPECT_EQ(read("a/b/.vesk/config.json"), "{}");
  EXPECT_EQ(mode("a"), 0700u);
}

TEST_F(TempHome, SaveNarrowsWiderModes) {
  // 0755 passes the directory check, which refuses only write permission for group or others; Save
  // narrows it to 0700 afterwards.
  mkdir(".vesk", 0755);
  write(".vesk/config.json", "{}", 0644);
  // Save picks a different name for its temporary file, so this one neither blocks the save nor
  // leaks into the result.
  write(".vesk/config.json.tmp", "stale leftover of a failed save", 0666);
  Store(home_).Save(oneContext());
  EXPECT_EQ(mode(".vesk"), 0700u);
  // The 0600 comes with the new file that is renamed over the old one; the 0644 file itself is not
  // changed.
  EXPECT_EQ(mode(".vesk/config.json"), 0600u);
  EXPECT_EQ(read(".vesk/config.json"), kOneContext);
}

TEST_F(TempHome, EmptyObjectRoundTrips) {
  mkdir(".vesk");
  write(".vesk/config.json", "{}");
  const Store s(home_);
  const File f = s.Load();
  EXPECT_EQ(f, File{});
  // f equals the base, so the merge finds no change and writes back what the disk holds.
  s.Save(f);
  EXPECT_EQ(read(".vesk/config.json"), "{}");
}

TEST_F(TempHome, NullContextSurvivesLoadAndSave) {
  mkdir(".vesk");
  write(".vesk/config.json", R"({"current_context":"a","contexts":{"a":null,"b":{"API_URL":"u","extra":1}}})");
  const Store s(home_);
  const File f = s.Load();
  ASSERT_EQ(f.contexts.size(), 2u);
  EXPECT_FALSE(f.contexts.at("a"));
  EXPECT_EQ(f.contexts.at("b")->apiURL, "u");
  // The save writes API_URL under its standard spelling and drops "extra", for which Context has
  // no field. The null entry stays null.
  s.Save(f);
  EXPECT_EQ(read(".vesk/config.json"),
            "{\n  \"current_context\": \"a\",\n  \"contexts\": {\n    \"a\": null,\n    \"b\": {\n"
            "      \"api_url\": \"u\"\n    }\n  }\n}");
}

// Lays out entries under the home: a text is a file with that content, nullptr a directory.
using Layout = std::vector<std::pair<std::string, const char*>>;

TEST_F(TempHome, LoadFailuresNameTheFile) {
  // The % stands for the path of config.json, known only at run time. Entries are created in
  // order, so a directory comes before its contents. A .vesk that is a file gets past the
  // directory check, which looks only at directories, and fails when config.json is opened below
  // it.
  const struct { const char* name; Layout layout; std::string error; } cases[] = {
      {"invalid JSON", {{".vesk", nullptr}, {".vesk/config.json", "{\"contexts\": "}},
       "parse %: " + parserMessage("{\"contexts\": ")},
      {"wrong type", {{".vesk", nullptr}, {".vesk/config.json", R"({"contexts":{"x":{"api_url":5}}})"}},
       R"(parse %: json: cannot unmarshal number into field "contexts.x.api_url" of type string)"},
      {"bad expiry",
       {{".vesk", nullptr}, {".vesk/config.json", R"({"contexts":{"x":{"auth":{"expiry":"2026-02-30T00:00:00Z"}}}})"}},
       R"(parse %: parsing time "2026-02-30T00:00:00Z" as RFC 3339: day out of range)"},
      {"config.json is a directory", {{".vesk", nullptr}, {".vesk/config.json", nullptr}}, "read %: is a directory"},
      {".vesk is a file", {{".vesk", "x"}}, "read %: not a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A home for each case keeps the layout of one from disturbing the next.
    const std::string sub = "case" + std::to_string(n++);
    mkdir(sub);
    for (const auto& [rel, content] : c.layout) {
      if (content) {
        write(sub + "/" + rel, content);
      } else {
        mkdir(sub + "/" + rel);
      }
    }
    const Store s(path(sub));
    std::string want = c.error;
    want.replace(want.find('%'), 1, s.Path());
    // This works for a directory or an impossible path too: read() gives "" or "(missing)", the
    // same before and after.
    const std::string before = read(sub + "/.vesk/config.json");
    EXPECT_EQ(errorOf([&] { s.Load(); }), want);
    EXPECT_EQ(read(sub + "/.vesk/config.json"), before);  // never repaired
  }
}

TEST_F(TempHome, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  mkdir(".vesk");
  // Only a file that does not exist counts as an empty configuration. One that cannot be opened
  // must be an error, or its contents would be taken for empty.
  write(".vesk/config.json", "{}", 0);
  const Store s(home_);
  EXPECT_EQ(errorOf([&] { s.Load(); }), "read " + s.Path() + ": permission denied");
}

TEST_F(TempHome, FailedSaveLeavesOldFileIntact) {
  // Each case stops Save before the replacement: while creating the directory, reading the current
  // file or parsing it. Even a store that never loaded merges with the file on disk, so text it
  // cannot parse is an error and is not overwritten.
  const struct { const char* name; Layout layout; std::string error; } cases[] = {
      {".vesk is a file", {{".vesk", "not a directory"}}, "create %/.vesk: not a directory"},
      {"config.json is a directory",
       {{".vesk", nullptr}, {".vesk/config.json", nullptr}, {".vesk/config.json/keep", "x"}},
       "read %/.vesk/config.json: is a directory"},
      {"config.json on disk no longer parses",
       {{".vesk", nullptr}, {".vesk/config.json", "{\"current_context\": "}},
       "parse %/.vesk/config.json: " + parserMessage("{\"current_context\": ")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = "case" + std::to_string(n++);
    mkdir(sub);
    for (const auto& [rel, content] : c.layout) {
      if (content) {
        write(sub + "/" + rel, content);
      } else {
        mkdir(sub + "/" + rel);
      }
    }
    // Here % is the home of the case and not the configuration file, because the first error names
    // the directory.
    std::string want = c.error;
    want.replace(want.find('%'), 1, path(sub));
    const std::string dotVesk = read(sub + "/.vesk"), config = read(sub + "/.vesk/config.json");
    EXPECT_EQ(errorOf([&] { Store(path(sub)).Save(oneContext()); }), want);
    EXPECT_EQ(read(sub + "/.vesk"), dotVesk);
    EXPECT_EQ(read(sub + "/.vesk/config.json"), config);
  }
}

TEST_F(TempHome, TokenCachePathIsStablePerIssuerAndClient) {
  const Store s(home_);
  // SHA-256("https://iss.example" NUL "cli-1") begins 24835301d93cba4b9b963515.
  EXPECT_EQ(s.TokenCachePath("https://iss.example", "cli-1"), home_ + "/.vesk/token-cache/24835301d93cba4b9b963515.json");
  // The name is the first 24 hex digits, 12 bytes, of the hash. Fixed values are compared so that
  // a change to how the key is built shows up: it would make existing cache files unreachable.
  EXPECT_EQ(s.TokenCachePath("https://iss.example", "cli-2"), home_ + "/.vesk/token-cache/15cffcfcd4fcf929e26ac461.json");
  // The zero byte keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(s.TokenCachePath("ab", "c"), s.TokenCachePath("a", "bc"));
}

TEST_F(TempHome, TokenCacheUsableUntilItsExpiry) {
  const Store s(home_);
  EXPECT_FALSE(s.LoadTokenCache("https://iss", "c", kNow));  // nothing cached yet

  // Neither .vesk nor token-cache exists yet. The directory checks accept a missing directory, and
  // the write then creates both levels.
  s.SaveTokenCache("https://iss", "c", "tok<1>", kNow);
  const std::string file = s.TokenCachePath("https://iss", "c");
  EXPECT_EQ(mode(".vesk"), 0700u);
  EXPECT_EQ(mode(".vesk/token-cache"), 0700u);
  EXPECT_EQ(mode(file.substr(home_.size() + 1)), 0600u);
  EXPECT_EQ(read(file.substr(home_.size() + 1)), R"({"access_token":"tok\u003c1\u003e","expiry":"2026-12-15T10:30:00Z"})");

  // A token is refused only when its expiry is less than now, so the expiry instant itself still
  // passes and one nanosecond later does not. This needs an Instant that can tell single
  // nanoseconds apart.
  const struct { const char* name; veskconfig::Timestamp::Instant now; bool usable; } cases[] = {
      {"well before", kNow - 1h, true},
      {"at the expiry instant", kNow, true},
      {"one nanosecond late", kNow + 1ns, false},
      {"one second late", kNow + 1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = s.LoadTokenCache("https://iss", "c", c.now);
    ASSERT_EQ(got.has_value(), c.usable);
    if (got) {
      EXPECT_EQ(got->accessToken, "tok<1>");
    }
  }
  // The client id is part of the hashed file name, so another client looks for a file that does
  // not exist.
  EXPECT_FALSE(s.LoadTokenCache("https://iss", "other", kNow));
}

TEST_F(TempHome, TokenCacheUnusableContentIsAMiss) {
  const Store s(home_);
  // The first save creates the directories and the file; the cases then overwrite its contents
  // under the same name.
  s.SaveTokenCache("i", "c", "seed", kNow);
  const std::string rel = s.TokenCachePath("i", "c").substr(home_.size() + 1);
  const char* cases[] = {
      "not json",
      R"({"access_token":"","expiry":"2026-12-15T10:30:00Z"})",
      R"({"access_token":"t"})",  // zero expiry
      R"({"access_token":5,"expiry":"2026-12-15T10:30:00Z"})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    write(rel, c);
    // The time is an hour before the expiry written in the cases, so those miss because of their
    // content. The one without an expiry reads as year 1 and misses as long past.
    EXPECT_FALSE(s.LoadTokenCache("i", "c", kNow - 1h));
  }
}

TEST_F(TempHome, TokenCacheWriteFailureIsReported) {
  // With a file in the place of .vesk, token-cache cannot be created below it. Saving must report
  // this, although a failed load is only a miss.
  write(".vesk", "x");
  EXPECT_NE(errorOf([&] { Store(home_).SaveTokenCache("i", "c", "t", kNow); }), "(no error)");
}

TEST_F(TempHome, RememberAndForgetCredentials) {
  const Store s(home_);
  EXPECT_TRUE(s.LoadKnownCredentials().empty());
  // c2 is stored first, yet the file lists c1 before it: entries are ordered by id.
  s.RememberCredential("c2", "client-2", "ci & deploy", "machine", 1);
  s.RememberCredential("c1", "client-1", "", "", 0);
  EXPECT_EQ(mode(".vesk"), 0700u);
  EXPECT_EQ(mode(".vesk/known-credentials.json"), 0600u);
  EXPECT_EQ(read(".vesk/known-credentials.json"), R"({
  "c1": {
    "client_id": "client-1",
    "tier": 0
  },
  "c2": {
    "client_id": "client-2",
    "label": "ci \u0026 deploy",
    "kind": "machine",
    "tier": 1
  }
})");

  s.RememberCredential("c1", "client-1b", "renamed", "", 2);  // replaces
  EXPECT_EQ(s.LoadKnownCredentials().at("c1"), (veskconfig::KnownCredential{"client-1b", "renamed", "", 2}));

  const std::string before = read(".vesk/known-credentials.json");
  // An unknown id makes ForgetCredential return before it writes anything.
  s.ForgetCredential("nope");
  EXPECT_EQ(read(".vesk/known-credentials.json"), before);

  s.ForgetCredential("c1");
  s.ForgetCredential("c2");
  // Removing the last entry leaves an empty object; the file is not deleted.
  EXPECT_EQ(read(".vesk/known-credentials.json"), "{}");
  EXPECT_EQ(mode(".vesk/known-credentials.json"), 0600u);
}

TEST_F(TempHome, InvalidKnownCredentialsReadAsEmpty) {
  mkdir(".vesk");
  const Store s(home_);
  // The texts fail in three ways: no JSON, an array in place of an object, and a member of the
  // wrong type. One bad member discards the whole file, not just its entry.
  for (const char* bad : {"{not json", "[1,2]", R"({"a":{"tier":"high"}})"}) {
    SCOPED_TRACE(bad);
    write(".vesk/known-credentials.json", bad);
    EXPECT_TRUE(s.LoadKnownCredentials().empty());
    s.ForgetCredential("a");
    EXPECT_EQ(read(".vesk/known-credentials.json"), bad);  // nothing to forget, nothing written
  }
  // Remembering starts from the empty map that the failed load returned, so the unreadable text
  // gives way to a file with the new entry alone.
  s.RememberCredential("new", "client", "", "", 0);
  EXPECT_EQ(read(".vesk/known-credentials.json"), "{\n  \"new\": {\n    \"client_id\": \"client\",\n    \"tier\": 0\n  }\n}");
}

// A file that another user planted a link to: whatever vesk saves must not land in it.
TEST_F(TempHome, SavesReplaceLinksInsteadOfWritingThroughThem) {
  const Store s(home_);
  // A fresh store for each save: one that has saved once only writes later changes.
  auto saveConfig = [&] { Store(home_).Save(oneContext()); };
  const std::string cacheRel = s.TokenCachePath("https://iss", "c").substr(home_.size() + 1);
  const std::string victimText = "the victim's own content";
  // The known credentials are read without following links, so there the victim's text does not
  // matter: the load gives an empty map and the save goes on.
  const struct { const char* name; std::string link; std::string victim; std::function<void()> save; } cases[] = {
      {"the old fixed temporary name of the configuration", ".vesk/config.json.tmp", victimText,
       saveConfig},
      // A configuration file is read through a link (it may live elsewhere), so this
      // one holds a configuration; the save still replaces the link, not its target.
      {"the configuration itself", ".vesk/config.json", "{}", saveConfig},
      {"a token cache file", cacheRel, victimText, [&] { s.SaveTokenCache("https://iss", "c", "secret-token", kNow); }},
      {"the known credentials", ".vesk/known-credentials.json", victimText,
       [&] { s.RememberCredential("id", "client", "", "", 1); }},
  };
  // The directories must exist before the first save so that links can be planted in them; 0700
  // passes the directory check.
  mkdir(".vesk", 0700);
  mkdir(".vesk/token-cache", 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("victim", c.victim);
    ::unlink(path(c.link).c_str());
    ASSERT_EQ(::symlink(path("victim").c_str(), path(c.link).c_str()), 0);
    c.save();
    EXPECT_EQ(read("victim"), c.victim);
    // lstat describes the link itself; stat would follow it and report the victim as a regular
    // file.
    struct stat st{};
    ASSERT_EQ(::lstat(path(c.link).c_str(), &st), 0);
    // No save uses this bare name, so the link stays a link and only the victim's text is checked.
    if (c.link != ".vesk/config.json.tmp") {
      EXPECT_TRUE(S_ISREG(st.st_mode));  // the link was replaced by the saved file
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  // The later cases left text in the victim that is no JSON, so this load would fail if
  // config.json still led there.
  EXPECT_EQ(s.Load(), oneContext());
}

TEST_F(TempHome, LinkedCachesAreNotRead) {
  const Store s(home_);
  // Real saves create the directories and the files, which are then swapped for links of the same
  // names.
  s.SaveTokenCache("https://iss", "c", "mine", kNow);
  s.RememberCredential("id", "client", "", "", 1);
  const std::string cacheRel = s.TokenCachePath("https://iss", "c").substr(home_.size() + 1);
  // Planted files with a far expiry and a foreign client id, reached through links.
  write("planted-cache", R"({"access_token":"someone-elses","expiry":"2999-01-01T00:00:00Z"})");
  write("planted-known", R"({"id":{"client_id":"someone-elses","tier":2}})");
  ::unlink(path(cacheRel).c_str());
  ::unlink(path(".vesk/known-credentials.json").c_str());
  ASSERT_EQ(::symlink(path("planted-cache").c_str(), path(cacheRel).c_str()), 0);
  ASSERT_EQ(::symlink(path("planted-known").c_str(), path(".vesk/known-credentials.json").c_str()), 0);
  // Both planted files hold valid records, one with a far expiry, so the misses come from refusing
  // the links and not from the content.
  EXPECT_FALSE(s.LoadTokenCache("https://iss", "c", kNow));
  EXPECT_TRUE(s.LoadKnownCredentials().empty());
}

TEST_F(TempHome, OnlySmallRegularFilesAreReadAsConfiguration) {
  mkdir(".vesk", 0700);
  const Store s(home_);
  const std::string config = s.Path();
  // Reading /dev/zero never ends, and opening a FIFO for reading normally blocks until a writer
  // appears, so without a check of the file type these cases would hang or fill the memory. The
  // third text is 8388608 x characters plus 22 bytes of JSON around them, just over the limit of 8
  // MiB.
  const struct { const char* name; std::function<void()> make; std::string error; } cases[] = {
      {"a link to an endless device", [&] { ASSERT_EQ(::symlink("/dev/zero", config.c_str()), 0); },
       "read " + config + ": not a regular file"},
      {"a FIFO nobody writes to", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); },
       "read " + config + ": not a regular file"},
      {"a file over the size limit",
       [&] { write(".vesk/config.json", "{\"current_context\":\"" + std::string(8u << 20, 'x') + "\"}"); },
       "read " + config + ": file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(config.c_str());
    // The name was freed just before, because symlink and mkfifo fail on one that exists.
    c.make();
    EXPECT_EQ(errorOf([&] { s.Load(); }), c.error);
    EXPECT_EQ(errorOf([&] { s.Save(oneContext()); }), c.error);  // never replaced unread
  }
}

// A directory that another user owns or may write to is refused before anything in
// it is read or written.
TEST_F(TempHome, UnsafeDirectoriesAreRefused) {
  // dir is the directory that is spoiled after a good start. The mode 01777 shows that the sticky
  // bit does not excuse write permission for others. In the last case the mode is private, so only
  // the owner can be the reason; its text names uid 0 because the case runs as root only.
  const struct { const char* name; const char* dir; mode_t mode; bool foreignOwner; std::string error; } cases[] = {
      {"configuration directory writable by all", ".vesk", 0777, false,
       "unsafe configuration directory %/.vesk: other users can write to it — make it private: chmod 700 %/.vesk"},
      {"configuration directory writable by the group", ".vesk", 0770, false,
       "unsafe configuration directory %/.vesk: other users can write to it — make it private: chmod 700 %/.vesk"},
      {"token cache writable by all", ".vesk/token-cache", 01777, false,
       "unsafe token cache directory %/.vesk/token-cache: other users can write to it — make it private: chmod 700 "
       "%/.vesk/token-cache"},
      {"configuration directory of another user", ".vesk", 0700, true,
       "unsafe configuration directory %/.vesk: it belongs to uid 65534, not to you (uid 0) — set HOME to a home "
       "directory of your own"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a directory away. GTEST_SKIP would leave the whole test, so the case is
    // passed over with continue.
    if (c.foreignOwner && ::geteuid() != 0) {
      std::printf("skipped: %s needs root to give a directory away\n", c.name);
      continue;
    }
    const std::string sub = "case" + std::to_string(n++);
    mkdir(sub, 0700);
    mkdir(sub + "/.vesk", 0700);
    if (std::string(c.dir) != ".vesk") mkdir(sub + "/" + c.dir, 0700);
    write(sub + "/.vesk/config.json", R"({"current_context":"old"})");
    const Store s(path(sub));
    // Saved while the directories are still acceptable, so the miss further down comes from the
    // spoiled directory and not from a missing file.
    s.SaveTokenCache("https://iss", "c", "tok", kNow);
    const std::string dir = path(sub + "/" + c.dir);
    // chmod is not subject to the umask, which would narrow 0777 if it were passed to mkdir.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.foreignOwner) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    std::string want = c.error;
    // Some texts name the directory twice, so every % is replaced. The search resumes at the
    // inserted path, which contains no % itself.
    for (std::size_t at = want.find('%'); at != std::string::npos; at = want.find('%', at)) want.replace(at, 1, path(sub));

    // Load checks both directories, so it refuses even when only token-cache is at fault.
    EXPECT_EQ(errorOf([&] { s.Load(); }), want);
    EXPECT_FALSE(s.LoadTokenCache("https://iss", "c", kNow));
    EXPECT_EQ(errorOf([&] { s.SaveTokenCache("https://iss", "c", "tok", kNow); }), want);
    // Save and RememberCredential check .vesk alone; a spoiled token-cache does not stop them.
    if (std::string(c.dir) == ".vesk") {
      EXPECT_EQ(errorOf([&] { s.Save(oneContext()); }), want);
      EXPECT_EQ(errorOf([&] { s.RememberCredential("id", "client", "", "", 0); }), want);
    }
    // Save narrows the mode and writes only after the check has passed, so a refusal leaves both
    // the contents and the mode as they were.
    EXPECT_EQ(read(sub + "/.vesk/config.json"), R"({"current_context":"old"})");
    EXPECT_EQ(mode(sub + "/" + c.dir), c.mode);  // not quietly narrowed: the user decides
  }
}

TEST(MergeChanges, OnlyWhatThisProcessChangedReplacesTheFileOnDisk) {
  const Context a{.apiURL = "https://a"};
  const Context b{.apiURL = "https://b"};
  const Auth oldLogin{.type = "pkce", .accessToken = "old"};
  const Auth newLogin{.type = "pkce", .accessToken = "new"};
  const struct { const char* name; File onDisk, before, after, want; } cases[] = {
      {"a context set beside one another process set",
       {"", {{"other", b}}}, {}, {"mine", {{"mine", a}}},
       {"mine", {{"mine", a}, {"other", b}}}},
      {"a refreshed login beside another process's new API URL of the same context",
       {"", {{"dev", Context{.apiURL = "https://moved", .auth = oldLogin}}}},
       {"", {{"dev", Context{.apiURL = "https://a", .auth = oldLogin}}}},
       {"", {{"dev", Context{.apiURL = "https://a", .auth = newLogin}}}},
       {"", {{"dev", Context{.apiURL = "https://moved", .auth = newLogin}}}}},
      {"a current context chosen", {"theirs", {}}, {"old", {}}, {"mine", {}}, {"mine", {}}},
      {"the current context left alone", {"theirs", {}}, {"old", {}}, {"old", {}}, {"theirs", {}}},
      {"a context this process removed", {"", {{"a", a}, {"b", b}}}, {"", {{"a", a}}}, {}, {"", {{"b", b}}}},
      {"a context removed on disk that this process did not touch", {"", {}}, {"", {{"a", a}}}, {"", {{"a", a}}},
       {"", {}}},
      {"a changed context removed on disk comes back whole", {"", {}}, {"", {{"a", a}}}, {"", {{"a", b}}},
       {"", {{"a", b}}}},
      {"a null context replaced", {"", {{"a", std::nullopt}}}, {"", {{"a", std::nullopt}}}, {"", {{"a", a}}},
       {"", {{"a", a}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(veskconfig::MergeChanges(c.onDisk, c.before, c.after), c.want);
  }
}

// Processes saving at the same moment: every one's context survives, and the file
// parses after each save.
TEST_F(TempHome, ConcurrentSavesLoseNothing) {
  constexpr int kProcesses = 16;
  const Store seed(home_);
  // Seeding also creates the directory and the file, and "first" must survive all the saves that
  // follow.
  seed.Save(File{"first", {{"first", Context{.apiURL = "https://first"}}}});
  // The pipe is a starting gate: nothing is written to it, and the children block in read() until
  // the last write end is closed and they see end of file.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // A child inherits the write end and has to close its own copy, or end of file would never
    // arrive. It leaves through _exit, so it does not return into the test runner or remove the
    // shared home in TearDown; an exception becomes status 1.
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)::read(gate[0], &byte, 1);  // every child starts when the gate closes
      try {
        const Store s(home_);
        File f = s.Load();
        // Several children may load the same old file. Save reads it again under the lock and adds
        // only this one context, so a stale copy does no harm.
        f.contexts["ctx" + std::to_string(i)] = Context{.apiURL = "https://api" + std::to_string(i)};
        s.Save(f);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const File f = seed.Load();
  EXPECT_EQ(f.currentContext, "first");
  // The seeded context and one from each child make 16 + 1 = 17; a lost save would leave fewer.
  ASSERT_EQ(f.contexts.size(), static_cast<std::size_t>(kProcesses + 1));
  for (int i = 0; i < kProcesses; ++i) {
    EXPECT_EQ(f.contexts.at("ctx" + std::to_string(i))->apiURL, "https://api" + std::to_string(i));
  }
  // No temporary file is left behind.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path(".vesk").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      // Drops "." and ".."; temporary names begin with config.json, so one left behind would still
      // be listed.
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  // The lock file stays because FileLock closes it without deleting it. If it were unlinked, one
  // process could hold the old file while another locks a new one of the same name.
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.lock"}));
}

namespace {

// Read, decide and save as one step: a Save inside Locked does not wait for the lock it
// holds, and another store's Locked waits for it. A login read back under the lock is
// this store's own starting point: saving it again changes nothing on disk.
TEST_F(TempHome, LockedReadAndSaveAreOneStep) {
  const Store a(home_);
  a.Save(File{"", {{"ctx", Context{.auth = Auth{.type = "pkce", .accessToken = "a0"}}}}});
  // This makes "a0" the base of a; the save through the other store below leaves that base behind
  // the file.
  File mine = a.Load();

  // Another process stores a newer login meanwhile.
  const Store other(home_);
  File theirs = other.Load();
  theirs.contexts["ctx"]->auth->accessToken = "b1";
  theirs.contexts["ctx"]->apiURL = "https://theirs";
  other.Save(theirs);

  // Atomic because it is read while the other thread may be setting it. otherSaw needs no such
  // care, as it is read only after join().
  std::atomic<bool> otherDone{false};
  std::string otherSaw;
  std::thread otherThread;
  bool nestedRan = false;
  a.Locked([&] {
    // ReadAuth reads the file again and also puts the login it finds into the base of a; the API
    // URL in the base stays as loaded, empty.
    const std::optional<Auth> now = a.ReadAuth("ctx");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->accessToken, "b1");
    EXPECT_FALSE(a.ReadAuth("none"));
    // A store of its own, as another process has: it waits for this lock.
    otherThread = std::thread([&] {
      // flock ties a lock to one opening of the file, so a second opening conflicts even within
      // the same process, and a thread can stand in for another process.
      const Store s(home_);
      s.Locked([&] { otherSaw = s.ReadAuth("ctx")->accessToken; });
      otherDone = true;
    });
    ::usleep(50'000);
    // The pause gave the other thread time to reach the lock. The login now equals the one
    // ReadAuth put into the base, so the merge sees nothing to change.
    mine.contexts["ctx"]->auth = now;
    a.Save(mine);  // the login taken over is no change: "b1" stays
    EXPECT_EQ(a.ReadAuth("ctx")->accessToken, "b1");
    mine.contexts["ctx"]->auth->accessToken = "a2";
    a.Save(mine);
    // The lock has to be held across both saves: a Save inside Locked neither takes it again nor
    // lets it go.
    EXPECT_FALSE(otherDone) << "the other store did not wait";
    // The store's flag is set, so the function runs directly. Opening and locking the file again
    // would wait forever for the lock this same call chain holds.
    a.Locked([&] { nestedRan = true; });  // nested: runs at once
  });
  otherThread.join();
  // The other store got in only after both saves; without the wait it could have read "b1".
  EXPECT_EQ(otherSaw, "a2");
  EXPECT_TRUE(nestedRan);
  const File after = a.Load();
  EXPECT_EQ(after.contexts.at("ctx")->apiURL, "https://theirs");
  EXPECT_EQ(after.contexts.at("ctx")->auth->accessToken, "a2");
}

}  // namespace
