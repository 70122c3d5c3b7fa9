// The simulator's own certificate authority and server certificate.
#pragma once

#include <string>

namespace vesksim {

struct TlsFiles {
  std::string caCert;      // PEM of the CA that clients trust
  std::string serverCert;  // PEM of the server certificate (127.0.0.1 and localhost)
  std::string serverKey;   // PEM of its private key (mode 0600)
};

// Makes sure the state directory holds a usable CA and a server certificate for
// IP 127.0.0.1 and DNS localhost signed by it: creates what is missing, expired
// or no longer matching, and reuses the rest, so a CA a person trusted stays
// valid across starts. Throws std::runtime_error.
TlsFiles EnsureTls(const std::string& stateDir);

}  // namespace vesksim
