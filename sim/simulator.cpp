/*
 * Runs several simulated services over one in-memory world, behind a single HTTPS port on
 * 127.0.0.1. A request is logged, may draw a fault that delays, replaces or cuts its answer, and
 * otherwise goes to its route, past authorisation where the route asks for it; control requests
 * skip the log and the faults. The world's mutex is held while a request is routed, and a separate
 * mutex and condition variable wake delayed requests on shutdown. Starting settles certificates,
 * seed data and the optional store before the port is bound, and serves once the world knows its
 * own address.
 */
#include "simulator.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "auth.hpp"
#include "router.hpp"
#include "routes/families.hpp"
#include "server.hpp"
#include "state.hpp"
#include "tls.hpp"
#include "util.hpp"

namespace vesksim {

namespace {

constexpr std::size_t kLogCap = 100000;
constexpr std::size_t kLoggedBodyCap = 1 << 20;

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool underPrefix(std::string_view path, std::string_view prefix) {
  // The character after the prefix must be a slash or the end: with prefix /a, both /a and /a/b
  // match and /ab does not. The size test comes first so that the index stays inside path.
  return startsWith(path, prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

std::string_view serviceOf(std::string_view path) {
  if (underPrefix(path, kIssuerPrefix)) return "issuer";
  if (underPrefix(path, kFactoryPrefix)) return "factory";
  if (underPrefix(path, kBillingPrefix)) return "billing";
  return "api";
}

bool loopback(const std::string& addr) {
  return startsWith(addr, "127.") || addr == "::1" || startsWith(addr, "::ffff:127.");
}

Value keyJSON(const SeededKey& k) {
  return Object{{"tier", k.tier},
                {"credential_id", k.credentialID},
                {"client_id", k.clientID},
                {"client_secret", k.clientSecret},
                {"api_key", k.apiKey()}};
}

SeededKey publicKey(const SeedKey& k) { return {k.tier, k.credentialID, k.clientID, k.secret}; }

Seeded publicSeeds() {
  const Seeds& s = TheSeeds();
  Seeded out;
  out.tenantID = s.tenant.id;
  out.tenantName = s.tenant.name;
  out.projectID = s.project.id;
  out.projectName = s.project.name;
  out.userID = s.user.id;
  out.userEmail = s.user.email;
  for (const SeedKey& k : s.keys) out.keys.push_back(publicKey(k));
  out.platformKey = publicKey(s.platformKey);
  out.foreignTenantID = s.foreignTenant.id;
  out.foreignProjectID = s.foreignProject.id;
  out.foreignKey = publicKey(s.foreignKey);
  return out;
}

std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// A word the shell reads back as exactly this text.
std::string shellWord(const std::string& s) {
  // A single-quoted word cannot contain a quote, so each one closes the word, adds an escaped
  // quote and opens it again: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The context outlives the directory the simulator was started in.
std::string absolutePath(const std::string& path) {
  // An empty path stays empty instead of turning into the current directory; if getcwd() fails,
  // the path comes back still relative.
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// GET /_sim/state: the world as a state file would hold it.
void showState(Call& c) { c.json(200, WorldDocument(c.world)); }

}  // namespace

// vesk reads the factory and billing URLs from its context alone, so the lines keep a
// context that names all four services and the CA: pointing only the gateway and the
// issuer here would send cluster and billing requests, with a token, to the real hosts.
// The variables that would override the context or its credential are cleared first,
// and the context is used only once it is written.
std::string EnvText(int port, const std::string& caFile) {
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  // Takes the last seeded key, so the list must not be empty.
  const SeedKey& key = TheSeeds().keys.back();
  return "# vesk-sim at " + base + ": every vesk service (gateway, issuer, factory, billing) and its CA,\n" +
         "# kept as the context \"sim\" (~/.vesk/config.json) and used by this shell\n" +
         "unset VESK_API_URL VESK_ISSUER VESK_CACERT VESK_API_TOKEN VESK_API_SECRET\n" +
         "vesk config set-context sim --api " + base + " --issuer " + base + std::string(kIssuerPrefix) +
         " --factory " + base + std::string(kFactoryPrefix) + " --billing " + base + std::string(kBillingPrefix) +
         " --cacert-file " + shellWord(absolutePath(caFile)) + " >/dev/null &&\n" +
         "  export VESK_CONTEXT=sim VESK_API_KEY=" + key.clientID + ":" + key.secret + "\n";
}

struct Simulator::Impl {
  Options options;
  World world;
  Router router;
  Seeded seeded = publicSeeds();
  TlsFiles tls;
  std::string stateDir;
  bool tempDir = false;
  int port = 0;
  std::unique_ptr<HttpsServer> server;
  std::unique_ptr<StateStore> store;  // null: the world lives in memory only

  // Apart from world.mu, so that a paused request can wait here without blocking the others.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;

  // The world is built from the options member, since o has been moved from by then; this needs
  // options to be declared above world.
  explicit Impl(Options o) : options(std::move(o)), world(initialSettings(options)) {
    RegisterFamilies(router);
    RegisterControl(router);
    router.control("GET", "/state", showState);
  }

  static Settings initialSettings(const Options& o) {
    Settings s;
    s.settleMs = o.settleMs;
    // Held within 1 to 10000: 0 becomes 1 and 50000 becomes 10000.
    s.timeScale = std::clamp<std::int64_t>(o.timeScale, 1, 10000);
    s.tokenTtl = o.tokenTtl;
    s.deviceInterval = o.deviceInterval;
    s.devicePendingPolls = o.devicePendingPolls;
    s.publicClientID = o.publicClientID;
    return s;
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }

  // Sleeps for d, or until the simulator stops; returns false when it stopped.
  bool pause(std::chrono::milliseconds d, bool forever) {
    std::unique_lock<std::mutex> lock(stopMu);
    if (forever) {
      // The predicate also covers a stop that came before the wait began, when no further
      // notification would arrive.
      stopCv.wait(lock, [&] { return stopping; });
      return false;
    }
    return !stopCv.wait_for(lock, d, [&] { return stopping; });
  }

  // Call with world.mu held. Appends an entry with null status and fault, which handle() and
  // finish() fill in later through the returned seq.
  std::uint64_t logRequest(const Request& req) {
    Object headers;
    for (const auto& [k, v] : req.headers) {
      // A header sent twice becomes one entry: the values a and b are logged as "a, b".
      Value* seen = headers.find(k);
      if (seen) *seen = Value(seen->asString() + ", " + v);
      else headers.set(k, v);
    }
    const std::uint64_t seq = world.logNext++;
    Object e{{"seq", seq},
             {"time", NowRFC3339()},
             {"service", std::string(serviceOf(req.path))},
             {"method", req.method},
             {"target", req.target},
             {"path", req.path},
             {"query", req.query},
             {"headers", std::move(headers)},
             {"body", req.body.size() > kLoggedBodyCap ? req.body.substr(0, kLoggedBodyCap) : req.body},
             {"connection", req.connection},
             {"status", Value()},
             {"fault", Value()}};
    if (!req.body.empty()) {
      try {
        e.set("json", veskjson::Parse(req.body));
      } catch (const veskjson::ParseError&) {
      }
    }
    const std::string* type = req.header("content-type");
    if (type && startsWith(*type, "application/x-www-form-urlencoded")) {
      Object form;
      for (auto& [k, v] : ParseForm(req.body)) {
        // The first value of a repeated form field wins.
        if (!form.find(k)) form.set(k, v);
      }
      e.set("form", std::move(form));
    }
    world.log.push_back(std::move(e));
    while (world.log.size() > kLogCap) {
      // logFirst moves with each dropped entry, so that seq - logFirst stays the index into the
      // log.
      world.log.pop_front();
      ++world.logFirst;
    }
    ++world.requestCount;
    world.usedConnections.insert(req.connection);
    return seq;
  }

  Object* logEntry(std::uint64_t seq) {
    // With logFirst 5, seq 7 is at index 2. A seq below logFirst has been dropped; testing that
    // first keeps the unsigned subtraction from wrapping. Use the pointer just while world.mu is
    // held, as a later request may push the entry out.
    if (seq < world.logFirst || seq - world.logFirst >= world.log.size()) return nullptr;
    return &world.log[seq - world.logFirst];
  }

  void finish(std::uint64_t seq, int status) {
    // Looks the entry up again by number, because world.mu was free in the meantime and the entry
    // may be gone.
    std::lock_guard<std::mutex> lock(world.mu);
    if (Object* e = logEntry(seq)) e->set("status", status);
  }

  void route(Request& req, Response& res) {
    // Held through the checks, the handler, the observers and the commit, so routed requests
    // change the world one at a time. A handler must not lock world.mu again, as std::mutex is not
    // recursive, and one that waits holds up the other requests.
    std::lock_guard<std::mutex> lock(world.mu);
    Router::Match m = router.match(req.method, req.path);
    if (!m.route) {
      res.json(m.pathKnown ? 405 : 404, Object{{"detail", m.pathKnown ? "Method Not Allowed" : "Not Found"}});
      return;
    }
    req.params = std::move(m.params);
    if (store) store->begin(req.method == "GET" || req.method == "HEAD");
    Call c{req, res, world, router, {}, Clock::now(), std::chrono::system_clock::now()};
    const bool guarded = m.route->guard == Guard::Bearer;
    bool allowed = !guarded || Authorize(c, m.route->tier);
    // The extra checks run for bearer routes alone, in order, and end at the first refusal.
    // Whatever refuses must have filled in res itself, since nothing here writes an answer for it.
    for (std::size_t i = 0; allowed && guarded && i < router.checks().size(); ++i) {
      allowed = router.checks()[i](c, *m.route);
    }
    if (allowed) {
      try {
        m.route->handler(c);
      } catch (const std::exception& e) {
        res.json(500, Object{{"detail", std::string("simulator error: ") + e.what()}});
      }
    }
    // Observers also run when the request was refused or its handler threw, and before the commit,
    // so that world changes they make are in place when it runs.
    if (guarded) {
      for (const Router::Observer& observe : router.observers()) observe(c, *m.route);
    }
    if (store) {
      // What is not on disk is not answered as done.
      try {
        store->commit(world);
      } catch (const std::exception& e) {
        // Starts from a blank Response so that no header or wire setting of the withdrawn answer
        // remains.
        res = Response{};
        res.json(503, Object{{"detail", std::string("simulator state not written: ") + e.what()}});
      }
    }
  }

  void handle(Request& req, Response& res) {
    // Decided before the log and the faults: a control request neither appears in the request log
    // nor uses up a fault.
    if (underPrefix(req.path, kControlPrefix)) {
      if (!loopback(req.remoteAddr)) {
        res.json(403, Object{{"error", "the control interface answers loopback callers only"}});
        return;
      }
      route(req, res);
      return;
    }
    std::uint64_t seq;
    std::optional<FaultAnswer> fault;
    {
      // Logging and taking the fault share one lock, so no other request comes between them. The
      // block ends before any pause, so a delayed request does not hold up the others.
      std::lock_guard<std::mutex> lock(world.mu);
      seq = logRequest(req);
      if (auto f = TakeFault(world.faults, req)) {
        logEntry(seq)->set("fault", f->first);
        fault = std::move(f->second);
      }
    }
    if (fault) {
      // A stop during the delay turns the answer into a reset.
      if (fault->delayMs > 0 && !pause(std::chrono::milliseconds(fault->delayMs), false)) fault->reset = true;
      // hangMs 0 waits until the simulator stops, 500 waits half a second; both end in a reset,
      // logged as status 0.
      if (fault->hang) {
        pause(std::chrono::milliseconds(fault->hangMs), fault->hangMs == 0);
        fault->reset = true;
      }
      if (fault->reset) {
        res.wire = Wire::Reset;
        finish(seq, 0);
        return;
      }
    }
    // A fault with pass set lets the real route answer, after any delay, and may still cut that
    // answer below; without pass the route does not run and the fault's own answer is copied.
    if (!fault || fault->pass) {
      route(req, res);
    } else {
      res.status = fault->status;
      res.body = fault->body;
      res.contentType = fault->contentType;
      res.headers = fault->headers;
    }
    if (fault && fault->truncateAt) {
      res.wire = Wire::Truncate;
      res.truncateAt = *fault->truncateAt;
    }
    finish(seq, res.status);
  }

  // Needs the port, the TLS files and stateDir, so it is complete only once start() has bound the
  // port. The result carries the key secrets in plain text.
  Value ready() const {
    const Seeded& s = seeded;
    Array keys;
    for (const SeededKey& k : s.keys) keys.push_back(keyJSON(k));
    return Object{
        {"pid", static_cast<int>(::getpid())},
        {"port", port},
        {"base_url", base()},
        {"api_url", base()},
        {"issuer_url", base() + std::string(kIssuerPrefix)},
        {"factory_url", base() + std::string(kFactoryPrefix)},
        {"billing_url", base() + std::string(kBillingPrefix)},
        {"control_url", base() + std::string(kControlPrefix)},
        {"ca_file", tls.caCert},
        {"state_dir", stateDir},
        {"tenant", Object{{"id", s.tenantID}, {"name", s.tenantName}}},
        {"project", Object{{"id", s.projectID}, {"name", s.projectName}}},
        {"user", Object{{"user_id", s.userID}, {"email", s.userEmail}, {"tier", 2}}},
        {"keys", std::move(keys)},
        {"platform_key", keyJSON(s.platformKey)},
        {"foreign", Object{{"tenant_id", s.foreignTenantID},
                           {"project_id", s.foreignProjectID},
                           {"key", keyJSON(s.foreignKey)}}},
    };
  }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
  // Must come first: connection threads use stopCv and store, which are declared after server and
  // so are destroyed before it.
  stop();
  if (impl_->tempDir) {
    for (const char* f : {"/ca.pem", "/ca-key.pem", "/server.pem", "/server-key.pem", "/.lock"}) {
      ::unlink((impl_->stateDir + f).c_str());
    }
    ::rmdir(impl_->stateDir.c_str());
  }
}

void Simulator::start() {
  Impl& m = *impl_;
  if (m.server) throw std::runtime_error("vesk-sim: already started");
  const Options& o = m.options;
  if (o.certFile.empty() != o.keyFile.empty()) throw std::runtime_error("vesk-sim: give both --cert and --key, or neither");
  if (!o.certFile.empty()) {
    m.tls = {o.caFile.empty() ? o.certFile : o.caFile, o.certFile, o.keyFile};
    m.stateDir = o.stateDir;
  } else {
    m.stateDir = o.stateDir;
    if (m.stateDir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-sim-XXXXXX";
      // mkdtemp() replaces the X's in place, so tmpl holds the real name afterwards.
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("vesk-sim: cannot create a temporary state directory");
      m.stateDir = tmpl;
      m.tempDir = true;
    }
    m.tls = EnsureTls(m.stateDir);
  }
  // Tested before the seed file is loaded, so that a kept world is not mixed with a new one.
  if (!o.seedFile.empty() && o.persist && StateStore::Holds(m.stateDir)) {
    throw std::runtime_error("vesk-sim: " + m.stateDir +
                             " already keeps a world; --seed starts a new one: give another --state-dir or --ephemeral");
  }
  if (!o.seedFile.empty()) {
    // Read once, so that a reset lays exactly what the start laid.
    SeedWorld(m.world, o.seedFile);
    auto doc = std::make_shared<Value>(WorldDocument(m.world));
    m.world.reseed = [doc](World& w) { LoadWorldDocument(w, *doc, "seed", {}, true); };
  }
  if (o.persist) {
    if (m.stateDir.empty()) throw std::runtime_error("vesk-sim: keeping the state needs a state directory");
    std::lock_guard<std::mutex> lock(m.world.mu);
    m.store = StateStore::Open(m.stateDir, m.world);
  }
  m.server = std::make_unique<HttpsServer>(m.tls.serverCert, m.tls.serverKey,
                                           [&m](Request& req, Response& res) { m.handle(req, res); });
  // Bound before baseURL and info are filled in, since with port 0 the number is known just from
  // here on. Clients that connect already wait in the backlog until start(), by which time the
  // world is complete.
  m.port = m.server->bind("127.0.0.1", o.port);
  {
    std::lock_guard<std::mutex> lock(m.world.mu);
    m.world.baseURL = m.base();
    m.world.clusterCA = ClusterCAFor(m.tls);
    m.world.info = m.ready();
    // The function holds a plain pointer to the server, so stop() clears it from the world.
    HttpsServer* srv = m.server.get();
    m.world.acceptedConnections = [srv] { return srv->accepted(); };
  }
  m.server->start();
}

void Simulator::stop() {
  Impl& m = *impl_;
  if (!m.server) return;
  {
    std::lock_guard<std::mutex> lock(m.stopMu);
    // Set under stopMu so that pause() cannot test the flag, miss the change and then sleep
    // through the notification.
    m.stopping = true;
  }
  // Wakes paused requests before the server waits for its connections; in the other order a
  // request that hangs without limit would block the stop.
  m.stopCv.notify_all();
  m.server->stop();
  {
    std::lock_guard<std::mutex> lock(m.world.mu);
    m.world.acceptedConnections = nullptr;
  }
}

int Simulator::port() const { return impl_->port; }
std::string Simulator::baseURL() const { return impl_->base(); }
std::string Simulator::apiURL() const { return impl_->base(); }
std::string Simulator::issuerURL() const { return impl_->base() + std::string(kIssuerPrefix); }
std::string Simulator::factoryURL() const { return impl_->base() + std::string(kFactoryPrefix); }
std::string Simulator::billingURL() const { return impl_->base() + std::string(kBillingPrefix); }
std::string Simulator::controlURL() const { return impl_->base() + std::string(kControlPrefix); }
std::string Simulator::caFile() const { return impl_->tls.caCert; }
std::string Simulator::stateDir() const { return impl_->stateDir; }
const Seeded& Simulator::seeded() const { return impl_->seeded; }

std::string Simulator::readyJSON() const { return veskjson::Write(impl_->ready(), {.indent = 2}) + "\n"; }

std::string Simulator::envText() const { return EnvText(impl_->port, impl_->tls.caCert); }

std::string Simulator::banner() const {
  const Impl& m = *impl_;
  const Seeded& s = m.seeded;
  std::string out = "vesk-sim listening on " + m.base() + "\n";
  auto line = [&](std::string_view label, const std::string& value) {
    out += "  " + pad(std::string(label), 10) + value + "\n";
  };
  line("api", apiURL());
  line("issuer", issuerURL());
  line("factory", factoryURL());
  line("billing", billingURL());
  line("control", controlURL());
  line("ca", caFile());
  line("tenant", s.tenantName + " (" + s.tenantID + ")");
  line("project", s.projectName + " (" + s.projectID + ")");
  line("user", s.userEmail + " (browser and device logins; tier 2)");
  bool first = true;
  auto key = [&](const std::string& label, const SeededKey& k) {
    out += "  " + pad(first ? "api keys" : "", 10) + pad(label, 22) + k.apiKey() + "\n";
    first = false;
  };
  for (const SeededKey& k : s.keys) key("tier " + std::to_string(k.tier) + " (" + std::string(TierName(k.tier)) + ")", k);
  key("platform admin", s.platformKey);
  key("foreign tenant", s.foreignKey);
  line("settle", std::to_string(m.options.settleMs) + " ms");
  return out;
}

// Runs a control request in-process, without socket or TLS, through the same handle() as one from
// the network; the address set below passes its loopback test. path should begin with a slash:
// without one the prefix test fails, and the request is logged and routed as an ordinary one.
Simulator::Answer Simulator::control(std::string_view method, std::string_view path, const veskjson::Value& body) {
  Request req;
  req.method = std::string(method);
  req.target = std::string(kControlPrefix) + std::string(path);
  const std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.remoteAddr = "127.0.0.1";
  if (!body.isNull()) req.body = veskjson::Write(body);
  Response res;
  impl_->handle(req, res);
  Answer a;
  a.status = res.status;
  if (!res.body.empty()) {
    try {
      a.body = veskjson::Parse(res.body);
    } catch (const veskjson::ParseError&) {
      // An answer that is not JSON is handed back as a string value; an empty one leaves the body
      // at its default.
      a.body = res.body;
    }
  }
  return a;
}

}  // namespace vesksim
