// The simulator's own certificate authority and server certificate.
#pragma once

#include <string>

namespace vesksim {

struct TlsFiles {
  std::string caCert;      // PEM of the CA that clients trust
  std::string serverCert;  // PEM of the server certificate (127.0.0.1 and localhost)
  std::string serverKey;   // PEM of its private key (mode 0600)
  std::string caKey;       // PEM of the CA's private key; empty when the CA is not the simulator's own
};

// A certificate and its private key, both as PEM text.
struct CertAndKey {
  std::string cert, key;
};

// Makes sure the state directory holds a usable CA and a server certificate for
// IP 127.0.0.1 and DNS localhost signed by it: creates what is missing, expired
// or no longer matching, and reuses the rest, so a CA a person trusted stays
// valid across starts. Throws std::runtime_error.
TlsFiles EnsureTls(const std::string& stateDir);

// What the kubeconfigs of clusters served on this listener carry: the CA bundle that
// verifies the listener's certificate, and the CA that signs their client certificates.
struct ClusterCA {
  std::string trust;
  CertAndKey signer;
};

// The listener's own CA signs when its key is at hand; a given certificate comes without
// it, so a new CA in memory signs instead and joins the bundle. Throws std::runtime_error.
ClusterCA ClusterCAFor(const TlsFiles& files);

// A new certificate authority that lives only in memory. Throws std::runtime_error.
CertAndKey NewCA(const std::string& commonName);

// A new key and a certificate for TLS client authentication naming the subject
// (CN, O), signed by the CA. Throws std::runtime_error, also for a CA whose key does
// not match its certificate.
CertAndKey IssueClientCert(const CertAndKey& ca, const std::string& commonName, const std::string& organization);

}  // namespace vesksim
