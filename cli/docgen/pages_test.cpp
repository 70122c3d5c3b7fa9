/*
 * Checks the page writers from the smallest piece up: the escapers and page names on tables of
 * inputs, then whole pages of a small hand-built command tree, then the generator and the pages
 * the build made from the real tree. Man pages go through groff and the plain text is searched, so
 * a roff mistake shows as a warning or as wrong text; Markdown is searched as written. Outside
 * tools run through shell(), which keeps standard error in a scratch directory that is removed
 * when the run ends. The GeneratedPages cases read files from disk, so the build must have written
 * them first.
 */
#include "docgen/pages.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cmd/core/app.hpp"
#include "cmd/core/root.hpp"

namespace {

using cmdtree::Command;
using cmdtree::CommandDoc;
using cmdtree::FlagSpec;
namespace fs = std::filesystem;

// Values unlikely to occur elsewhere in a page, so finding them in the output shows that the
// edition was printed.
const veskdoc::Edition kEdition{"9.8.7", "2026-01-02"};

// status is what pclose returns, a wait status and not the exit code: 0 is a clean exit, while an
// exit code of 2 reads as 512. It is -1 if the shell could not be started.
struct Output {
  std::string out, err;
  int status = 0;
};

// A scratch directory of this process: ctest runs each case as a process of its own,
// side by side.
fs::path scratch() {
  const fs::path dir = fs::path(testing::TempDir()) / ("docgen-test-" + std::to_string(::getpid()));
  // Does nothing if the directory exists, so scratch() can be called anywhere, even in TearDown
  // when no case has used it.
  fs::create_directories(dir);
  return dir;
}

class RemoveScratch : public testing::Environment {
 public:
  void TearDown() override { fs::remove_all(scratch()); }
};
// Registered during static initialisation, before the tests run. googletest takes ownership of the
// object and deletes it, so it must not be freed here.
testing::Environment* const kRemoveScratch = testing::AddGlobalTestEnvironment(new RemoveScratch);

// Runs a shell command line with its standard output and error captured apart.
Output shell(const std::string& command) {
  // One file serves every call: the redirection truncates it, so the text has to be copied into
  // Output before the next command runs.
  const std::string errFile = (scratch() / "err").string();
  Output o;
  FILE* p = ::popen((command + " 2>" + errFile).c_str(), "r");
  if (!p) return {"", "popen failed", -1};
  char buf[4096];
  // Reads to end of file before pclose, so a command with much output never blocks on a full pipe.
  // Appending by length keeps NUL bytes.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) o.out.append(buf, n);
  o.status = ::pclose(p);
  // Read only after pclose has waited for the command; earlier the file could be incomplete.
  std::ifstream err(errFile);
  o.err.assign(std::istreambuf_iterator<char>(err), {});
  return o;
}

std::string writeTemp(const std::string& name, const std::string& text) {
  const fs::path path = scratch() / name;
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // path is handed to a command. Binary mode keeps broken UTF-8 and control bytes as they are.
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// groff as man-db runs it, warnings on, plain text out.
Output render(const std::string& page) {
  // The line length of 100n keeps the longer expected phrases on one line. The -P options tell the
  // terminal driver to leave out colour sequences and overstriking, which would otherwise split
  // the words searched for.
  return shell("groff -man -Tutf8 -ww -rLL=100n -P-cbou " + writeTemp("page.1", page));
}

// ---------------------------------------------------------------- escaping

TEST(Escaping, TextShowsAsItself) {
  using Escape = std::string (*)(std::string_view);
  const Escape roff = veskdoc::RoffText;
  const Escape md = veskdoc::MarkdownText;
  // In the broken UTF-8 row, C3 opens a two-byte sequence but "(" cannot continue it, so only C3
  // is replaced and "(" stays. C0 AF would decode to "/" in two bytes where one is enough; that
  // form is invalid, and each byte gets its own U+FFFD.
  const struct {
    const char* name;
    Escape escape;
    std::string in, want;
  } cases[] = {
      {"roff: dashes stay ASCII", roff, "--dry-run", "\\-\\-dry\\-run"},
      {"roff: a leading dot is no request", roff, ".hidden", "\\&.hidden"},
      {"roff: an inner dot is text", roff, "a.b", "a.b"},
      {"roff: backslash", roff, "C:\\path", "C:\\epath"},
      {"roff: quotes and accents stay ASCII", roff, "'a' `b` ^~", "\\(aqa\\(aq \\(gab\\(ga \\(ha\\(ti"},
      {"roff: dashes and quotes by name", roff, "a — b – “c” ‘d’", "a \\(em b \\(en \\(lqc\\(rq \\(oqd\\(cq"},
      {"roff: beyond ASCII", roff, "café ·", "caf\\[u00E9] \\[u00B7]"},
      {"roff: four bytes", roff, "\xF0\x9F\x98\x80", "\\[u1F600]"},
      {"roff: broken UTF-8", roff, "a\xC3(b", "a\\[uFFFD](b"},
      {"roff: an overlong form", roff, "\xC0\xAF", "\\[uFFFD]\\[uFFFD]"},
      {"roff: terminal controls", roff, "a\x1B[31mb\x07", "a\\[uFFFD][31mb\\[uFFFD]"},
      {"roff: a tab is a blank", roff, "a\tb", "a b"},
      {"md: emphasis and code", md, "*a* _b_ `c`", "\\*a\\* \\_b\\_ \\`c\\`"},
      {"md: HTML and entities", md, "<script>&amp;", "\\<script\\>\\&amp;"},
      {"md: links and table cells", md, "[x](y) | z", "\\[x\\](y) \\| z"},
      {"md: backslash", md, "a\\b", "a\\\\b"},
      {"md: terminal controls and broken UTF-8", md, "a\x1B[0m\xC3(", "a\xEF\xBF\xBD\\[0m\xEF\xBF\xBD("},
      {"md: UTF-8 kept", md, "a — b", "a — b"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure; EXPECT rather than ASSERT lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.escape(c.in), c.want);
  }
}

TEST(PageName, OnlySafeFileNames) {
  const struct {
    std::vector<std::string> path;
    const char* want;  // nullptr: refused
  } cases[] = {
      {{"vesk", "compute", "instance", "create"}, "vesk-compute-instance-create"},
      {{"vesk", "resize-confirm", "v1.2_x"}, "vesk-resize-confirm-v1.2_x"},
      {{"vesk", ".."}, nullptr},
      {{"vesk", "a/b"}, nullptr},
      {{"vesk", "-x"}, nullptr},
      {{"vesk", ""}, nullptr},
      {{"vesk", "caf\xC3\xA9"}, nullptr},
  };
  for (const auto& c : cases) {
    CommandDoc doc;
    // Only the path is filled in: the name must not depend on any other field.
    doc.path = c.path;
    // back() needs a path of at least one word, which each row has; the last word is the one that
    // decides the refused rows.
    SCOPED_TRACE(c.path.back());
    if (c.want) {
      EXPECT_EQ(veskdoc::PageName(doc), c.want);
    } else {
      EXPECT_THROW(veskdoc::PageName(doc), std::invalid_argument);
    }
  }
}

// ---------------------------------------------------------------- pages of a small tree

const char* kLong =
    "Creates one thing, with a first sentence that runs on\n"
    "into the next line.\n"
    "\n"
    "  -o json|yaml|table   output format\n"
    "  --query <expr>       a query\n"
    "\n"
    "- first item\n"
    "- second item, which\n"
    "continues here\n"
    "\n"
    ".hidden starts with a dot; C:\\path; it's `quoted` — and *starred* | piped\n"
    "# not a heading\n"
    "1. not a list\n"
    "Broken \xC3( and a bell \x07 end here.";

// A three-level tree: vesk, compute, create. The flags are given the addresses of the members
// above root, which are declared first so that they are destroyed after it.
struct Tree {
  std::string output, name, apiKey, keyFile, keyText;
  // Starting values are what the pages show as defaults: 3 for --count, and [a,"b,c"] for --tag,
  // where the quotes keep an element with a comma apart from two elements.
  int64_t count = 3;
  std::vector<std::string> tags{"a", "b,c"};
  Command root{"vesk", "the test CLI"};

  Tree() {
    root.persistentFlag(&output, FlagSpec{.name = "output", .shorthand = 'o', .help = "format", .env = "VESK_OUTPUT"})
        .environment("VESK_API_KEY", "an API key")
        .exitCode(0, "ok")
        .exitCode(2, "usage");
    Command compute("compute", "Compute operations");
    compute.add(Command("create <name>", "Create one — quickly")
                    .longHelp(kLong)
                    .example("  vesk compute create a --count 2\n\n  # and with the default\n  vesk compute create b\n")
                    .aliases({"new"})
                    .flag(&count, "count", "how many")
                    .flag(&name, "name", "its name", cmdtree::Required)
                    .flag(&tags, "tag", "tags | labels")
                    .flag(&apiKey, FlagSpec{.name = "api-key", .help = "key; bare: from the environment", .noOptDefault = "@env"})
                    .flag(&keyFile, "key-file", "read the key from a file")
                    .flag(&keyText, "key", "the key itself")
                    .mutuallyExclusive({"key-file", "key"})
                    .run([] {}));
    // Moves compute into the tree, so whatever it should contain has to be added before this line.
    root.add(std::move(compute));
  }

  // Index 0 is vesk, 1 is vesk compute and 2 is vesk compute create. The record is returned by
  // value because the described list is a temporary; at() throws on an index out of range.
  CommandDoc doc(size_t i) { return cmdtree::Describe(root).at(i); }
};

TEST(ManPage, RendersWhatTheCommandAccepts) {
  Tree t;
  const Output r = render(veskdoc::ManPage(t.doc(2), kEdition));
  // Stops here on failure, since searching the text of a failed rendering would only bury the
  // cause under missing phrases.
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << "groff warned";
  const std::string& s = r.out;
  // Phrases that end in a newline also pin the line end: "--count int" must stand alone, with its
  // help on a following line.
  const char* shown[] = {
      "VESK-COMPUTE-CREATE(1)",
      "vesk 9.8.7",
      "2026-01-02",
      // The NAME line is whatis's entry too: typography there in ASCII.
      "vesk-compute-create - Create one - quickly",
      "vesk compute create <name> [flags]",
      // Run-on lines are filled; indented lines keep their lines and columns.
      "runs on into the next line.",
      "  -o json|yaml|table   output format\n",
      "  --query <expr>       a query\n",
      "• first item",
      "• second item, which continues here",
      ".hidden starts with a dot; C:\\path; it's `quoted` — and *starred* | piped",
      "Broken \xEF\xBF\xBD( and a bell \xEF\xBF\xBD end here.",
      "Also called: new.",
      "--count int\n",
      "how many (default 3)",
      "--name string\n",
      "its name (required)",
      "--tag strings\n",
      "tags | labels (default [a,\"b,c\"])",
      "--api-key[=string]",
      "At most one of --key-file, --key may be given.",
      "GLOBAL OPTIONS",
      "-o, --output string",
      "Environment: VESK_OUTPUT",
      "EXIT STATUS",
      "usage",
      "VESK_API_KEY\n",
      "the default of --output",
      "vesk compute create a --count 2\n\n",
      "# and with the default",
      "SEE ALSO",
      "vesk-compute(1)",
  };
  for (const char* want : shown) EXPECT_NE(s.find(want), std::string::npos) << "missing: " << want << "\n" << s;
  // The bell in kLong must be gone as a byte, not merely joined by a replacement character.
  EXPECT_EQ(s.find('\x07'), std::string::npos);
}

// compute has a child and no action of its own, so its synopsis asks for a command, and SEE ALSO
// names the parent before the child.
TEST(ManPage, GroupListsItsCommands) {
  Tree t;
  const Output r = render(veskdoc::ManPage(t.doc(1), kEdition));
  EXPECT_EQ(r.err, "");
  for (const char* want : {"vesk compute [command]", "COMMANDS", "create", "Create one", "vesk(1), vesk-compute-create(1)"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << "missing: " << want << "\n" << r.out;
  }
}

// The cells of a table row: bars that are not escaped part them.
size_t cells(const std::string& row) {
  // A row has one bar more than it has cells: "| a | b |" has three bars and two cells. Without
  // any bar the subtraction would wrap to a huge number, so callers pass only lines that begin
  // with one.
  size_t n = 0;
  for (size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '|' && (i == 0 || row[i - 1] != '\\')) ++n;
  }
  return n - 1;
}

TEST(MarkdownPage, TablesHoldAndTextStaysText) {
  Tree t;
  const std::string md = veskdoc::MarkdownPage(t.doc(2), kEdition);
  std::istringstream lines(md);
  size_t rows = 0;
  for (std::string line; std::getline(lines, line);) {
    // Keeps the option rows, whose first cell starts with a dash in code style; the row for
    // VESK_API_KEY does not match. rfind at position 0 is a starts-with test.
    if (line.rfind("| `-", 0) != 0) continue;
    ++rows;
    // The cells are option, type, default, environment variable and help. Empty ones still count,
    // and the escaped bar in "tags \| labels" must not add a sixth.
    EXPECT_EQ(cells(line), 5u) << line;
  }
  EXPECT_EQ(rows, 8u);  // seven own flags with help, one global
  // Text in fences and code spans is expected raw, while prose and help cells are escaped. The
  // continued list line gains two spaces so that it stays within its item.
  const char* shown[] = {
      "# vesk compute create\n",
      "```\nvesk compute create <name> [flags]\n```",
      "Creates one thing, with a first sentence that runs on\ninto the next line.\n",
      "```text\n  -o json|yaml|table   output format\n  --query <expr>       a query\n```",
      "- first item\n- second item, which\n  continues here\n",
      "C:\\\\path; it's \\`quoted\\` — and \\*starred\\* \\| piped",
      "\n\\# not a heading\n1\\. not a list\n",
      "| `--tag` | `strings` | `[a,\"b,c\"]` |  | tags \\| labels |",
      "| `--api-key` | `string` (optional) |",
      "| `-o`, `--output` | `string` |  | `VESK_OUTPUT` | format |",
      "```sh\n  vesk compute create a --count 2\n\n  # and with the default\n  vesk compute create b\n```",
      "| `VESK_API_KEY` | an API key |",
      "[vesk compute](vesk-compute.md)",
  };
  for (const char* want : shown) EXPECT_NE(md.find(want), std::string::npos) << "missing: " << want << "\n" << md;
}

// The block holds a run of three backquotes, so a fence of three would end inside it; four are
// needed at both ends.
TEST(MarkdownPage, FenceOutlastsBackquotesInTheBlock) {
  CommandDoc doc;
  doc.path = {"vesk", "x"};
  doc.shortHelp = "x";
  doc.synopsis = {"vesk x"};
  doc.longHelp = "  a ``` inside\n  b";
  const std::string md = veskdoc::MarkdownPage(doc, kEdition);
  EXPECT_NE(md.find("````text\n  a ``` inside\n  b\n````\n"), std::string::npos) << md;
}

// ---------------------------------------------------------------- the program's own tree

// The pages the build generated (cli/docgen/CMakeLists.txt), against the tree the
// binary runs: every command has its pages, nothing else is there, and groff has
// nothing to warn about.
class GeneratedPages : public testing::Test {
 protected:
  // An empty Env and a stepped clock keep the machine's variables and time out of the tree. The
  // tree is destroyed on return while docs_ lives on, so a CommandDoc must own all it holds.
  void SetUp() override {
    auto root = veskcmd::newRootCmd(veskcmd::Env{}, vesksys::Clock::Stepped({}));
    docs_ = cmdtree::Describe(*root->cmd);
  }
  fs::path dir_ = VESK_GENERATED_DIR;
  std::vector<CommandDoc> docs_;
};

// Throws if the directory is missing, which fails the case instead of comparing an empty set.
std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST_F(GeneratedPages, OnePerCommandAndNoOthers) {
  // These names come from no command of the tree, so they are put in by hand; each command then
  // adds a .1, a .1.gz and a .md.
  std::set<std::string> man{"vesk-sim.1", "vesk-sim.1.gz"};
  std::set<std::string> md{"index.md"};
  for (const CommandDoc& c : docs_) {
    const std::string name = veskdoc::PageName(c);
    man.insert(name + ".1");
    man.insert(name + ".1.gz");
    md.insert(name + ".md");
  }
  // Guards against a tree that came out nearly empty, for which matching directories would prove
  // little.
  EXPECT_GT(docs_.size(), 20u);
  // Equality of sets catches both a page that is missing and one left over from a command that no
  // longer exists.
  EXPECT_EQ(filesIn(dir_ / "man1"), man);
  EXPECT_EQ(filesIn(dir_ / "reference"), md);
}

TEST_F(GeneratedPages, RenderWithoutWarnings) {
  // -z drops the formatted text and leaves only the warnings. The shell expands the pattern, which
  // does not match the .1.gz files.
  const Output groff = shell("groff -man -Tutf8 -ww -z " + (dir_ / "man1").string() + "/*.1");
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.err, "");
  // man-db reads the compressed page as it is installed.
  const Output man = shell("MANPAGER=cat MANWIDTH=80 man --warnings -l " + (dir_ / "man1" / "vesk.1.gz").string());
  EXPECT_EQ(man.status, 0);
  EXPECT_EQ(man.err, "");
  EXPECT_NE(man.out.find("EXIT STATUS"), std::string::npos) << man.out;
}

// Global options take their defaults from VESK_* variables; a token in the environment
// of whoever builds must not end up in the pages.
TEST(Generator, TakesNothingFromTheBuildersEnvironment) {
  const fs::path out = scratch() / "generated";
  // Starts from nothing, so that a page from an earlier repeat in the same process cannot satisfy
  // the checks below.
  fs::remove_all(out);
  // The assignments before the program apply to this one command and leave the test's own
  // environment alone. VESK_DOCGEN has to be a string literal, as it is joined to its neighbours
  // at compile time.
  const Output run = shell("VESK_API_TOKEN=tok-4f9a-secret VESK_OUTPUT=yaml VESK_WATCH=4242 " VESK_DOCGEN " --man " +
                           (out / "man1").string() + " --markdown " + (out / "md").string() + " --completions " +
                           (out / "completions").string() + " --version 1.0 --date 2026-01-02");
  ASSERT_EQ(run.status, 0) << run.err;
  // Looks for the values set above, either bare or printed as a default. Only the output is
  // checked: grep exits with 1 when it finds nothing, which is the good case here.
  const Output found = shell("grep -rlE 'tok-4f9a-secret|default \"?yaml|default 4242' " + out.string());
  EXPECT_EQ(found.out, "");
  // Without a page on disk, the empty search result above would mean nothing.
  EXPECT_TRUE(fs::exists(out / "man1" / "vesk.1"));
}

// Should a tree ever be described with a token in its environment, its pages name the
// variable and never hold the value.
TEST(Generator, PagesNameACredentialVariable) {
  veskcmd::Env env;
  env.set("VESK_API_TOKEN", "tok-91d2-secret");
  const auto root = veskcmd::newRootCmd(std::move(env), vesksys::Clock::Stepped({}));
  const std::vector<CommandDoc> docs = cmdtree::Describe(*root->cmd);
  // front() on an empty vector is undefined, so the case must stop here.
  ASSERT_FALSE(docs.empty());
  const std::string man = veskdoc::ManPage(docs.front(), kEdition);
  const std::string md = veskdoc::MarkdownPage(docs.front(), kEdition);
  // Searches for the middle of the value only: roff writes each dash as "\-", so a search for the
  // whole value would miss it even if it were there.
  EXPECT_EQ(man.find("91d2"), std::string::npos);
  EXPECT_EQ(md.find("91d2"), std::string::npos);
  EXPECT_NE(md.find("$VESK_API_TOKEN"), std::string::npos) << md;
}

// man-db's index (whatis, apropos) reads each page's NAME line: "name - summary".
TEST_F(GeneratedPages, WhatisReadsEveryName) {
  const Output lexgrog = shell("lexgrog " + (dir_ / "man1").string() + "/*.1");
  EXPECT_EQ(lexgrog.status, 0) << lexgrog.out << lexgrog.err;
  std::istringstream lines(lexgrog.out);
  size_t read = 0;
  for (std::string line; std::getline(lines, line); ++read) {
    // A line such as "/x/man1/vesk-compute.1: "vesk-compute - ..." gives the page name between the
    // last slash before ".1: " and that mark. If the mark is missing, page runs to the end of the
    // line and the comparison below fails, since find returns npos.
    const size_t end = line.find(".1: ");
    const size_t name = line.rfind('/', end) + 1;
    const std::string page = line.substr(name, end - name);
    // Requires the name in the NAME line to equal the file name, directly after the mark.
    EXPECT_EQ(line.find(".1: \"" + page + " - "), name + page.size()) << line;
    EXPECT_EQ(line.find("[u"), std::string::npos) << "whatis shows the escape as it is (give the character an ASCII form "
                                                      "for the NAME line): "
                                                   << line;
  }
  // One line per page is expected, so a page whose NAME line cannot be read lowers the count.
  EXPECT_EQ(read, docs_.size() + 1);  // and vesk-sim
}

}  // namespace
