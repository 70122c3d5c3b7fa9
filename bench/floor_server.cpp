// floor-server: the floor of bench/run.sh. Answers list pages rendered beforehand from
// memory, so that fetching them costs TLS and the wire and next to nothing else; the
// simulator, which builds every page from its world, is timed apart against it.
//
//   floor-server CERT KEY INDEX PORT_FILE
//
// INDEX holds a line per page, "MARKER<TAB>FILE": the page a request with that
// `marker` query parameter gets (an empty marker: the first page). Every page is read
// before the server listens on 127.0.0.1 (a free port, written to PORT_FILE); it
// serves until a signal ends it. Anything else it is asked for gets 404.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sim/server.hpp"

namespace {

// A page of 500 servers is about 1 MB; this is far above any page the bench makes.
constexpr std::streamoff kPageCap = 256 << 20;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kPageCap) throw std::runtime_error(path + " is no page of a list");
  in.seekg(0);
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), size);
  if (!in) throw std::runtime_error("cannot read " + path);
  return text;
}

std::map<std::string, std::string> readPages(const std::string& indexFile) {
  std::map<std::string, std::string> pages;
  std::istringstream index(readFile(indexFile));
  for (std::string line; std::getline(index, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) throw std::runtime_error(indexFile + ": a line without MARKER<TAB>FILE");
    pages[line.substr(0, tab)] = readFile(line.substr(tab + 1));
  }
  return pages;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: floor-server CERT KEY INDEX PORT_FILE\n", stderr);
    return 2;
  }
  try {
    const std::map<std::string, std::string> pages = readPages(argv[3]);
    // A client that hangs up mid-page must not end the server.
    ::signal(SIGPIPE, SIG_IGN);

    vesksim::HttpsServer server(argv[1], argv[2], [&pages](vesksim::Request& req, vesksim::Response& res) {
      const auto page = req.method == "GET" ? pages.find(req.queryValue("marker").value_or("")) : pages.end();
      if (page == pages.end()) {
        res.status = 404;
        res.body = R"({"error":"not a page of the list"})";
        return;
      }
      res.body = page->second;
    });
    const int port = server.bind("127.0.0.1", 0);
    server.start();
    {
      const std::string portFile = argv[4];
      std::ofstream(portFile + ".tmp") << port << "\n";
      if (std::rename((portFile + ".tmp").c_str(), portFile.c_str()) != 0) throw std::runtime_error("cannot write " + portFile);
    }
    // Nothing to save or flush: SIGTERM's default action is the way out.
    for (;;) ::pause();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "floor-server: %s\n", e.what());
    return 1;
  }
}
