// Compute keypairs (os-keypairs): import of a public key checked the way the compute
// service parses it, generation of a real RSA pair whose private half leaves once,
// name conflicts, and the per-project key quota.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "sim/kit.hpp"

namespace vesksim {

namespace {

const std::string kPath = "compute/v2.1/os-keypairs";
constexpr std::size_t kMaxKeypairs = 100;  // the compute service's default key_pairs quota

std::string userOf(const Call& c) { return c.caller.userID.empty() ? c.caller.credentialID : c.caller.userID; }

std::string hexColons(const unsigned char* p, std::size_t n) {
  const std::string hex = Hex(std::string_view(reinterpret_cast<const char*>(p), n));
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

// The legacy fingerprint the compute service shows: MD5 of the key blob, colon-separated hex.
std::string fingerprint(std::string_view blob) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(blob.data(), blob.size(), md, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("md5 digest failed");
  }
  return hexColons(md, len);
}

void putU32(std::string& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}
void putString(std::string& out, std::string_view s) {
  putU32(out, s.size());
  out.append(s);
}

// Reads one length-prefixed string of the SSH wire format at *pos.
std::optional<std::string_view> takeString(std::string_view blob, std::size_t* pos) {
  if (blob.size() - *pos < 4) return std::nullopt;
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(blob[*pos + static_cast<std::size_t>(i)]);
  *pos += 4;
  if (blob.size() - *pos < n) return std::nullopt;
  std::string_view s = blob.substr(*pos, n);
  *pos += n;
  return s;
}

const std::string_view kTypes[] = {"ssh-rsa",
                                   "ssh-dss",
                                   "ssh-ed25519",
                                   "ecdsa-sha2-nistp256",
                                   "ecdsa-sha2-nistp384",
                                   "ecdsa-sha2-nistp521",
                                   "sk-ssh-ed25519@openssh.com",
                                   "sk-ecdsa-sha2-nistp256@openssh.com"};

// The decoded key blob of one OpenSSH public-key line ("type base64 [comment]"), or
// nullopt when the line is not one: unknown type, bad base64, a blob naming another type.
std::optional<std::string> parsePublicKey(std::string_view line) {
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  while (!line.empty() && (blank(line.front()) || line.front() == '\n' || line.front() == '\r')) line.remove_prefix(1);
  while (!line.empty() && (blank(line.back()) || line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;  // one key per keypair
  std::size_t i = 0;
  while (i < line.size() && !blank(line[i])) ++i;
  const std::string_view type = line.substr(0, i);
  while (i < line.size() && blank(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && !blank(line[j])) ++j;
  const std::string_view data = line.substr(i, j - i);
  bool known = false;
  for (std::string_view t : kTypes) known = known || t == type;
  if (!known || data.empty()) return std::nullopt;
  auto blob = Base64Decode(data);
  if (!blob) return std::nullopt;
  std::size_t pos = 0;
  auto inner = takeString(*blob, &pos);
  if (!inner || *inner != type || pos == blob->size()) return std::nullopt;
  if (type == "ssh-ed25519") {
    auto key = takeString(*blob, &pos);
    if (!key || key->size() != 32 || pos != blob->size()) return std::nullopt;
  }
  return blob;
}

struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};

// An SSH mpint: big-endian magnitude, a zero byte in front when the top bit is set.
std::string mpint(const BIGNUM* bn) {
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
  return bytes;
}

struct Generated {
  std::string publicKey, privateKey, blob;
};

// A fresh 2048-bit RSA pair, as the compute service makes one: the private key in
// traditional PEM, the public key as an OpenSSH line.
Generated generateRSA() {
  std::unique_ptr<EVP_PKEY, Freer> key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("RSA key generation failed");
  BIGNUM* rawN = nullptr;
  BIGNUM* rawE = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &rawN);
  std::unique_ptr<BIGNUM, Freer> n(rawN);
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &rawE);
  std::unique_ptr<BIGNUM, Freer> e(rawE);
  if (!n || !e) throw std::runtime_error("RSA key parameters unavailable");
  Generated g;
  putString(g.blob, "ssh-rsa");
  putString(g.blob, mpint(e.get()));
  putString(g.blob, mpint(n.get()));
  g.publicKey = "ssh-rsa " + Base64(g.blob) + " Generated-by-Nova";
  std::unique_ptr<BIO, Freer> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("PEM encoding failed");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  g.privateKey.assign(data, static_cast<std::size_t>(len));
  return g;
}

// A well-formed ed25519 public key with random key bytes: good enough for seeded keypairs.
std::string randomEd25519Blob() {
  std::string blob;
  putString(blob, "ssh-ed25519");
  putString(blob, RandomBytes(32));
  return blob;
}

bool safeName(const std::string& name) {
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '-' || ch == ' ' || ch == '.' || ch == '@';
    if (!ok) return false;
  }
  return true;
}

// What the list shows of a keypair.
Value brief(const Object& body) { return Object{{"keypair", Pick(body, {"name", "public_key", "fingerprint", "type"})}}; }

// The caller's keypair of that name. Keypairs are named per project, so the store's ids
// carry the project; seeded ones may carry the bare name.
Resource* keypairNamed(Call& c, const std::string& name) {
  for (Resource* r : c.world.collection(coll::kKeypairs).list(c.caller.projectID, c.now)) {
    const Value* n = r->body.find("name");
    if (n && n->isString() && n->asString() == name) return r;
  }
  return nullptr;
}

// Pages by name: "limit" (capped at the largest page) and "marker" (the name after which
// the page starts).
void listKeypairs(Call& c) {
  std::vector<Resource*> all = c.world.collection(coll::kKeypairs).list(c.caller.projectID, c.now);
  std::size_t limit = static_cast<std::size_t>(c.world.settings.maxLimit);
  if (auto text = c.req.queryValue("limit")) {
    const bool digits = !text->empty() && text->find_first_not_of("0123456789") == std::string::npos && text->size() < 10;
    if (!digits) {
      return ComputeFault(c, 400, "Invalid input for query parameters limit. Value: " + *text +
                                             ". '" + *text + "' does not match '^[0-9]*$'");
    }
    limit = std::min(limit, static_cast<std::size_t>(std::stoul(*text)));
  }
  std::size_t start = 0;
  if (auto marker = c.req.queryValue("marker")) {
    while (start < all.size() && all[start]->body.find("name")->asString() != *marker) ++start;
    if (start == all.size()) return ComputeFault(c, 400, "marker [" + *marker + "] not found");
    ++start;
  }
  const std::size_t end = std::min(all.size(), start + limit);
  Array items;
  for (std::size_t i = start; i < end; ++i) items.push_back(brief(all[i]->body));
  Object out{{"keypairs", std::move(items)}};
  if (end < all.size() && end > start) {
    out.set("keypairs_links",
            Array{Object{{"href", NextHref(c, all[end - 1]->body.find("name")->asString())}, {"rel", "next"}}});
  }
  c.json(200, out);
}

Resource* findKeypair(Call& c, const std::string& name) {
  Resource* r = keypairNamed(c, name);
  if (!r) ComputeFault(c, 404, "Keypair " + name + " not found for user " + userOf(c));
  return r;
}

void createKeypair(Call& c) {
  auto body = c.bodyObject();
  if (!body) return;
  const Value* inner = body->find("keypair");
  if (!inner || !inner->isObject()) {
    return ComputeFault(c, 400, "Invalid input for field/attribute body. 'keypair' is a required property");
  }
  const Value* nameValue = inner->get("name");
  if (!nameValue || !nameValue->isString()) {
    return ComputeFault(c, 400, "Invalid input for field/attribute keypair. 'name' is a required property");
  }
  const std::string name = nameValue->asString();
  if (name.empty() || name.size() > 255) {
    return ComputeFault(c, 400, "Keypair data is invalid: Keypair name must be string and between 1 and 255 characters long");
  }
  if (!safeName(name)) return ComputeFault(c, 400, "Keypair data is invalid: Keypair name contains unsafe characters");

  Collection& col = c.world.collection(coll::kKeypairs);
  if (keypairNamed(c, name)) return ComputeFault(c, 409, "Key pair '" + name + "' already exists.");
  if (col.list(c.caller.projectID, c.now).size() >= kMaxKeypairs) {
    return ComputeFault(c, 403, "Quota exceeded, too many key pairs.");
  }

  Object keypair{{"name", name}, {"type", "ssh"}, {"user_id", userOf(c)}};
  std::string privateKey;
  if (const Value* pub = inner->get("public_key"); pub && !pub->isNull()) {
    auto blob = pub->isString() ? parsePublicKey(pub->asString()) : std::nullopt;
    if (!blob) return ComputeFault(c, 400, "Keypair data is invalid: failed to generate fingerprint");
    keypair.set("public_key", pub->asString());
    keypair.set("fingerprint", fingerprint(*blob));
  } else {
    Generated g = generateRSA();
    keypair.set("public_key", g.publicKey);
    keypair.set("fingerprint", fingerprint(g.blob));
    privateKey = std::move(g.privateKey);
  }

  Object stored = keypair;
  stored.set("id", static_cast<int64_t>(col.size() + 1));
  stored.set("created_at", c.stamp());
  stored.set("deleted", false);
  stored.set("deleted_at", nullptr);
  stored.set("updated_at", nullptr);
  Resource r;
  r.id = c.caller.projectID + "/" + name;
  r.project = c.caller.projectID;
  r.body = std::move(stored);
  col.insert(std::move(r));
  // The private half exists only in this answer; nothing of it is kept.
  if (!privateKey.empty()) keypair.set("private_key", std::move(privateKey));
  c.json(200, Object{{"keypair", std::move(keypair)}});
}

Object makeKeypair(const Call* c, const std::string&, const Object& req, std::size_t seq, Wall at) {
  std::string name = "sim-key-" + std::to_string(seq);
  if (const Value* n = req.find("name"); n && n->isString() && !n->asString().empty()) name = n->asString();
  const std::string blob = randomEd25519Blob();
  return Object{{"name", name},
                {"public_key", "ssh-ed25519 " + Base64(blob) + " " + name + "@sim"},
                {"fingerprint", fingerprint(blob)},
                {"type", "ssh"},
                {"user_id", c ? Value(userOf(*c)) : Value("seed")},
                {"id", static_cast<int64_t>(seq)},
                {"created_at", RFC3339(at)},
                {"deleted", false},
                {"deleted_at", nullptr},
                {"updated_at", nullptr}};
}

void showKeypair(Call& c) {
  if (Resource* res = findKeypair(c, c.param("name"))) c.json(200, Object{{"keypair", res->body}});
}

void deleteKeypair(Call& c) {
  if (Resource* res = findKeypair(c, c.param("name"))) {
    c.world.collection(coll::kKeypairs).erase(res->id);
    c.res.empty(202);
  }
}

}  // namespace

void RegisterComputeKeypair(Router& r) {
  // A keypair has no life cycle.
  r.addKind({.singular = "keypair", .plural = "keypairs", .idField = "name", .stateField = "", .make = makeKeypair});
  r.openstack("GET", kPath, listKeypairs);
  r.openstack("POST", kPath, createKeypair);
  r.openstack("GET", kPath + "/{name}", showKeypair);
  r.openstack("DELETE", kPath + "/{name}", deleteKeypair);
}

}  // namespace vesksim
