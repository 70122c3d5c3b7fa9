// The command tree as plain records for documentation writers.
#include "cmdtree/describe.hpp"

#include <algorithm>
#include <map>

#include "cmdtree/impl.hpp"

namespace cmdtree {

namespace {

// Takes the list by value, so sorting by name leaves the caller's order alone. Hidden flags get no
// record.
std::vector<FlagDoc> flagDocs(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->spec.name < b->spec.name; });
  std::vector<FlagDoc> docs;
  for (const Flag* f : flags) {
    if (f->spec.opts & Hidden) continue;
    FlagDoc d;
    d.name = f->spec.name;
    d.shorthand = f->spec.shorthand;
    d.valueType = TypeWord(*f);
    d.defaultValue = DefaultText(*f);
    // Kept apart from the value so that an empty no-option value can be told from none at all.
    d.hasNoOptValue = f->spec.noOptDefault.has_value();
    d.noOptValue = f->spec.noOptDefault.value_or("");
    d.help = f->spec.help;
    d.env = f->spec.env;
    d.required = (f->spec.opts & Required) != 0;
    docs.push_back(std::move(d));
  }
  return docs;
}

// The first meaning recorded for a name wins and later ones are ignored, so callers must add the
// most specific source first.
void addEnvironment(CommandDoc& doc, const std::string& name, const std::string& meaning) {
  for (const auto& [known, _] : doc.environment) {
    if (known == name) return;
  }
  doc.environment.emplace_back(name, meaning);
}

CommandDoc describeOne(const Command::Impl& c) {
  CommandDoc doc;
  // Inserting at the front while climbing to the root gives the path from the root down to this
  // command.
  for (const Command::Impl* p = &c; p; p = p->parent) doc.path.insert(doc.path.begin(), p->name);
  doc.synopsis = UsageLines(c);
  doc.shortHelp = c.shortHelp;
  doc.longHelp = c.longHelp;
  doc.example = c.example;
  doc.aliases = c.aliases;
  // Must stay alive until flagDocs has copied everything, since the blocks hold plain pointers to
  // flags.
  HelpFlag help(c);
  const FlagBlocks blocks = ListedFlags(c, help);
  doc.flags = flagDocs(blocks.local);
  doc.inherited = flagDocs(blocks.inherited);
  doc.exclusive = c.exclusiveGroups;

  // Flags come before the declared environment, so for a shared name the flag's text is kept;
  // after that the nearest command wins over its ancestors.
  for (const std::vector<FlagDoc>* block : {&doc.flags, &doc.inherited}) {
    for (const FlagDoc& f : *block) {
      if (!f.env.empty()) addEnvironment(doc, f.env, "the default of --" + f.name);
    }
  }
  std::map<int, std::string> codes;
  for (const Command::Impl* p = &c; p; p = p->parent) {
    for (const auto& [name, meaning] : p->environment) addEnvironment(doc, name, meaning);
    for (const auto& [code, meaning] : p->exitCodes) codes.emplace(code, meaning);  // nearest kept
  }
  doc.exitCodes.assign(codes.begin(), codes.end());
  std::stable_sort(doc.environment.begin(), doc.environment.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const Command& child : c.children()) {
    const Command::Impl& ci = Command::Impl::of(child);
    // The same test as in walk, so each child listed here also gets a record of its own.
    if (ci.available()) doc.children.emplace_back(ci.name, ci.shortHelp);
  }
  return doc;
}

// Writes a parent before its children, depth first. An unavailable child is skipped with its whole
// subtree, but the starting command is recorded without that test.
void walk(const Command::Impl& c, std::vector<CommandDoc>& out) {
  out.push_back(describeOne(c));
  for (const Command& child : c.children()) {
    const Command::Impl& ci = Command::Impl::of(child);
    if (ci.available()) walk(ci, out);
  }
}

}  // namespace

std::vector<CommandDoc> Describe(const Command& root) {
  std::vector<CommandDoc> out;
  walk(Command::Impl::of(root), out);
  return out;
}

}  // namespace cmdtree
