/*
 * Checks the records that Describe builds from a small command tree: which commands appear, in
 * what order, and what a leaf and its ancestors report. The output flag, VESK_API_KEY and exit
 * code 4 are declared on both the root and create, so the tests can tell the nearer declaration
 * from the farther one.
 */
#include "cmdtree/describe.hpp"

#include <gtest/gtest.h>

namespace {

using cmdtree::Command;
using cmdtree::CommandDoc;
using cmdtree::FlagSpec;

// The flags keep the addresses of these members, so a Tree must stay where it was built; root
// comes last and is destroyed first.
struct Tree {
  std::string output, name, secret, localOutput;
  int64_t count = 3;
  bool yes = false;
  Command root{"vesk", "the test CLI"};

  Tree() {
    root.persistentFlag(&output, FlagSpec{.name = "output", .shorthand = 'o', .help = "format", .env = "VESK_OUTPUT"})
        .persistentFlag(&yes, FlagSpec{.name = "yes", .help = "skip prompts", .env = "VESK_YES"})
        .environment("VESK_API_KEY", "an API key")
        .exitCode(0, "ok")
        .exitCode(4, "a wait timed out");
    Command compute("compute", "Compute operations");
    compute.add(Command("create <name>", "Create one")
                    .environment("VESK_API_KEY", "the key that creates")
                    .exitCode(4, "the instance did not settle")
                    .flag(&count, "count", "how many")
                    .flag(&name, "name", "its name", cmdtree::Required)
                    .flag(&secret, "secret", "not shown", cmdtree::Hidden)
                    .flag(&localOutput, FlagSpec{.name = "output", .help = "where to write"})
                    .run([] {}));
    // Runnable but hidden, while network below is visible but has nothing to run: each is left out
    // for one reason alone.
    compute.add(Command("purge", "hidden").hidden().run([] {}));
    root.add(std::move(compute));
    root.add(Command("network", "no family yet"));  // a group with nothing to run
    root.add(Command("version", "Print the version").run([] {}));
  }
};

// Keeps the order of the records, so comparing the result checks the sorting too.
std::vector<std::string> names(const std::vector<cmdtree::FlagDoc>& flags) {
  std::vector<std::string> out;
  for (const auto& f : flags) out.push_back(f.name);
  return out;
}

TEST(Describe, ListsWhatHelpListsParentsFirst) {
  Tree t;
  std::vector<std::string> paths;
  for (const CommandDoc& c : cmdtree::Describe(t.root)) {
    std::string p;
    for (const std::string& w : c.path) p += (p.empty() ? "" : " ") + w;
    paths.push_back(p);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"vesk", "vesk compute", "vesk compute create", "vesk version"}));
}

TEST(Describe, CommandRecord) {
  Tree t;
  const std::vector<CommandDoc> docs = cmdtree::Describe(t.root);
  // Relies on the order root, compute, create; another command attached before create would shift
  // this index.
  const CommandDoc& create = docs[2];
  EXPECT_EQ(create.synopsis, (std::vector<std::string>{"vesk compute create <name> [flags]"}));
  EXPECT_EQ(docs[1].synopsis, (std::vector<std::string>{"vesk compute [command]"}));

  // Hidden flags are left out; a local flag shadows the inherited one of its name.
  EXPECT_EQ(names(create.flags), (std::vector<std::string>{"count", "help", "name", "output"}));
  // Only yes is left, because create's own output hides the root's.
  EXPECT_EQ(names(create.inherited), (std::vector<std::string>{"yes"}));
  EXPECT_EQ(create.flags[0].valueType, "int");
  EXPECT_EQ(create.flags[0].defaultValue, "3");
  EXPECT_TRUE(create.flags[2].required);
  // The local output flag declares no variable and does not take over VESK_OUTPUT from the flag it
  // shadows.
  EXPECT_EQ(create.flags[3].env, "");

  // The shadowed flag's variable is not read by this command; the nearest meaning wins.
  EXPECT_EQ(create.environment, (std::vector<std::pair<std::string, std::string>>{
                                    {"VESK_API_KEY", "the key that creates"}, {"VESK_YES", "the default of --yes"}}));
  EXPECT_EQ(create.exitCodes,
            (std::vector<std::pair<int, std::string>>{{0, "ok"}, {4, "the instance did not settle"}}));

  // The root lists only children that can run or hold something that can.
  EXPECT_EQ(docs[0].children, (std::vector<std::pair<std::string, std::string>>{
                                  {"compute", "Compute operations"}, {"version", "Print the version"}}));
  // Two flag mirrors, VESK_OUTPUT and VESK_YES, plus the declared VESK_API_KEY.
  EXPECT_EQ(docs[0].environment.size(), 3u);
}

}  // namespace
