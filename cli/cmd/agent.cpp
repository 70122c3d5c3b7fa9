// The agent documents: AGENTS.md and the vesk skill installed into a project directory.
#include <sys/stat.h>

#include <cerrno>
#include <ostream>

#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "sys/files.hpp"

namespace veskcmd {

// The documents as the build compiled them in (docs/agent).
extern const char kAgentsDoc[];
extern const char kSkillDoc[];

namespace {

constexpr const char* kAgentInitLong =
    "Install the agent documents into a project directory:\n"
    "\n"
    "- <dir>/AGENTS.md — operating norms: read-only first, permission tiers, what each error means\n"
    "- <dir>/.oskel/skills/vesk/SKILL.md — the full skill, for Oskel\n"
    "- <dir>/.claude/skills/vesk/SKILL.md — the full skill, for Claude Code\n"
    "\n"
    "Existing files are never overwritten without --force.";

struct InitOpts {
  std::string dir = ".";
  bool force = false;
};

struct Target {
  std::string path;
  const char* document;
  std::vector<std::string> dirs;  // the directories below --dir that hold it, outermost first
};

// The three files, in the order they are checked and written.
std::vector<Target> targets(const std::string& dir) {
  const auto below = [&dir](std::vector<std::string> parts) {
    std::vector<std::string> out;
    std::string at = dir;
    for (const auto& p : parts) out.push_back(at = vesksys::JoinPath(at, p));
    return out;
  };
  return {{vesksys::JoinPath(dir, "AGENTS.md"), kAgentsDoc, {}},
          {vesksys::JoinPath(dir, ".oskel/skills/vesk/SKILL.md"), kSkillDoc, below({".oskel", "skills", "vesk"})},
          {vesksys::JoinPath(dir, ".claude/skills/vesk/SKILL.md"), kSkillDoc, below({".claude", "skills", "vesk"})}};
}

// The directory is usually a cloned repository, which may hold committed links: any
// entry at a target counts as existing (a link too, dangling or not), and even --force
// never writes through a link, at the file or at a directory on the way to it (a
// committed ".claude" pointing into the home directory). Everything is checked before
// the first byte is written.
void checkTargets(const std::vector<Target>& ts, bool force) {
  for (const Target& t : ts) {
    for (const std::string& d : t.dirs) {
      struct stat st {};
      if (::lstat(d.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        throw failure("refusing to write " + t.path + ": " + d + " is a symbolic link, and vesk never writes through one");
      }
    }
    struct stat st {};
    if (::lstat(t.path.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || force) continue;
      throw failure("stat " + t.path + ": " + vesksys::ErrorText(err));
    }
    if (!force) throw failure(t.path + " already exists — re-run with --force to overwrite");
    if (S_ISLNK(st.st_mode)) {
      throw failure("refusing to write " + t.path + ": it is a symbolic link, and --force never writes through one");
    }
  }
}

void writeTarget(const Target& t) {
  std::string failed;
  if (int err = vesksys::MakeDirs(vesksys::ParentDir(t.path), 0755, failed)) {
    throw failure("mkdir " + failed + ": " + vesksys::ErrorText(err));
  }
  const char* step = nullptr;
  if (int err = vesksys::WriteFileNoFollow(t.path, t.document, 0644, step)) {
    throw failure(std::string(step) + " " + t.path + ": " + vesksys::ErrorText(err));
  }
}

// ---- handlers ----

void initAgent(App& app, const InitOpts& o) {
  const std::vector<Target> ts = targets(o.dir);
  checkTargets(ts, o.force);
  Array written;
  for (const Target& t : ts) {
    writeTarget(t);
    app.note("wrote " + t.path);
    written.push_back(t.path);
  }
  app.render(Object{{"written", std::move(written)}});
}

cmdtree::Command agentInitCmd(App& app) {
  auto o = std::make_shared<InitOpts>();
  return cmdtree::Command("init", "Install the VESK skill + AGENTS.md into the current project")
      .example("  vesk agent init\n"
               "  vesk agent init --dir ~/src/shop --force")
      .longHelp(kAgentInitLong)
      .noArgs()
      .flag(&o->dir, "dir", "project directory to install into", cmdtree::Files)
      .flag(&o->force, "force", "overwrite existing files")
      .run([&app, o] { initAgent(app, *o); });
}

}  // namespace

cmdtree::Command agentCmd(App& app) {
  return cmdtree::Command("agent", "Agent runtime integration").noArgs().add(agentInitCmd(app));
}

}  // namespace veskcmd
