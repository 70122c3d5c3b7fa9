// `vesk agent init`: the three documents written into a project, kept unless --force,
// and never written through a symbolic link a repository may carry.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sim_fixture.hpp"

using e2e::Json;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace veskcmd {
// Declared without a size, so the tests can only read them as NUL-terminated strings;
// expectInstalled compares whole files with them.
extern const char kAgentsDoc[];
extern const char kSkillDoc[];
}  // namespace veskcmd

namespace {

// The order matters: the command reports its writes and its first obstacle in this order, and the
// tests expect the agents document at index 0 and the skill document at 1 and 2.
const char* const kRelative[] = {"AGENTS.md", ".oskel/skills/vesk/SKILL.md", ".claude/skills/vesk/SKILL.md"};

class Agent : public e2e::SimTest {
 protected:
  std::string project() const { return home() + "/project"; }
  std::string at(int i) const { return project() + "/" + kRelative[i]; }
  e2e::Result init(std::vector<std::string> more = {}) {
    return vesk(e2e::Args({{"agent", "init", "--dir", project(), "-o", "json"}, std::move(more)}), -1);
  }
  // What each of the three paths holds now ("" when nothing is there).
  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    // FileMode is negative for a missing file, which keeps ReadFile away from a path that is not
    // there. An empty file would look the same as a missing one here.
    for (int i = 0; i < 3; ++i) out.push_back(e2e::FileMode(at(i)) < 0 ? "" : e2e::ReadFile(at(i)));
    return out;
  }
  // A failed ASSERT leaves just this helper, so the calling test still goes on with its next step.
  void expectInstalled(const e2e::Result& r) {
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Json(r.out), Value(Object{{"written", Array{at(0), at(1), at(2)}}}));
    EXPECT_EQ(r.err, "vesk: wrote " + at(0) + "\nvesk: wrote " + at(1) + "\nvesk: wrote " + at(2) + "\n");
    EXPECT_EQ(contents(), (std::vector<std::string>{veskcmd::kAgentsDoc, veskcmd::kSkillDoc, veskcmd::kSkillDoc}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e2e::FileMode(at(i)), 0644) << at(i);
  }
};

TEST_F(Agent, InstallsIntoANewDirectoryThenKeepsWhatIsThere) {
  expectInstalled(init());
  EXPECT_EQ(e2e::FileMode(project() + "/.claude/skills/vesk"), 0755);

  e2e::WriteFile(at(2), "edited by hand\n", 0644);
  auto r = init();
  EXPECT_EQ(r.exit, 1);
  // The run stops at the first existing path in kRelative order, so the message names AGENTS.md
  // although the edited file is the third.
  EXPECT_EQ(r.err, e2e::Envelope("error", at(0) + " already exists — re-run with --force to overwrite", 0));
  EXPECT_EQ(contents()[2], "edited by hand\n");

  expectInstalled(init({"--force"}));
  // Covers the three runs above: installing sends nothing to the simulator.
  EXPECT_TRUE(everyRequest().empty());
}

