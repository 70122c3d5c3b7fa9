// vesk-sim: runs the simulated platform in the foreground until SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "simulator.hpp"
#include "state.hpp"
#include "tls.hpp"

namespace {

// Goes to standard output for --help and to standard error, after the problem, from usage(). The
// defaults it quotes are plain text, so a change to one in the code, such as the 3000 that main
// puts in settleMs, has to be repeated here.
constexpr const char* kUsage =
    "usage: vesk-sim [flags]\n"
    "       vesk-sim export --state-dir DIR [--out FILE]\n"
    "\n"
    "Runs the simulated Vesk Cloud platform (gateway, issuer, factory, billing) on\n"
    "https://127.0.0.1:PORT in the foreground until interrupted.\n"
    "\n"
    "flags:\n"
    "  --port N               port on 127.0.0.1 (default: a free one)\n"
    "  --state-dir DIR        where the CA and server certificate live (default: ~/.vesk-sim); given,\n"
    "                         the world is kept there too and found again at the next start\n"
    "  --ephemeral            keep the world in memory only, even with --state-dir\n"
    "  --seed FILE            start with the world of this JSON document (the format export writes)\n"
    "  --cert FILE --key FILE serve this certificate instead of the generated one\n"
    "  --ca FILE              the CA to advertise with --cert (default: the certificate)\n"
    "  --settle-ms N          how long builds and deletes take, in ms (default 3000; 0: done at the first read)\n"
    "  --token-ttl S          access token lifetime in seconds (default 3600)\n"
    "  --device-interval S    device flow polling interval in seconds (default 5)\n"
    "  --client-id ID         the only public client id browser and device logins accept (default: any)\n"
    "  --ready-file FILE      write a JSON document with URLs, CA path, keys and pid once listening\n"
    "  --print-env            print the shell lines that point every vesk service (gateway,\n"
    "                         issuer, factory, billing) at --port with the CA of --state-dir, and exit\n"
    "  -h, --help             this text\n"
    "\n"
    "export writes the world kept in --state-dir (a running simulator's included) as a\n"
    "JSON document to standard output or --out; --seed reads it back.\n";

// Exits with status 2, which sets a bad command line apart from the 1 returned when a run or an
// export fails. Being noreturn, it lets callers go on as if their check had passed.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "vesk-sim: %s\n\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

// from_chars takes no leading space or plus sign and stops at the first odd character, so the end
// check is what refuses "12x". Empty text and values beyond 64 bits come back in ec, and "-5"
// parses but falls to n < 0.
std::int64_t number(std::string_view flag, const char* text) {
  std::int64_t n = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) {
    usage(std::string(flag) + " wants a non-negative integer, got \"" + text + "\"");
  }
  return n;
}

// An empty HOME counts as unset; otherwise the directory would become "/.vesk-sim" at the root.
// For uid 1000 the fallback is "/tmp/vesk-sim-1000".
std::string defaultStateDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.vesk-sim";
  return "/tmp/vesk-sim-" + std::to_string(::getuid());
}

// Fills a temporary file beside the target and renames it over the target, so a reader finds
// either the old content or the complete new one. The temporary file has to stay in the same
// directory, since rename does not work across file systems.
bool writeFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL fails on a name that exists, hence the unlink before it, which clears what an
  // interrupted run left. Mode 0600 keeps the content to the owner; the ready file carries keys.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure. The descriptor is closed whatever the result, and the rename
  // happens only when both the write and the close succeeded.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

