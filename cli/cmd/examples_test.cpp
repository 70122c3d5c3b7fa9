// Help teaches by example: every command a user can run shows at least one, and each
// vesk command line an example quotes is one the tree accepts as it stands, so a
// renamed flag or a forgotten required one cannot leave a help page that fails when
// copied. The README's command list is held to the tree the same way.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cmd/core/app.hpp"
#include "cmd/core/root.hpp"
#include "cmdtree/describe.hpp"

namespace veskcmd {
namespace {

std::unique_ptr<Root> newTree() {
  return newRootCmd(Env(), vesksys::Clock::Real());
}

std::string joinPath(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// The words of a shell line, split the way a POSIX shell splits them for the cases
// examples use: quotes, backslash escapes, comments, redirections, and the operators
// that separate commands (| ; && || and subshell parentheses), each ending a command.
class ShellWords {
 public:
  explicit ShellWords(const std::string& text) {
    std::string joined;
    // A backslash before the end of a line continues the command on the next.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
        continue;
      }
      joined += text[i];
    }
    std::istringstream lines(joined);
    for (std::string line; std::getline(lines, line);) split(line);
  }

  std::vector<std::vector<std::string>> commands;

 private:
  void split(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, redirect = false;
    auto endWord = [&] {
      if (!inWord) return;
      if (!redirect) words.push_back(word);
      redirect = false;
      word.clear();
      inWord = false;
    };
    auto endCommand = [&] {
      endWord();
      redirect = false;
      if (!words.empty()) commands.push_back(words);
      words.clear();
    };
    for (size_t i = 0; i < line.size(); ++i) {
      const char ch = line[i];
      if (ch == '\'' || ch == '"') {
        const size_t close = line.find(ch, i + 1);
        ASSERT_NE(close, std::string::npos) << "unclosed quote in: " << line;
        std::string quoted = line.substr(i + 1, close - i - 1);
        // A command substitution inside double quotes is a command of its own.
        if (ch == '"' && quoted.rfind("$(", 0) == 0 && quoted.back() == ')') {
          split(quoted.substr(2, quoted.size() - 3));
          quoted = "$(...)";
        }
        word += quoted;
        inWord = true;
        i = close;
      } else if (ch == '\\' && i + 1 < line.size()) {
        word += line[++i];
        inWord = true;
      } else if (ch == ' ' || ch == '\t') {
        endWord();
      } else if (ch == '#' && !inWord) {
        break;
      } else if (ch == '<' && !inWord && line.find_first_of(" >", i + 1) != std::string::npos &&
                 line[line.find_first_of(" >", i + 1)] == '>') {
        // A placeholder such as <subnet-id> stands for one argument.
        const size_t close = line.find('>', i);
        word = line.substr(i, close - i + 1);
        inWord = true;
        i = close;
      } else if (ch == '<' && i + 1 < line.size() && line[i + 1] == '(') {
        endCommand();  // a process substitution runs a command of its own
        ++i;
      } else if (ch == '>' || ch == '<') {
        // "2>" names a descriptor: neither it nor the target is an argument.
        if (inWord && word.find_first_not_of("0123456789") == std::string::npos) {
          word.clear();
          inWord = false;
        }
        endWord();
        if (i + 1 < line.size() && line[i + 1] == '>') ++i;
        redirect = true;
      } else if (ch == '|' || ch == ';' || ch == '&' || ch == '(' || ch == ')') {
        endCommand();
      } else {
        word += ch;
        inWord = true;
      }
    }
    endCommand();
  }
};

// The arguments of every vesk command an example runs (after "vesk", with variable
// assignments in front of it left out).
std::vector<std::vector<std::string>> veskCommands(const std::string& example) {
  std::vector<std::vector<std::string>> out;
  for (const auto& words : ShellWords(example).commands) {
    size_t at = 0;
    while (at < words.size() && words[at].find('=') != std::string::npos && words[at].front() != '-') ++at;
    if (at < words.size() && words[at] == "vesk") out.emplace_back(words.begin() + std::ptrdiff_t(at) + 1, words.end());
  }
  return out;
}

// Commands a user runs: those without subcommands of their own.
std::vector<cmdtree::CommandDoc> leaves() {
  std::vector<cmdtree::CommandDoc> out;
  for (cmdtree::CommandDoc& doc : cmdtree::Describe(*newTree()->cmd)) {
    if (doc.children.empty()) out.push_back(std::move(doc));
  }
  return out;
}

TEST(Examples, EveryLeafCommandHasOne) {
  std::string missing;
  size_t count = 0;
  for (const cmdtree::CommandDoc& doc : leaves()) {
    ++count;
    if (doc.example.find_first_not_of(" \n") == std::string::npos) missing += "\n  " + joinPath(doc.path);
  }
  EXPECT_EQ(missing, "") << "commands without an example:";
  EXPECT_GT(count, 150u);  // the families attached by name were reached
}

TEST(Examples, EachCommandLineParsesToItsCommand) {
  const auto tree = newTree();
  for (const cmdtree::CommandDoc& doc : leaves()) {
    const std::string path = joinPath(doc.path);
    SCOPED_TRACE(path);
    bool itself = false;
    for (const std::vector<std::string>& args : veskCommands(doc.example)) {
      SCOPED_TRACE("vesk " + joinPath(args));
      try {
        itself = itself || tree->cmd->parse(args).commandPath() == path;
      } catch (const cmdtree::UsageError& e) {
        ADD_FAILURE() << "refused: " << e.what();
      }
    }
    if (!doc.example.empty()) EXPECT_TRUE(itself) << "no example runs the command itself:\n" << doc.example;
  }
}

// The example reader must see what a shell sees, or the check above proves nothing.
TEST(Examples, ShellWordsSplitLikeAShell) {
  const struct {
    const char* example;
    std::vector<std::vector<std::string>> commands;
  } cases[] = {
      {"  vesk a --q \"[?name=='web']\"  # the web servers", {{"a", "--q", "[?name=='web']"}}},
      {"  vesk a --x 1 \\\n    --y 2", {{"a", "--x", "1", "--y", "2"}}},
      {"  (umask 077; vesk a b > out.txt 2>/dev/null)", {{"a", "b"}}},
      {"  eval \"$(vesk env --shell)\"", {{"env", "--shell"}}},
      {"  source <(vesk completion zsh)", {{"completion", "zsh"}}},
      {"  VESK_DEBUG=http vesk a | jq .\n  vesk b && vesk c", {{"a"}, {"b"}, {"c"}}},
      {"  vesk a 'it''s' it\\'s", {{"a", "its", "it's"}}},
      {"  vesk a --subnet <subnet-id> < in.txt", {{"a", "--subnet", "<subnet-id>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.example);
    EXPECT_EQ(veskCommands(c.example), c.commands);
  }
}

// The command list of the README, "vesk a b|c [--flag]  description" per line: every
// command it names exists, and every command of the tree is named.
std::set<std::string> readmeCommands() {
  std::ifstream in(VESK_README);
  EXPECT_TRUE(in.good()) << VESK_README;
  std::vector<std::string> entries;
  bool inList = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      inList = line == "## Commands";
      continue;
    }
    if (!inList || line.rfind("    ", 0) != 0) continue;
    const std::string text = line.substr(line.find_first_not_of(' '));
    // A line ending in "|" goes on with more alternatives on the next.
    if (!entries.empty() && !entries.back().empty() && entries.back().back() == '|') {
      entries.back() += text;
    } else {
      entries.push_back(text);
    }
  }
  std::set<std::string> out;
  for (std::string entry : entries) {
    entry = entry.substr(0, entry.find("  "));  // the description follows two blanks
    for (size_t from = 0; from != std::string::npos;) {
      const size_t comma = entry.find(", vesk ", from);
      std::istringstream words(entry.substr(from, comma == std::string::npos ? comma : comma - from));
      from = comma == std::string::npos ? comma : comma + 2;
      std::vector<std::string> paths;
      for (std::string word; words >> word;) {
        if (word[0] == '-' || word.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-|") != std::string::npos) {
          break;
        }
        std::vector<std::string> longer;
        std::istringstream alternatives(word);
        for (std::string alt; std::getline(alternatives, alt, '|');) {
          if (paths.empty()) longer.push_back(alt);
          for (const std::string& p : paths) longer.push_back(p + " " + alt);
        }
        paths = std::move(longer);
      }
      out.insert(paths.begin(), paths.end());
    }
  }
  return out;
}

TEST(Readme, CommandListIsTheTree) {
  const std::set<std::string> listed = readmeCommands();
  std::set<std::string> commands, runnable;
  for (const cmdtree::CommandDoc& doc : cmdtree::Describe(*newTree()->cmd)) {
    commands.insert(joinPath(doc.path));
    if (doc.children.empty()) runnable.insert(joinPath(doc.path));
  }
  for (const std::string& c : listed) EXPECT_TRUE(commands.count(c)) << "the README lists a command vesk lacks: " << c;
  for (const std::string& c : runnable) EXPECT_TRUE(listed.count(c)) << "the README's command list lacks: " << c;
}

}  // namespace
}  // namespace veskcmd
