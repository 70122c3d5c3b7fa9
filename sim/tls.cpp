/*
 * Makes and stores the X.509 certificates the simulator serves with, and signs client
 * certificates, using OpenSSL P-256 keys. EnsureTls takes a directory lock, loads the CA and
 * server pairs from disk, and replaces a pair that is missing, mismatched or about to expire; a
 * new CA forces a new server pair too. ClusterCAFor turns those files into a trust bundle and a
 * signing pair, which IssueClientCert can then use. NewCA and IssueClientCert work on PEM text in
 * memory and write no files.
 */
#include "tls.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace vesksim {

namespace {

constexpr long kDay = 24L * 3600L;

struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;
using Bio = std::unique_ptr<BIO, Freer>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("tls: " + what); }

// Written to a temporary file with the given mode and renamed into place.
void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  // The temporary file sits beside the target because rename replaces a file in one step only
  // within a filesystem; the process id keeps two processes from sharing a name.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) fail("create " + tmp + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      ::close(fd);
      fail("write " + tmp + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) fail("write " + path + ": " + std::strerror(errno));
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Null stands for a file that cannot be opened as well as for content that is not a PEM
// certificate; EnsureTls answers both by making a new pair.
Cert readCert(const std::string& path) {
  Bio b(BIO_new_file(path.c_str(), "r"));
  if (!b) return nullptr;
  return Cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

Key readKey(const std::string& path) {
  Bio b(BIO_new_file(path.c_str(), "r"));
  if (!b) return nullptr;
  return Key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}


// Valid now and for at least another day.
bool fresh(X509* c) {
  // OpenSSL returns 0 when it cannot read a time, and both comparisons count that as not fresh. A
  // certificate with 20 hours left fails the second one and is replaced at this start.
  if (X509_cmp_current_time(X509_get0_notBefore(c)) >= 0) return false;
  time_t tomorrow = ::time(nullptr) + kDay;
  return X509_cmp_time(X509_get0_notAfter(c), &tomorrow) > 0;
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) fail("generate key");
  return k;
}

// The value is in OpenSSL's configuration syntax. The context names both certificates because
// "hash" is computed from the subject's public key and "keyid" is taken from the issuer, so the
// key must be set beforehand.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail(std::string("extension ") + OBJ_nid2sn(nid));
  // X509_add_ext stores a copy, so the original still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

enum class Use { CA, Server, Client };

// A certificate for `key`, signed by issuer/issuerKey (self-signed when issuer is null).
Cert makeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const std::string& cn, const std::string& org, Use use,
              long days) {
  Cert c(X509_new());
  if (!c) fail("allocate certificate");
  X509_set_version(c.get(), 2);
  std::unique_ptr<BIGNUM, Freer> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c.get()))) {
    fail("serial number");
  }
  // Starting an hour in the past lets a peer whose clock runs slightly behind accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), days * kDay);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject has to be filled in before it is
  // copied as the issuer name.
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  if (use == Use::CA) {
    addExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(c.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    if (use == Use::Server) {
      addExt(c.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
      addExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
      addExt(c.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    } else {
      addExt(c.get(), signer, NID_key_usage, "critical,digitalSignature");
      addExt(c.get(), signer, NID_ext_key_usage, "clientAuth");
    }
    addExt(c.get(), signer, NID_subject_key_identifier, "hash");
    // This needs a subject key identifier in the issuer, which the CA branch above adds.
    addExt(c.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (X509_sign(c.get(), issuerKey, EVP_sha256()) <= 0) fail("sign certificate");
  return c;
}

std::string certPEM(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), c) != 1) fail("encode certificate");
  return bioText(b.get());
}

// No cipher is given, so the PEM is unencrypted; on disk its protection is the 0600 mode set by
// writeKey.
std::string keyPEM(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("encode key");
  return bioText(b.get());
}

// The BIO reads pem in place without a copy, so the string must outlive it.
Bio memory(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) fail("allocate buffer");
  return b;
}

void writeCert(const std::string& path, X509* c) { writeFile(path, certPEM(c), 0644); }

void writeKey(const std::string& path, EVP_PKEY* k) { writeFile(path, keyPEM(k), 0600); }

