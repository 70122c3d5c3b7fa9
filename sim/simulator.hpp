// vesk-sim: the Vesk Cloud platform and its identity issuer, simulated on one
// loopback HTTPS listener for trying vesk out and for its end-to-end tests.
//
// Layout on https://127.0.0.1:PORT — the API gateway at the root (/v1/...), the
// issuer under /issuer, the cluster factory under /factory, billing under
// /billing, and the control interface for tests under /_sim.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace vesksim {

struct Options {
  int port = 0;              // 0: an ephemeral port
  std::string stateDir;      // holds the CA and server certificate; empty: a temporary directory removed at the end
  std::string certFile;      // given server certificate and key (both or neither) instead of the generated ones
  std::string keyFile;
  std::string caFile;        // the CA to advertise with a given certificate (default: the certificate itself)
  std::int64_t settleMs = 0;           // transient states last this long; 0: settled at the first read
  std::int64_t timeScale = 1;          // the settle timer runs this many times faster (1 to 10000); tests give theirs
  std::int64_t tokenTtl = 3600;        // access token lifetime, seconds
  std::int64_t deviceInterval = 5;     // device flow polling interval, seconds
  std::int64_t devicePendingPolls = 1; // device polls answered "pending" before approval; -1: until approved
  std::string publicClientID;          // non-empty: the only client id browser/device logins accept
  // Keeps the world in stateDir: every change is on disk before it is answered, and a
  // start finds the world as the last run left it. Off: the world lives in memory only.
  bool persist = false;
  std::string seedFile;  // a world document laid over the built-in seeds at start and at every reset
};

struct SeededKey {
  int tier = 0;
  std::string credentialID, clientID, clientSecret;
  std::string apiKey() const { return clientID + ":" + clientSecret; }
};

// The fixed seeds: the same on every start.
struct Seeded {
  std::string tenantID, tenantName, projectID, projectName;
  std::string userID, userEmail;   // browser and device logins log in as this user (tier 2)
  std::vector<SeededKey> keys;     // tiers 0, 1 and 2, in that order
  SeededKey platformKey;           // tier 2, platform administrator
  std::string foreignTenantID, foreignProjectID;
  SeededKey foreignKey;            // tier 2 in another tenant's project
};

class Simulator {
 public:
  explicit Simulator(Options options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Prepares the certificates and starts listening. Throws std::runtime_error.
  void start();
  // Stops serving: hanging faults end, idle connections close. Idempotent.
  void stop();

  int port() const;
  std::string baseURL() const;     // https://127.0.0.1:PORT
  std::string apiURL() const;      // the gateway: baseURL
  std::string issuerURL() const;   // baseURL + "/issuer"
  std::string factoryURL() const;  // baseURL + "/factory"
  std::string billingURL() const;  // baseURL + "/billing"
  std::string controlURL() const;  // baseURL + "/_sim"
  std::string caFile() const;
  std::string stateDir() const;
  const Seeded& seeded() const;

  // The ready document (URLs, CA path, seeded credentials, pid) as indented JSON.
  std::string readyJSON() const;
  // What the binary prints at start: a machine-readable first line, then the URLs and seeds.
  std::string banner() const;
  // Shell lines that point vesk at this instance.
  std::string envText() const;

  // Calls the control interface in-process, without HTTP: e.g. ("POST", "/faults", {...}).
  struct Answer {
    int status = 0;
    veskjson::Value body;
  };
  Answer control(std::string_view method, std::string_view path, const veskjson::Value& body = veskjson::Value());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shell lines that point vesk at an instance on that port with that CA.
std::string EnvText(int port, const std::string& caFile);

}  // namespace vesksim
