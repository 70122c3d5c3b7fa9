// A command tree as plain records, for writers of documentation (manual pages, a
// reference) that must show exactly what the program accepts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmdtree/command.hpp"

namespace cmdtree {

struct FlagDoc {
  std::string name;       // long name without dashes
  char shorthand = 0;     // 0 for none
  std::string valueType;  // as help names it: "string", "int", "duration", "strings", ...; empty for booleans
  std::string defaultValue;  // as help shows it inside "(default ...)"; empty when help shows none
  std::string noOptValue;    // the value of the bare flag ("--name" without "="), when it takes one
  bool hasNoOptValue = false;
  std::string help;
  std::string env;  // the variable that mirrors it, if any
  bool required = false;
};

struct CommandDoc {
  std::vector<std::string> path;      // {"vesk", "compute", "instance", "create"}
  std::vector<std::string> synopsis;  // the lines help prints under "Usage:"
  std::string shortHelp;
  std::string longHelp;  // empty when the command has none
  std::string example;
  std::vector<std::string> aliases;
  std::vector<FlagDoc> flags;      // its own, sorted by name (the help flag included)
  std::vector<FlagDoc> inherited;  // ancestors' persistent flags it accepts, sorted by name
  std::vector<std::vector<std::string>> exclusive;  // flags of which at most one may be given
  // Every variable it reads, by name, each once: the mirrors of its flags and those
  // declared on it or an ancestor (a mirror's meaning first, then the nearest one).
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::pair<int, std::string>> exitCodes;  // its own and its ancestors', by code
  std::vector<std::pair<std::string, std::string>> children;  // listed children: name, short help
};

// Every command help lists, the root first, each parent before its children, in the
// order they were attached. Hidden commands and those with nothing to run are left out.
std::vector<CommandDoc> Describe(const Command& root);

}  // namespace cmdtree