// Holds an exclusive lock on the state directory, so two starts do not mint two CAs at once.
class DirLock {
 public:
  // flock waits until another holder lets go. The lock has a file of its own because writeFile
  // replaces the others by rename, which would leave a lock on the old file.
  explicit DirLock(const std::string& dir) : fd_(::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT, 0600)) {
    if (fd_ < 0) fail("lock " + dir + ": " + std::strerror(errno));
    ::flock(fd_, LOCK_EX);
  }
  ~DirLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_;
};

}  // namespace

TlsFiles EnsureTls(const std::string& stateDir) {
  if (::mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) fail("create " + stateDir + ": " + std::strerror(errno));
  TlsFiles f{stateDir + "/ca.pem", stateDir + "/server.pem", stateDir + "/server-key.pem", stateDir + "/ca-key.pem"};
  const std::string& caKeyPath = f.caKey;
  // Taken after mkdir, since the lock file lives in the directory, and before the first read, so a
  // second process sees the pair the first one wrote.
  DirLock lock(stateDir);

  Cert ca = readCert(f.caCert);
  Key caKey = readKey(caKeyPath);
  bool newCA = false;
  // The CA pair is replaced as a whole. It is two files, so a stop between the two writes can
  // leave a key and certificate that do not match, which this test catches at the next start.
  if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1 || !fresh(ca.get())) {
    caKey = newKey();
    ca = makeCert(caKey.get(), nullptr, caKey.get(), "vesk-sim local CA", "vesk-sim", Use::CA, 3650);
    writeKey(caKeyPath, caKey.get());
    writeCert(f.caCert, ca.get());
    newCA = true;
  }

  Cert server = newCA ? nullptr : readCert(f.serverCert);
  Key serverKey = newCA ? nullptr : readKey(f.serverKey);
  // The null tests must come first. X509_verify checks the signature alone, so the dates and the
  // address need their own tests.
  const bool usable = server && serverKey && X509_check_private_key(server.get(), serverKey.get()) == 1 &&
                      fresh(server.get()) && X509_verify(server.get(), caKey.get()) == 1 &&
                      X509_check_ip_asc(server.get(), "127.0.0.1", 0) == 1;
  if (!usable) {
    serverKey = newKey();
    server = makeCert(serverKey.get(), ca.get(), caKey.get(), "127.0.0.1", "vesk-sim", Use::Server, 825);
    writeKey(f.serverKey, serverKey.get());
    writeCert(f.serverCert, server.get());
  }
  return f;
}

ClusterCA ClusterCAFor(const TlsFiles& files) {
  auto read = [](const std::string& path) {
    Bio b(BIO_new_file(path.c_str(), "r"));
    if (!b) fail("read " + path);
    std::string out;
    char buf[4096];
    for (int n; (n = BIO_read(b.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  };
  ClusterCA out;
  out.trust = read(files.caCert);
  if (!files.caKey.empty()) {
    out.signer = {out.trust, read(files.caKey)};
  } else {
    // Each call makes another CA, so client certificates signed with this one verify against this
    // call's bundle and not against a later one.
    out.signer = NewCA("vesk-sim cluster CA");
    // Without the line break the END line of one certificate would run into the BEGIN line of the
    // next.
    if (!out.trust.empty() && out.trust.back() != '\n') out.trust += '\n';
    out.trust += out.signer.cert;
  }
  return out;
}

CertAndKey NewCA(const std::string& commonName) {
  Key key = newKey();
  Cert ca = makeCert(key.get(), nullptr, key.get(), commonName, "vesk-sim", Use::CA, 3650);
  return {certPEM(ca.get()), keyPEM(key.get())};
}

CertAndKey IssueClientCert(const CertAndKey& ca, const std::string& commonName, const std::string& organization) {
  Bio certIn = memory(ca.cert);
  Bio keyIn = memory(ca.key);
  Cert caCert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  Key caKey(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
  if (!caCert || !caKey || X509_check_private_key(caCert.get(), caKey.get()) != 1) {
    fail("the CA's certificate and key do not belong together");
  }
  Key key = newKey();
  Cert c = makeCert(key.get(), caCert.get(), caKey.get(), commonName, organization, Use::Client, 365);
  return {certPEM(c.get()), keyPEM(key.get())};
}

}  // namespace vesksim