// vesk-sim export --state-dir DIR [--out FILE]
int exportState(int argc, char** argv) {
  std::string dir, out;
  // Starts at 2 because argv[1] is the word "export" itself.
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    // A flag in last place has no value after it and so falls through to the usage error, as an
    // unknown one does. When a flag is repeated, the last value wins.
    if ((a == "--state-dir" || a == "--out") && i + 1 < argc) {
      (a == "--out" ? out : dir) = argv[++i];
    } else {
      usage("export: unknown or incomplete flag " + std::string(a));
    }
  }
  if (dir.empty()) usage("export needs --state-dir");
  try {
    // The whole text is built before any output is opened, so a state directory that cannot be
    // read leaves an existing --out file as it was.
    const std::string text = veskjson::Write(vesksim::ReadStateDir(dir), {.indent = 2}) + "\n";
    if (out.empty()) {
      std::fputs(text.c_str(), stdout);
    } else if (!writeFile(out, text)) {
      std::fprintf(stderr, "vesk-sim: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-sim: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The export command is recognized only as the first argument; in a flag's position further on
  // it is refused as an unknown flag.
  if (argc > 1 && std::string_view(argv[1]) == "export") return exportState(argc, argv);
  vesksim::Options o;
  o.settleMs = 3000;
  std::string readyFile;
  bool printEnv = false;
  bool ephemeral = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the argument after the current flag and moves i onto it, so the loop does not read it
    // again as a flag; call it once per flag. It takes the next argument whatever it looks like:
    // in "--port --seed", number() receives "--seed" and refuses it.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(std::string(a) + " wants a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--port") {
      const std::int64_t p = number(a, value());
      // 0 passes and means a free port, which is why --print-env checks for it separately below.
      if (p > 65535) usage("--port must be at most 65535");
      o.port = static_cast<int>(p);
    } else if (a == "--state-dir") {
      o.stateDir = value();
    } else if (a == "--ephemeral") {
      ephemeral = true;
    } else if (a == "--seed") {
      o.seedFile = value();
    } else if (a == "--cert") {
      o.certFile = value();
    } else if (a == "--key") {
      o.keyFile = value();
    } else if (a == "--ca") {
      o.caFile = value();
    } else if (a == "--settle-ms") {
      o.settleMs = number(a, value());
    } else if (a == "--token-ttl") {
      o.tokenTtl = number(a, value());
    } else if (a == "--device-interval") {
      o.deviceInterval = number(a, value());
    } else if (a == "--client-id") {
      o.publicClientID = value();
    } else if (a == "--ready-file") {
      readyFile = value();
    } else if (a == "--print-env") {
      printEnv = true;
    } else {
      usage("unknown flag " + std::string(a));
    }
  }
  // Only a state directory asked for keeps the world: a bare start stays as it always
  // was, a fresh world in memory beside the CA of ~/.vesk-sim.
  o.persist = !o.stateDir.empty() && !ephemeral;
  // Has to follow the persist line: filled in earlier, the default directory would look like one
  // asked for and a bare start would keep its world. With --cert and no --state-dir it stays
  // empty.
  if (o.stateDir.empty() && o.certFile.empty()) o.stateDir = defaultStateDir();

  try {
    if (printEnv) {
      if (o.port == 0) usage("--print-env needs the --port the simulator runs (or will run) on");
      // With --cert the CA is --ca or else the certificate itself. Without --cert, --ca plays no
      // part here and the CA comes from the state directory, which the default above has made
      // non-empty by now.
      const std::string ca = !o.certFile.empty() ? (o.caFile.empty() ? o.certFile : o.caFile)
                                                 : vesksim::EnsureTls(o.stateDir).caCert;
      std::fputs(vesksim::EnvText(o.port, ca).c_str(), stdout);
      return 0;
    }

    // Worker threads inherit this mask, so the two signals reach only sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before the simulator is built: a thread started earlier would keep the old mask,
    // and a signal delivered to it would end the process without sim.stop().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    vesksim::Simulator sim(o);
    sim.start();
    // Written after start(), so whoever waits for the file to appear finds the simulator already
    // started.
    if (!readyFile.empty() && !writeFile(readyFile, sim.readyJSON())) {
      std::fprintf(stderr, "vesk-sim: cannot write %s: %s\n", readyFile.c_str(), std::strerror(errno));
      return 1;
    }
    const std::string text = sim.banner() + "\npoint vesk at it:\n" + sim.envText() + "\nCtrl-C stops it.\n";
    std::fputs(text.c_str(), stdout);
    // Standard output is buffered when it is a pipe or file, and the process now waits, so without
    // the flush the banner could stay unseen until exit.
    std::fflush(stdout);

    int sig = 0;
    // A signal that arrived during start-up is still pending because it was blocked, and sigwait
    // returns it at once.
    sigwait(&stopSignals, &sig);
    std::fprintf(stderr, "vesk-sim: %s, stopping\n", sig == SIGINT ? "interrupted" : "terminated");
    sim.stop();
    if (!readyFile.empty()) ::unlink(readyFile.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-sim: %s\n", e.what());
    return 1;
  }
}
