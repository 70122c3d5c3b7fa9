// vesk-docgen: writes a manual page and a Markdown page for every command of the
// tree the vesk binary runs, the reference's index, and the completion scripts the
// tree's own completion command prints. A build step, not a command of vesk: the
// program's own surface stays as it is.
//
//   vesk-docgen --man DIR --markdown DIR --completions DIR --version V --date YYYY-MM-DD
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/core/app.hpp"
#include "cmd/core/root.hpp"
#include "cmdtree/describe.hpp"
#include "docgen/pages.hpp"
#include "sys/files.hpp"

namespace {

struct Options {
  std::string manDir;
  std::string markdownDir;
  std::string completionDir;
  veskdoc::Edition edition;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(std::string(a) + " wants a value");
    const std::string value = argv[++i];
    if (a == "--man") {
      o.manDir = value;
    } else if (a == "--markdown") {
      o.markdownDir = value;
    } else if (a == "--completions") {
      o.completionDir = value;
    } else if (a == "--version") {
      o.edition.version = value;
    } else if (a == "--date") {
      o.edition.date = value;
    } else {
      throw std::invalid_argument("unknown flag " + std::string(a));
    }
  }
  if (o.manDir.empty() || o.markdownDir.empty() || o.completionDir.empty() || o.edition.version.empty() ||
      o.edition.date.empty()) {
    throw std::invalid_argument(
        "usage: vesk-docgen --man DIR --markdown DIR --completions DIR --version V --date YYYY-MM-DD");
  }
  return o;
}

// Writes a new file; one that is there already, or a link in its place, is refused.
void writeNew(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("create " + path.string() + ": " + vesksys::ErrorText(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw std::runtime_error("write " + path.string() + ": " + vesksys::ErrorText(err));
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) throw std::runtime_error("close " + path.string() + ": " + vesksys::ErrorText(errno));
}

// An empty directory of our own: what an earlier run left (pages of commands since
// renamed or removed) goes, so the directory holds exactly the tree's pages.
void freshDirectory(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    // An empty environment: flag defaults taken from VESK_* variables (a token among
    // them) must not end up in the pages of whoever builds them.
    auto root = veskcmd::newRootCmd(veskcmd::Env{}, vesksys::Clock::Stepped({}));
    const std::vector<cmdtree::CommandDoc> docs = cmdtree::Describe(*root->cmd);

    std::set<std::string> names;
    for (const cmdtree::CommandDoc& c : docs) {
      if (!names.insert(veskdoc::PageName(c)).second) {
        throw std::runtime_error("two commands share the page name " + veskdoc::PageName(c));
      }
    }
    freshDirectory(o.manDir);
    freshDirectory(o.markdownDir);
    for (const cmdtree::CommandDoc& c : docs) {
      const std::string name = veskdoc::PageName(c);
      writeNew(std::filesystem::path(o.manDir) / (name + ".1"), veskdoc::ManPage(c, o.edition));
      writeNew(std::filesystem::path(o.markdownDir) / (name + ".md"), veskdoc::MarkdownPage(c, o.edition));
    }
    writeNew(std::filesystem::path(o.markdownDir) / "index.md", veskdoc::MarkdownIndex(docs, o.edition));

    // Each shell's script under the name that shell looks for.
    freshDirectory(o.completionDir);
    const std::pair<const char*, const char*> scripts[] = {{"bash", "vesk"}, {"zsh", "_vesk"}, {"fish", "vesk.fish"}};
    for (const auto& [shell, file] : scripts) {
      std::ostringstream out;
      std::ostringstream err;
      root->cmd->execute({"completion", shell}, out, err);
      writeNew(std::filesystem::path(o.completionDir) / file, out.str());
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vesk-docgen: " << e.what() << "\n";
    return 1;
  }
}