TEST_F(Agent, ALinkAtAnyPathIsNeverWrittenThrough) {
  // Lies outside the project, so clearing the project between rounds leaves it alone and each
  // round has to set it up or unlink it.
  const std::string victim = home() + "/victim";
  for (int i = 0; i < 3; ++i) {
    for (const bool dangling : {false, true}) {
      for (const bool force : {false, true}) {
        SCOPED_TRACE(std::string(kRelative[i]) + (dangling ? ", dangling" : ", to a file") + (force ? ", --force" : ""));
        // remove_all deletes a link itself, not what the link points at.
        std::filesystem::remove_all(project());
        std::filesystem::create_directories(std::filesystem::path(at(i)).parent_path());
        if (dangling) {
          ::unlink(victim.c_str());
        } else {
          // Mode 0600 differs from the 0644 of an installed file, so a changed mode would show as
          // well as changed text.
          e2e::WriteFile(victim, "keep\n", 0600);
        }
        ASSERT_EQ(::symlink(victim.c_str(), at(i).c_str()), 0);
        const auto r = init(force ? std::vector<std::string>{"--force"} : std::vector<std::string>{});
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.out, "");
        // A dangling link counts as existing too: a check that followed it would find nothing
        // there and go on to create the victim.
        EXPECT_EQ(r.err, e2e::Envelope("error",
                                       force ? "refusing to write " + at(i) +
                                                   ": it is a symbolic link, and --force never writes through one"
                                             : at(i) + " already exists — re-run with --force to overwrite",
                                       0));
        EXPECT_EQ(e2e::FileMode(victim), dangling ? -1 : 0600);
        if (!dangling) {
          EXPECT_EQ(e2e::ReadFile(victim), "keep\n");
        }
        // The other two paths are free, so their absence shows that one link stops the whole run.
        // With i = 2, a command that checked and wrote file by file would have written the first
        // two already.
        for (int j = 0; j < 3; ++j) {
          struct stat st {};
          if (j != i) {
            EXPECT_NE(::lstat(at(j).c_str(), &st), 0) << "nothing written: " << at(j);
          }
        }
      }
    }
  }
}

TEST_F(Agent, ALinkedDirectoryOnTheWayIsNeverWrittenThrough) {
  // A repository that commits ".claude" as a link into the home directory.
  const std::string outside = home() + "/dot-claude";
  // Ends like the skill paths, so each link below leads to this very file: with .claude linked,
  // .claude/skills/vesk/SKILL.md resolves to it.
  const std::string theirs = outside + "/skills/vesk/SKILL.md";
  const struct {
    std::string link;    // below the project
    std::string target;  // what it points at
  } cases[] = {
      {".claude", outside},
      {".claude/skills", outside + "/skills"},
      {".oskel/skills/vesk", outside + "/skills/vesk"},
  };
  for (const auto& c : cases) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(c.link + (force ? ", --force" : ""));
      std::filesystem::remove_all(project());
      std::filesystem::remove_all(outside);
      e2e::WriteFile(theirs, "keep\n", 0600);
      const std::string link = project() + "/" + c.link;
      std::filesystem::create_directories(std::filesystem::path(link).parent_path());
      ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
      // rfind from position 0 is a starts-with test: ".claude/skills" gives index 2,
      // ".oskel/skills/vesk" gives 1.
      const int i = c.link.rfind(".claude", 0) == 0 ? 2 : 1;
      const auto r = init(force ? std::vector<std::string>{"--force"} : std::vector<std::string>{});
      EXPECT_EQ(r.exit, 1);
      // Unlike a link at the file's own path, a linked directory gets the same refusal with and
      // without --force.
      EXPECT_EQ(r.err, e2e::Envelope("error",
                                     "refusing to write " + at(i) + ": " + link +
                                         " is a symbolic link, and vesk never writes through one",
                                     0));
      EXPECT_EQ(e2e::ReadFile(theirs), "keep\n");
      EXPECT_EQ(e2e::FilesUnder(outside), std::vector<std::string>{theirs});
      // AGENTS.md comes first and has no link on its way, so its absence shows that the later
      // paths are checked before the first write.
      EXPECT_EQ(e2e::FileMode(at(0)), -1) << "nothing written";
    }
  }
}

TEST_F(Agent, APathThatCannotBeLookedUpStopsEverything) {
  std::filesystem::create_directories(project());
  // Makes the lookup of the path below it fail with ENOTDIR. That is not the same as a missing
  // file, so it must end the run and not pass as a free place to write.
  e2e::WriteFile(project() + "/.oskel", "a file where a directory belongs\n");
  const auto r = init();
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, e2e::Envelope("error", "stat " + at(1) + ": not a directory", 0));
  EXPECT_EQ(contents(), (std::vector<std::string>{"", "", ""}));
}

}  // namespace
