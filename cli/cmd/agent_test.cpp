// The agent documents tell agents and people what to run: every `vesk …` command line
// they quote must exist in this binary with the flags it shows, every error code they
// pair with a status must be the code vesk reports for it, and the tiers they list
// must be the tiers a credential is minted with.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "cmd/core/app.hpp"
#include "cmd/core/root.hpp"
#include "cmdtree/describe.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

extern const char kAgentsDoc[];
extern const char kSkillDoc[];

namespace {

struct Doc {
  std::string name;
  std::string text;
};

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(VESK_AGENT_DOCS_DIR) + "/" + relative);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << relative;
  return s.str();
}

// What the binary installs, and the README beside them that explains the setup.
std::vector<Doc> documents() {
  return {{"AGENTS.md", kAgentsDoc}, {"SKILL.md", kSkillDoc}, {"README.md", readSource("README.md")}};
}

// Every text between a pair of backquotes.
std::vector<std::string> codeSpans(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = text.find('`', at);
    if (open == std::string::npos) break;
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    out.push_back(text.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The tree as help lists it, by command path ("vesk credential create").
std::map<std::string, cmdtree::CommandDoc> commandsByPath() {
  auto root = newRootCmd(Env(), vesksys::Clock::Real());
  std::map<std::string, cmdtree::CommandDoc> out;
  for (auto& d : cmdtree::Describe(*root->cmd)) {
    std::string path;
    for (const auto& p : d.path) path += (path.empty() ? "" : " ") + p;
    out.emplace(path, std::move(d));
  }
  return out;
}

bool acceptsFlag(const cmdtree::CommandDoc& c, const std::string& name) {
  for (const auto* list : {&c.flags, &c.inherited}) {
    for (const auto& f : *list) {
      if (f.name == name) return true;
    }
  }
  return false;
}

TEST(AgentDocuments, EveryQuotedCommandAndFlagExists) {
  const auto tree = commandsByPath();
  for (const Doc& d : documents()) {
    SCOPED_TRACE(d.name);
    int commands = 0;
    for (const std::string& span : codeSpans(d.text)) {
      const std::vector<std::string> w = words(span);
      if (w.empty() || w[0] != "vesk") continue;
      SCOPED_TRACE(span);
      ++commands;
      // The command is the longest run of words that names one; what follows is flags,
      // their values and placeholders.
      std::string path = "vesk";
      std::size_t i = 1;
      while (i < w.size() && tree.count(path + " " + w[i])) path += " " + w[i++];
      ASSERT_TRUE(tree.count(path));
      const cmdtree::CommandDoc& c = tree.at(path);
      // Below a group only a subcommand can follow (its own words are flags).
      EXPECT_TRUE(i == w.size() || w[i].rfind("-", 0) == 0 || c.children.empty())
          << "no command \"" << path << " " << w[i] << "\"";
      for (; i < w.size(); ++i) {
        if (w[i].rfind("--", 0) != 0) continue;
        const std::string flag = w[i].substr(2, w[i].find('=') - 2);
        EXPECT_TRUE(acceptsFlag(c, flag)) << path << " has no flag --" << flag;
      }
    }
    EXPECT_GT(commands, 0) << "a document that quotes no command proves nothing here";
  }
}

TEST(AgentDocuments, StatusCodePairsAreTheCodesVeskReports) {
  for (const Doc& d : documents()) {
    SCOPED_TRACE(d.name);
    // "401 (`unauthorized`)": the status, a blank, the code in backquotes in parentheses.
    for (std::size_t at = d.text.find(" (`"); at != std::string::npos; at = d.text.find(" (`", at + 1)) {
      if (at < 3) continue;
      const std::string status = d.text.substr(at - 3, 3);
      if (status.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::size_t end = d.text.find("`)", at);
      ASSERT_NE(end, std::string::npos);
      const std::string code = d.text.substr(at + 3, end - at - 3);
      EXPECT_EQ(veskclient::CodeForStatus(std::stoi(status)), code) << "status " << status;
    }
  }
}

TEST(AgentDocuments, TierTableIsTheTiersACredentialIsMintedWith) {
  const auto tree = commandsByPath();
  std::string tierHelp;
  for (const auto& f : tree.at("vesk credential create").flags) {
    if (f.name == "tier") tierHelp = f.help;
  }
  ASSERT_FALSE(tierHelp.empty());
  // Rows "| 0 read-only | …": the tier and its name as the flag's help gives them.
  int rows = 0;
  std::istringstream in(kSkillDoc);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 4 || line.rfind("| ", 0) != 0 || line[2] < '0' || line[2] > '9') continue;
    const std::string tier = line.substr(2, line.find(" |", 2) - 2);
    EXPECT_NE(tierHelp.find(tier), std::string::npos) << "\"" << tier << "\" is no tier of: " << tierHelp;
    ++rows;
  }
  EXPECT_EQ(rows, 3);
}

TEST(AgentDocuments, SkillOpensWithItsFrontMatter) {
  const std::string skill = kSkillDoc;
  EXPECT_EQ(skill.rfind("---\nname: vesk\ndescription: Use when ", 0), 0u);
  EXPECT_NE(skill.find("\n---\n"), std::string::npos);
}

}  // namespace
}  // namespace veskcmd
